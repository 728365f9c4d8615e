#!/bin/bash
# Mirroring speed over loopback: 1000 files of 10 KiB and one file of 1 GiB,
# served by one Korvane and mirrored by a second Korvane's mirror thread (a job
# each, read from mirrors.dat at start), then by `lftp -e mirror` from the same
# server in the same run. Korvane's time is the span between the job's
# "Run time" line of the job's log (connect to last reply); lftp's is its wall time.
#
#   bench/mirror_speed.sh [BUILD]
#
# Knobs (environment): FILES (1000), FILE_KIB (10), BIG_MIB (1024), WORK (BUILD/bench/mirror).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
FILES=${FILES:-1000}
FILE_KIB=${FILE_KIB:-10}
BIG_MIB=${BIG_MIB:-1024}
WORK=${WORK:-$BUILD/bench/mirror}
PIDS=()

die() { echo "mirror_speed.sh: $*" >&2; exit 1; }
[ -x "$BUILD/korvane" ] || die "no $BUILD/korvane: build first"
command -v lftp >/dev/null || die "lftp is needed (scripts/bootstrap installs it)"

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A server home with its configuration: anonymous sessions read pub/.
config() {
    local home=$1 port=$2
    mkdir -p "$home/pub"
    cat >"$home/korvane.ini" <<CONF
global_settings
	home "$home"
	log_level "info"
	global_port "$port"
	global_implicit_port "-1"
	global_mgr_port "$(free_port)"
	global_mgr_ssl_port "-1"
	global_restart "false"
vdomain address="" name="bench"
	class type="anonymous" users="" name="anonymous" class_name="anonymous"
		dir alias="/" path="$home/pub" read="true"
		user_noimpersonate "true"
CONF
}

start() {
    local home=$1 port=$2
    "$BUILD/korvane" -test -config "$home/korvane.ini" >"$home/server.out" 2>&1 &
    PIDS+=($!)
    local i
    for i in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.1
    done
    die "korvane did not come up on $port"
}

# The job's own measure of its last run.
span() { grep -o 'Run time [0-9.]*' "$1" | tail -1 | cut -d' ' -f3; }

rm -rf "$WORK"
mkdir -p "$WORK"
REMOTE=$WORK/remote LOCAL=$WORK/local
RPORT=$(free_port) LPORT=$(free_port)
config "$REMOTE" "$RPORT"
config "$LOCAL" "$LPORT"

echo "making $FILES files of $FILE_KIB KiB and one of $BIG_MIB MiB..."
mkdir -p "$REMOTE/pub/small" "$REMOTE/pub/big"
for i in $(seq "$FILES"); do head -c $((FILE_KIB * 1024)) /dev/urandom >"$REMOTE/pub/small/f$i.dat"; done
(openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true) | head -c $((BIG_MIB * 1048576)) \
    >"$REMOTE/pub/big/big.bin"
start "$REMOTE" "$RPORT"

# The mirroring server: two jobs, run one after the other by its mirror thread.
cat >"$LOCAL/mirrors.dat" <<DAT
2|127.0.0.1:$RPORT|/big|*|$WORK/ftp-korvane/big|FALSE|FALSE|600|anonymous|bench@|FALSE|FALSE
1|127.0.0.1:$RPORT|/small|*|$WORK/ftp-korvane/small|FALSE|FALSE|600|anonymous|bench@|FALSE|FALSE
DAT
chmod 600 "$LOCAL/mirrors.dat"
sync
start "$LOCAL" "$LPORT"
done_both() { grep -q Successful "$LOCAL/mirror_1.log" 2>/dev/null && grep -q Successful "$LOCAL/mirror_2.log" 2>/dev/null; }
for i in $(seq 1200); do
    done_both && break
    grep -q "Update failed" "$LOCAL/mirror_1.log" "$LOCAL/mirror_2.log" 2>/dev/null && die "a job failed: $(cat "$LOCAL"/mirror_*.log | tail -3)"
    sleep 0.5
done
done_both || die "the jobs did not finish in 10 minutes"
K_SMALL=$(span "$LOCAL/mirror_1.log")
K_BIG=$(span "$LOCAL/mirror_2.log")
cmp -s "$REMOTE/pub/big/big.bin" "$WORK/ftp-korvane/big/big.bin" || die "the big file differs"

sync
lftp_time() {
    local from=$1 to=$2 t0 t1
    t0=$(date +%s.%N)
    lftp -e "set net:max-retries 1; set ftp:ssl-allow no; mirror $from $to; quit" "ftp://anonymous:bench@127.0.0.1:$RPORT" >/dev/null
    t1=$(date +%s.%N)
    python3 -c "print('%.2f' % ($t1 - $t0))"
}
L_SMALL=$(lftp_time /small "$WORK/ftp-lftp/small")
L_BIG=$(lftp_time /big "$WORK/ftp-lftp/big")
diff -r "$WORK/ftp-korvane" "$WORK/ftp-lftp" >/dev/null || die "the two copies differ"

python3 - "$FILES" "$FILE_KIB" "$BIG_MIB" "$K_SMALL" "$K_BIG" "$L_SMALL" "$L_BIG" <<'PY'
import sys
files, kib, mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
ks, kb, ls, lb = map(float, sys.argv[4:8])
print("%-28s %12s %12s" % ("", "Korvane", "lftp mirror"))
print("%-28s %12.1f %12.1f" % ("%d x %d KiB: files/s" % (files, kib), files / ks, files / ls))
print("%-28s %12.1f %12.1f" % ("%d MiB file: MB/s" % mib, mib * 1.048576 / kb, mib * 1.048576 / lb))
print("%-28s %12.2f %12.2f" % ("seconds (small, big)", ks, ls))
print("%-28s %12.2f %12.2f" % ("", kb, lb))
PY
