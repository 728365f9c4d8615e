// The request side of the admin connection: the head decoder, the query and
// form decoder with their bounds, the body read over a real socket pair, the
// inputs pages read, and the same-origin check of POSTs.
#include "server/admin/webio.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "net/tcp.h"
#include "tests/support/chanpair.h"

namespace korv {
namespace {

struct Decoded {
    WinkPtr w = wink_new();
    int result = 0;
};

Decoded decode(const std::string& head) {
    Decoded d;
    std::string bf = head;
    int upto = static_cast<int>(bf.size()), nrest = 0;
    d.result = web_decode_head(d.w.get(), bf.data(), &upto, &nrest);
    return d;
}

std::vector<std::string> head_lines(const WINK* w) {
    std::vector<std::string> out;
    for (const Wordlist* p = w->head.get(); p != nullptr; p = p->next.get()) out.push_back(p->word);
    return out;
}

class WebIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mutex_init(); }
};

TEST_F(WebIo, HeadDecoderReadsMethodTargetAndEachHeader) {
    const std::string long_text(150, 'x');
    const struct {
        const char* name;
        std::string head;
        int wwwget;
        std::string ref, cgi;
        int contentlen;
        std::string contenttype, agent, hostname;
        int hostport, keepalive;
        std::string mod;
    } cases[] = {
        {"get", "GET /cgi/k.cgi?cmd=status HTTP/1.0\r\n\r\n", 1, "/cgi/k.cgi?cmd=status", "/cgi/k.cgi", 0, "", "",
         "localhost", -1, 0, ""},
        {"post", "POST /cgi/k.cgi HTTP/1.0\r\nContent-Length: 12\r\n\r\n", 0, "/cgi/k.cgi", "/cgi/k.cgi", 12, "", "",
         "localhost", -1, 0, ""},
        // Only POST in exact case is a POST: HEAD, PUT and "post" are answered as GET.
        {"head", "HEAD / HTTP/1.0\r\n\r\n", 1, "/", "/", 0, "", "", "localhost", -1, 0, ""},
        {"put", "PUT /x HTTP/1.0\r\n\r\n", 1, "/x", "/x", 0, "", "", "localhost", -1, 0, ""},
        {"lower post", "post /x HTTP/1.0\r\n\r\n", 1, "/x", "/x", 0, "", "", "localhost", -1, 0, ""},
        {"no version", "GET /only\r\n\r\n", 1, "/only", "/only", 0, "", "", "localhost", -1, 0, ""},
        {"headers any case",
         "GET / HTTP/1.0\r\ncontent-type: text/plain\r\nuser-agent: Mozilla/5\r\nCONNECTION: keep-alive\r\n"
         "if-modified-since: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n",
         1, "/", "/", 0, "text/plain", "Mozilla/5", "localhost", -1, 1, "Sat, 01 Jan 2000 00:00:00 GMT"},
        {"texts cut at 100", "GET / HTTP/1.0\r\nContent-Type: " + long_text + "\r\nUser-Agent: " + long_text + "\r\n\r\n",
         1, "/", "/", 0, std::string(100, 'x'), std::string(100, 'x'), "localhost", -1, 0, ""},
        {"host with port", "GET / HTTP/1.0\r\nHost: admin.example:7021\r\n\r\n", 1, "/", "/", 0, "", "",
         "admin.example", 7021, 0, ""},
        {"host alone", "GET / HTTP/1.0\r\nHost: admin.example\r\n\r\n", 1, "/", "/", 0, "", "", "admin.example", -1, 0,
         ""},
        {"host v6", "GET / HTTP/1.0\r\nHost: [::1]:9021\r\n\r\n", 1, "/", "/", 0, "", "", "[::1]", 9021, 0, ""},
        // One blank after the colon is assumed: the value starts at a fixed column.
        {"length without blank", "POST / HTTP/1.0\r\nContent-Length:123\r\n\r\n", 0, "/", "/", 23, "", "", "localhost",
         -1, 0, ""},
        {"length huge", "POST / HTTP/1.0\r\nContent-Length: 99999999999999\r\n\r\n", 0, "/", "/", 2147483647, "", "",
         "localhost", -1, 0, ""},
        {"short lines", "GET / HTTP/1.0\r\nContent-Length:\r\nHost:\r\nUser-Agent: \r\n\r\n", 1, "/", "/", 0, "", "",
         "", -1, 0, ""},
        {"stops at empty line", "GET / HTTP/1.0\r\n\r\nHost: late:1\r\n", 1, "/", "/", 0, "", "", "localhost", -1, 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.head);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.w->wwwget, c.wwwget);
        EXPECT_EQ(d.w->ref, c.ref);
        EXPECT_EQ(d.w->cgi, c.cgi);
        EXPECT_EQ(d.w->contentlen, c.contentlen);
        EXPECT_EQ(d.w->contenttype, c.contenttype);
        EXPECT_EQ(d.w->agent, c.agent);
        EXPECT_EQ(d.w->hostname, c.hostname);
        EXPECT_EQ(d.w->hostport, c.hostport);
        EXPECT_EQ(d.w->keepalive, c.keepalive);
        EXPECT_EQ(d.w->mod, c.mod);
        EXPECT_EQ(d.w->gotwebauth, 0);
    }
}

