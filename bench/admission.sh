#!/usr/bin/env bash
# Honest clients beside peers that knock faster than they can, on loopback, at `qvp2p seed`:
#   flood  RATE connections a second (800 unless given), one byte of a handshake each
#          (tests/support/knocking_peers.py flood), beside a client 50 ms away (each
#          direction through knocking_peers.py proxy); 4 MiB;
#   knock  a handshake every 200 ms, each admitted one left idle (knocking_peers.py knock),
#          at a torrent kept full by 99 busy peers from 13 addresses, each reading 4 blocks
#          every 2 s (tests/support/crowd_peers.py busy 4,2); 16 MiB. Each client meets a
#          knocker of its own (the next /24 on; "near", "near3": the same addresses),
#          started anew;
#   churn  130 slots, each from an address of its own in a /24 of its own, that read 32 KiB
#          a second once joined and come back 0.2 s after any close (knocking_peers.py
#          churn), at a torrent they fill themselves; 16 MiB; each client meets slots of its
#          own (the next 127.x on); "fresh": each connection from an address never seen
#          (60,000 of 127.x in turn), so no wait ever stops them; "hold8", "hold32": fresh,
#          each keeping 8 (32) blocks asked and reading 32 KiB a second of what comes, the
#          rest left in the buffers; "read32": fresh, 32 blocks asked, reading all as it
#          comes (readers that read what they are sent).
# from: "one" address (127.0.0.99 for the flood, 127.0.9.9 for the knocker), "many" (250
# addresses of one /24: 127.0.5.x, 127.0.9.x: for the knocker, fresh ones), "near"
# (127.0.0.2 - 127.0.0.251 for the flood, 127.0.0.200 for the knocker: the honest client's
# own /24), "near3" (knocker: three addresses 127.0.0.200 - 202 in turn), for the flood
# "spread" (16,384 addresses over 64 /24s from 127.16.0.1: more neighbourhoods than places
# before the handshake) or "apart" (16,384 addresses each in a /24 of its own, from
# 127.16.0.1: each as rare as the honest client), for the knocker "block" (one address,
# 127.0.9.9, that asks one block once in), "apart" (each knock from a /24 of its own, from
# 127.16.0.1, so no neighbourhood ever waits) or "thirty" (as apart, 30 knocks a second, two
# in three saying they are interested); for churn "apart" or "fresh". For each client (our qvp2p
# get, python3-libtorrent, aria2c where installed): seconds alone (for knock: among the 99
# alone) and beside the attack, "-" when it did not end byte-exact within the limit; then
# what the attacker did, and the most the seeder held meanwhile (resident MB, descriptors).
# The honest clients reach the seeder through a proxy that delays each direction (for the
# flood 50 ms, else none unless given: a far client's first block takes a few of its round
# trips, which the attacker must not cut short).
# Usage: bench/admission.sh [build folder] [flood|knock|churn]
#                           [one|many|near|near3|spread|apart|block|thirty|fresh] [limit s]
#                           [flood's rate a second] [flood's addresses] [delay each way ms]
#                           [after|before: churn only, the client starting 2 s after the
#                            churn, or 2 s before it]
#        (defaults build/release, flood, one, 60, 800, the source's count, 50 or 0, after)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
peer_programs "${1:-}"
what=${2:-flood}
from=${3:-one}
limit=${4:-60}
knocking=$root/tests/support/knocking_peers.py
crowd=$root/tests/support/crowd_peers.py
tracker=$root/p2p/tests/http_tracker.py
source_step=1 ask= interval=200
case "$what/$from" in
  flood/one) source_first=127.0.0.99 source_count=1 mib=4 ;;
  flood/many) source_first=127.0.5.1 source_count=250 mib=4 ;;
  flood/spread) source_first=127.16.0.1 source_count=16384 mib=4 ;;
  flood/apart) source_first=127.16.0.1 source_count=16384 source_step=256 mib=4 ;;
  flood/near) source_first=127.0.0.2 source_count=250 mib=4 ;;
  knock/one) source_first=127.0.9.9 source_count=1 mib=16 ;;
  knock/many) source_first=127.0.9.1 source_count=250 mib=16 ;;
  knock/near) source_first=127.0.0.200 source_count=1 mib=16 ;;
  knock/block) source_first=127.0.9.9 source_count=1 mib=16 ask=block ;;
  knock/apart) source_first=127.16.0.1 source_count=16384 source_step=256 mib=16 ;;
  knock/near3) source_first=127.0.0.200 source_count=3 mib=16 ;;
  knock/thirty) source_first=127.16.0.1 source_count=16384 source_step=256 mib=16 ask=interested interval=33 ;;
  churn/apart) source_first=127.96.0.1 source_count=130 source_step=256 mib=16 ;;
  churn/fresh) source_first=127.96.0.1 source_count=130 mib=16 ask=fresh ;;
  churn/hold8) source_first=127.96.0.1 source_count=130 mib=16 ask="fresh hold 8" ;;
  churn/hold32) source_first=127.96.0.1 source_count=130 mib=16 ask="fresh hold 32" ;;
  churn/read32) source_first=127.96.0.1 source_count=130 mib=16 ask="fresh read 32" ;;
  *) echo "usage: $0 [build folder] [flood|knock|churn] [one|many|near|near3|spread|apart|block|thirty|fresh|hold8|hold32|read32] [limit s] [rate] [count] [delay ms] [after|before]" >&2
     exit 2 ;;