TEST_F(WebIo, HeadListKeepsEveryLineInOrderWithTheEmptyOne) {
    Decoded d = decode("GET / HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\nbody");
    EXPECT_EQ(head_lines(d.w.get()), (std::vector<std::string>{"A: 1", "B: 2", ""}));
}

TEST_F(WebIo, RequestLineWithoutBlankFailsAndLeavesTheRecordEmpty) {
    Decoded d = decode("GARBAGE\r\nHost: x:1\r\n\r\n");
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.w->ref, "");
    EXPECT_EQ(d.w->gotwebauth, 0);
    EXPECT_EQ(d.w->hostport, -1);
    EXPECT_EQ(d.w->head, nullptr);
}

TEST_F(WebIo, SecondHeadOnTheRecordForgetsTheFirstOnesHeaders) {
    WinkPtr w = wink_new();
    std::string a = "POST /a HTTP/1.0\r\nContent-Length: 5\r\nOrigin: http://x\r\nHost: h:1\r\n\r\n";
    std::string b = "GET /b HTTP/1.0\r\n\r\n";
    int upto = static_cast<int>(a.size()), nrest = 0;
    web_decode_head(w.get(), a.data(), &upto, &nrest);
    upto = static_cast<int>(b.size());
    web_decode_head(w.get(), b.data(), &upto, &nrest);
    EXPECT_EQ(w->contentlen, 0);
    EXPECT_EQ(w->origin, "");
    EXPECT_EQ(w->hostport, -1);
    EXPECT_EQ(head_lines(w.get()), (std::vector<std::string>{""}));
}