esac
rate=${5:-800}
source_count=${6:-$source_count}
if [ "$what" = flood ]; then delay=${7:-50}; else delay=${7:-0}; fi
when=${8:-after}
# The flood holds up to 12 s of its connections, and the seeder as many before their
# handshake as the system lets it open.
ulimit -n "$(ulimit -Hn)"

# The attackers and the proxy end when their input closes.
before_cleanup() { exec 3>&- 4>&- 5>&- 6>&- 7>&- 2>/dev/null || true; }
bench_folder admission

mkdir -p "$tmp/seed"
head -c $((mib << 20)) /dev/urandom > "$tmp/seed/data.bin"
tracker_port=$(port)
mktorrent -l 18 -a "http://127.0.0.1:$tracker_port/announce" -o "$tmp/data.torrent" "$tmp/seed/data.bin" > /dev/null
start_qvp2p_seeder "$tmp/seed.log" "$tmp/data.torrent" "$tmp/seed"

# Started with its input held open on a descriptor of its own; ends when that closes.
held() {  # fd name command...
  local fd=$1 name=$2
  shift 2
  mkfifo "$tmp/$name.hold"
  "$@" < "$tmp/$name.hold" > "$tmp/$name.log" 2>&1 &
  pids+=($!)
  eval "exec $fd> \"$tmp/$name.hold\""
}

target_port=$seed_port
if [ "$delay" != 0 ]; then
  held 3 proxy /usr/bin/python3 "$knocking" proxy "$seed_port" "$delay"
  until grep -q '^proxy' "$tmp/proxy.log" 2>/dev/null; do sleep 0.05; done
  target_port=$(awk '/^proxy/ { print $2 }' "$tmp/proxy.log")
fi
/usr/bin/python3 "$tracker" "$tracker_port" "127.0.0.1:$target_port" > "$tmp/tracker.log" 2>&1 &
pids+=($!)
until grep -q ready "$tmp/tracker.log" 2>/dev/null; do sleep 0.05; done

clients=(qvp2p libtorrent)
command -v aria2c > /dev/null && clients+=(aria2c)

# Seconds the client took to end byte-exact in a new folder, or "-".
run() {  # client folder
  local client=$1 dir=$tmp/$2 start ok=0
  mkdir -p "$dir"
  start=$(now)
  case "$client" in
    qvp2p) timeout "$limit" "$qvp2p" get "$tmp/data.torrent" "$dir" --peer "127.0.0.1:$target_port" \
             > /dev/null 2>&1 && ok=1 ;;
    libtorrent) /usr/bin/python3 "$lt" get "$tmp/data.torrent" "$dir" "$(port)" "127.0.0.1:$target_port" "$limit" \
                  2> /dev/null | grep -q '^done' && ok=1 ;;
    aria2c) timeout "$limit" aria2c -q --enable-dht=false --enable-dht6=false --bt-enable-lpd=false \
              --enable-peer-exchange=false --listen-port="$(port)" --seed-time=0 -d "$dir" "$tmp/data.torrent" \
              > /dev/null 2>&1 && ok=1 ;;
  esac
  local end
  end=$(now)
  if [ "$ok" = 1 ] && cmp -s "$tmp/seed/data.bin" "$dir/data.bin"; then seconds "$start" "$end"; else echo "-"; fi
}

if [ "$what" = knock ]; then
  held 4 crowd /usr/bin/python3 "$crowd" "$tmp/data.torrent" "127.0.0.1:$seed_port" busy 99 13 4,2
  until grep -q '^joined' "$tmp/crowd.log" 2>/dev/null; do sleep 0.05; done
fi
declare -A alone beside
for client in "${clients[@]}"; do alone[$client]=$(run "$client" "alone-$client"); done