TEST_F(WebIo, QueryAndFormDecoding) {
    const std::string name200(200, 'n'), name201(201, 'n'), value1000(1000, 'v'), value1001(1001, 'v');
    const struct {
        const char* name;
        std::string text;
        bool is_form;
        std::vector<std::pair<std::string, std::string>> want;  // name, value ("" for absent)
        int count;
    } cases[] = {
        {"plain", "a=1&b=2", false, {{"a", "1"}, {"b", "2"}}, 2},
        {"plus and percent", "t=two+words&p=%41%62%2B%26", false, {{"t", "two words"}, {"p", "Ab+&"}}, 2},
        // Digits are not checked: 'z' counts as 35, so %zz is 35*16+35, a byte 'S'.
        {"bad hex", "v=%zz", false, {{"v", "S"}}, 1},
        {"percent at the end", "v=50%&w=%4", false, {{"v", "50%"}, {"w", "%4"}}, 2},
        {"repeated name", "a=1&a=2", false, {{"a", "2"}}, 1},
        {"no equals", "lonely&x=1&&", false, {{"x", "1"}, {"lonely", ""}}, 1},
        {"empty value", "e=", false, {{"e", ""}}, 1},
        {"name 200 kept", name200 + "=1", false, {{name200, "1"}}, 1},
        {"name 201 dropped", name201 + "=1&k=2", false, {{name201, ""}, {"k", "2"}}, 1},
        {"query value 1000 kept", "q=" + value1000, false, {{"q", value1000}}, 1},
        {"query value 1001 dropped", "q=" + value1001 + "&k=1", false, {{"q", ""}, {"k", "1"}}, 1},
        {"form value 1001 kept", "q=" + value1001, true, {{"q", value1001}}, 1},
        {"form name 201 dropped", name201 + "=1", true, {{name201, ""}}, 0},
        // An escaped '=' is resolved before the split: the name ends there.
        {"escaped equals", "a%3Db=c", false, {{"a", "b=c"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WinkPtr w = wink_new();
        if (c.is_form)
            web_decode_content(w.get(), c.text.c_str());
        else
            web_decode_ref(w.get(), ("/p?" + c.text).c_str());
        const Pair* list = c.is_form ? w->form.get() : w->query.get();
        int n = 0;
        for (const Pair* p = list; p != nullptr; p = p->next.get()) ++n;
        EXPECT_EQ(n, c.count);
        for (const auto& [name, value] : c.want) EXPECT_EQ(pair_find(list, name.c_str()), value) << name;
        if (!c.is_form) {
            EXPECT_EQ(w->cgi, "/p");
        }
    }
}

// A decoded NUL stays in the value, so that the pages can see it and refuse
// the value instead of storing what comes before it.
TEST_F(WebIo, DecodedNulStaysInTheValue) {
    WinkPtr w = wink_new();
    web_decode_content(w.get(), "password=a%00b&user=dave");
    const Pair* p = w->form.get();
    for (; p != nullptr && p->var != "password"; p = p->next.get()) {
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->val, std::string("a\0b", 3));
    EXPECT_EQ(web_value_safe(web_input(w.get(), "password")), 0);
}

// A body of many tiny items must not cost without bound before any login.
TEST_F(WebIo, ItemsPastTenThousandAreDropped) {
    std::string body;
    for (int i = 0; i < 10005; ++i) body += "f" + std::to_string(i) + "=1&";
    WinkPtr w = wink_new();
    web_decode_content(w.get(), body.c_str());
    int n = 0;
    for (const Pair* p = w->form.get(); p != nullptr; p = p->next.get()) ++n;
    EXPECT_EQ(n, 10000);
    EXPECT_EQ(web_input(w.get(), "f9999"), "1");
    EXPECT_EQ(web_input(w.get(), "f10000"), "");
}

TEST_F(WebIo, TargetWithoutQuestionMarkKeepsTheQuery) {
    WinkPtr w = wink_new();
    web_decode_ref(w.get(), "/a?x=1");
    web_decode_ref(w.get(), "/b");
    EXPECT_EQ(w->cgi, "/b");
    EXPECT_EQ(web_input(w.get(), "x"), "1");
    web_decode_ref(w.get(), "/c?");
    EXPECT_EQ(w->cgi, "/c");
    EXPECT_EQ(w->query, nullptr);
}

TEST_F(WebIo, InputsPreferTheQueryAndFindImageButtons) {
    WinkPtr w = wink_new();
    web_decode_ref(w.get(), "/p?x=&q=query&cmd_log.x=3&user_1=a&user_2=b&id_top=t");
    web_decode_content(w.get(), "x=form&q=formq&f_only=1&pre_f=1&mid_suf=1");
    EXPECT_EQ(web_input(w.get(), "x"), "form");  // empty in the query: the form's
    EXPECT_EQ(web_input(w.get(), "q"), "query");
    EXPECT_EQ(web_input(w.get(), "missing"), "");
    EXPECT_EQ(web_inputn(w.get(), "user_", 2), "b");
    EXPECT_EQ(web_pressed(w.get(), "cmd_log"), 1);
    EXPECT_EQ(web_pressed(w.get(), "f_only"), 1);
    EXPECT_EQ(web_pressed(w.get(), "cmd_save"), 0);
    EXPECT_EQ(word_count(web_input_prefix(w.get(), "user_").get()), 2);
    // The form is searched only when the query has no match at all.
    EXPECT_EQ(word_count(web_input_prefix(w.get(), "pre_").get()), 1);
    EXPECT_EQ(word_count(web_input_suffix(w.get(), "_top").get()), 1);
    EXPECT_EQ(word_count(web_input_suffix(w.get(), "_suf").get()), 1);
    EXPECT_EQ(web_input_prefix(w.get(), "none"), nullptr);
    EXPECT_STREQ(web_input_true("true"), "true");
    EXPECT_STREQ(web_input_true("TRUE"), "false");
    EXPECT_STREQ(web_input_true(""), "false");
}

TEST_F(WebIo, PostsFromAnotherSiteAreRefused) {
    const struct {
        const char* name;
        std::string method, headers;
        int want;
    } cases[] = {
        {"same origin", "POST", "Host: h:7021\r\nOrigin: http://h:7021\r\n", 1},
        {"host case", "POST", "Host: H:7021\r\nOrigin: http://h:7021\r\n", 1},
        {"other port", "POST", "Host: h:7021\r\nOrigin: http://h:8080\r\n", 0},
        {"other host", "POST", "Host: h:7021\r\nOrigin: http://evil.example:7021\r\n", 0},
        {"default ports", "POST", "Host: h\r\nOrigin: http://h\r\n", 1},
        {"tls default port", "POST", "Host: h:443\r\nOrigin: https://h\r\n", 1},
        {"null origin", "POST", "Host: h:7021\r\nOrigin: null\r\n", 0},
        {"user in origin", "POST", "Host: h:7021\r\nOrigin: http://h:7021@evil:7021\r\n", 0},
        {"referer same", "POST", "Host: h:7021\r\nReferer: http://h:7021/cgi/k.cgi?cmd=global\r\n", 1},
        {"referer other", "POST", "Host: h:7021\r\nReferer: https://evil.example/x\r\n", 0},
        {"origin wins over referer", "POST", "Host: h:7021\r\nOrigin: http://evil:1\r\nReferer: http://h:7021/\r\n", 0},
        {"neither", "POST", "Host: h:7021\r\n", 1},
        {"get is never refused", "GET", "Host: h:7021\r\nOrigin: http://evil.example\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.method + " /cgi/k.cgi HTTP/1.0\r\n" + c.headers + "\r\n");
        EXPECT_EQ(web_same_origin(d.w.get()), c.want);
    }
}

TEST_F(WebIo, ValueSafety) {
    EXPECT_EQ(web_value_safe("a plain value, 'quoted' & <ok>"), 1);
    EXPECT_EQ(web_value_safe(""), 1);
    for (std::string bad : {std::string("a\"b"), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_EQ(web_value_safe(bad), 0);
}

// Bodies over a real connection: what is in hand, then reads until the
// announced length or the peer's end.
class WebBody : public WebIo {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::make_chan_pair(client_, server_));
        w_->c = server_.get();
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(tcp_write(client_.get(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
    // Decodes `head` + `inhand` and reads the body; the result, and upto and nrest after.
    int read(const std::string& head, const std::string& inhand, int* upto_after = nullptr, int* nrest_after = nullptr) {
        std::string bf = head + inhand;
        int upto = static_cast<int>(head.size()), nrest = static_cast<int>(inhand.size());
        web_decode_head(w_.get(), bf.data(), &upto, &nrest);
        int r = web_read_content(w_.get(), bf.data(), &upto, &nrest);
        if (upto_after) *upto_after = upto;
        if (nrest_after) *nrest_after = nrest;
        return r;
    }
    static std::string post(int len) {
        return "POST /cgi/k.cgi HTTP/1.0\r\nUser-Agent: Big Browser\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
    }
    ChanPtr client_, server_;
    WinkPtr w_ = wink_new();
};

TEST_F(WebBody, BodyInHandAndOnTheConnection) {
    std::string body = "a=1&big=" + std::string(20000, 'z') + "&c=3";
    std::string head = post(static_cast<int>(body.size()));
    std::thread writer([&] { send(body.substr(10)); });
    int upto = 0, nrest = 0;
    EXPECT_EQ(read(head, body.substr(0, 10), &upto, &nrest), 1);
    writer.join();
    EXPECT_EQ(upto, static_cast<int>(head.size()) + 10);
    EXPECT_EQ(nrest, 0);
    EXPECT_EQ(web_input(w_.get(), "a"), "1");
    EXPECT_EQ(web_input(w_.get(), "big").size(), 20000u);
    EXPECT_EQ(web_input(w_.get(), "c"), "3");
    EXPECT_EQ(w_->agent, "big browser");
}

TEST_F(WebBody, LongerThanAnnouncedLeavesTheRestInHand) {
    int upto = 0, nrest = 0;
    std::string head = post(7);
    EXPECT_EQ(read(head, "a=1&b=2&c=3 next", &upto, &nrest), 1);
    EXPECT_EQ(upto, static_cast<int>(head.size()) + 7);
    EXPECT_EQ(nrest, 9);
    EXPECT_EQ(web_input(w_.get(), "b"), "2");
    EXPECT_EQ(web_input(w_.get(), "c"), "");
}

TEST_F(WebBody, ShortBodyIsDecodedAsFarAsItCame) {
    send("&b=22");
    tcp_close(client_.get());
    EXPECT_EQ(read(post(100), "a=1"), 1);
    EXPECT_EQ(web_input(w_.get(), "a"), "1");
    EXPECT_EQ(web_input(w_.get(), "b"), "22");
}

TEST_F(WebBody, OverTheLimitGivesAnEmptyForm) {
    web_decode_content(w_.get(), "old=1");
    int upto = 0, nrest = 0;
    EXPECT_EQ(read(post(kWebContentMax + 1), "x=1", &upto, &nrest), 0);
    EXPECT_EQ(w_->form, nullptr);
    EXPECT_EQ(nrest, 3);
    // The limit itself is taken.
    send("x=1");
    tcp_close(client_.get());
    EXPECT_EQ(read(post(kWebContentMax), ""), 1);
    EXPECT_EQ(web_input(w_.get(), "x"), "1");
}

TEST_F(WebBody, NoLengthReadsNothing) {
    int upto = 0, nrest = 0;
    std::string head = "POST / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(read(head, "a=1", &upto, &nrest), 1);
    EXPECT_EQ(nrest, 3);
    EXPECT_EQ(w_->form, nullptr);
}

}  // namespace
}  // namespace korv