# The seeder's resident size (MB) and open descriptors, looked at every 0.2 s under attack.
watch_seeder() {
  # Holding no attacker's input open: its end is each attacker's signal to stop.
  ( exec 3>&- 4>&- 5>&- 6>&- 7>&-
    while kill -0 "$seeder" 2>/dev/null; do
      echo "$(awk '/^VmRSS/ { print int($2 / 1024) }' "/proc/$seeder/status") $(ls "/proc/$seeder/fd" | wc -l)"
      sleep 0.2
    done ) > "$tmp/seeder.use" 2>/dev/null &
  watcher=$!
  pids+=($watcher)
}
if [ "$what" = flood ]; then
  held 5 attack /usr/bin/python3 "$knocking" flood "$seed_port" "$rate" "$source_first" "$source_count" "$source_step"
  until grep -q flooding "$tmp/attack.log" 2>/dev/null; do sleep 0.05; done
  sleep 1.5  # every place before the handshake taken
  watch_seeder
  for client in "${clients[@]}"; do beside[$client]=$(run "$client" "beside-$client"); done
  exec 5>&-
  until grep -q '^opened' "$tmp/attack.log" 2>/dev/null; do sleep 0.05; done
  attacker=$(grep '^opened' "$tmp/attack.log")
else
  # A knocker (or churn) of its own for each client, from the next /24 (or 127.x) on, which
  # the client meets holding a place: a wait the one before left behind would spare the
  # next client the attack. Beside the honest client always from the same addresses.
  watch_seeder
  k=0 attacker=
  for client in "${clients[@]}"; do
    IFS=. read -r a b c d <<< "$source_first"
    if [ "$what" = churn ] && [ "$when" = before ]; then
      # The client downloading when the churn starts.
      first=$a.$((b + k)).$c.$d
      run "$client" "beside-$client" > "$tmp/beside-$client.took" &
      running=$!
      sleep 2
      held $((5 + k)) "attack$k" /usr/bin/python3 "$knocking" churn "$tmp/data.torrent" "$seed_port" "$source_count" \
        "$first" "$source_step" 32768 $ask
      wait "$running" || true
      beside[$client]=$(cat "$tmp/beside-$client.took")
    elif [ "$what" = churn ]; then
      first=$a.$((b + k)).$c.$d
      held $((5 + k)) "attack$k" /usr/bin/python3 "$knocking" churn "$tmp/data.torrent" "$seed_port" "$source_count" \
        "$first" "$source_step" 32768 $ask
      until grep -q '^tried' "$tmp/attack$k.log" 2>/dev/null; do sleep 0.05; done
      sleep 2  # past the first slots' first round trips, their places held
    else
      if [ "$from" = near ] || [ "$from" = near3 ]; then first=$source_first; else first=$a.$b.$((c + k)).$d; fi
      held $((5 + k)) "attack$k" /usr/bin/python3 "$knocking" knock "$tmp/data.torrent" "$seed_port" "$interval" \
        "$first" "$source_count" "$source_step" $ask
      until grep -q 'admitted\|no turnover' "$tmp/attack$k.log" 2>/dev/null; do sleep 0.05; done
    fi
    [ "$what" = churn ] && [ "$when" = before ] || beside[$client]=$(run "$client" "beside-$client")
    eval "exec $((5 + k))>&-"
    until grep -q '^knocks\|^slots' "$tmp/attack$k.log" 2>/dev/null; do sleep 0.05; done
    attacker="$attacker${attacker:+; }$client: from $first, $(grep '^knocks\|^slots' "$tmp/attack$k.log")"
    k=$((k + 1))
  done
fi
kill "$watcher" 2>/dev/null || true

echo "$what from $from$([ "$what" = churn ] && echo ", clients starting $when it") ($source_first, $source_count address(es)$([ "$what" = flood ] && echo ", $rate a second")$([ "$what" = knock ] && echo ", every $interval ms")), ${mib} MiB, clients ${delay} ms away each way, limit ${limit} s, $(basename "$(dirname "$build")")/$(basename "$build"):"
printf '  %-12s %8s %8s\n' client alone beside
for client in "${clients[@]}"; do printf '  %-12s %8s %8s\n' "$client" "${alone[$client]}" "${beside[$client]}"; done
echo "  attacker: $attacker"
echo "  seeder under attack: at most $(sort -n "$tmp/seeder.use" | tail -1 | cut -d' ' -f1) MB," \
  "$(sort -n -k2 "$tmp/seeder.use" | tail -1 | cut -d' ' -f2) descriptors"
[ "$what" = knock ] && echo "  crowd: $(grep '^joined' "$tmp/crowd.log")"
exit 0
