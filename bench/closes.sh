#!/usr/bin/env bash
# What peers closed for their fault leave behind at `qvp2p seed`, on loopback: rounds of 8
# peers from one address (127.0.0.77, the per-address cap), one round every INTERVAL
# seconds; each peer reads 2 MiB, then drops every data segment the seeder sends (a socket
# filter of its own, so nothing more is acknowledged), asks for 16 blocks, waits until the
# seeder's side holds them (/proc/net/tcp) and sends a `have` past the last piece, for which
# the seeder closes it. The peers keep their sockets open to the end. After each round and
# 10 s after the last: what its send queues held for the round's peers at their fault, the
# seeder's connections from the address that are open, those it closed that still hold
# bytes (owned by no process: FIN-WAIT-1 and on) and their bytes, and the seeder's resident
# memory and descriptors.
# Usage: bench/closes.sh [build folder] [rounds] [interval s]   (defaults build/release, 30, 3.5)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
build=${1:-$root/build/release}
rounds=${2:-30}
interval=${3:-3.5}
qvp2p=$build/bin/qvp2p
[ -x "$qvp2p" ] || { echo "build qvp2p first (cmake --build $build --target qvp2p)" >&2; exit 2; }

bench_folder closes

mkdir -p "$tmp/seed"
head -c $((16 << 20)) /dev/urandom > "$tmp/seed/data.bin"
mktorrent -l 18 -a "http://127.0.0.1:1/announce" -o "$tmp/data.torrent" "$tmp/seed/data.bin" > /dev/null
start_qvp2p_seeder "$tmp/seed.log" "$tmp/data.torrent" "$tmp/seed"

echo "rounds of 8 peers that stop acknowledging, closed for their fault, every $interval s;" \
     "$(basename "$(dirname "$build")")/$(basename "$build"):"
PYTHONPATH=$root/tests/support /usr/bin/python3 - "$tmp/data.torrent" "$seed_port" "$rounds" "$interval" \
  "$seeder" <<'PY'
import ctypes, os, socket, struct, sys, time
from hostile_peer import BLOCK, message, split_messages, torrent_facts

torrent, port, rounds, interval, seeder = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
source = "127.0.0.77"
info_hash, piece_length, pieces = torrent_facts(torrent)
per_piece = piece_length // BLOCK

# Drops every segment that carries data (longer than its TCP header) before the system takes it.
code = [(0x30, 0, 0, 12), (0x74, 0, 0, 4), (0x64, 0, 0, 2), (0x07, 0, 0, 0),
        (0x80, 0, 0, 0), (0x2d, 0, 1, 0), (0x06, 0, 0, 0), (0x06, 0, 0, 0xffffffff)]
filter_code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
drop_data = struct.pack("HL", len(code), ctypes.addressof(filter_code))


def request(k):
    return message(6, struct.pack(">III", k // per_piece, (k % per_piece) * BLOCK, BLOCK))


def read_until(sock, buffered, done):
    while True:
        bodies, buffered = split_messages(buffered)
        for body in bodies:
            if done(body):
                return buffered
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise OSError("closed")
        buffered += chunk


def attack_one():
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(20)
    try:
        sock.connect(("127.0.0.1", port))
        sock.sendall(bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + b"-UA0001-" + os.urandom(12))
        answer = b""
        while len(answer) < 68:
            chunk = sock.recv(68 - len(answer))
            if not chunk:
                raise OSError("refused")
            answer += chunk
        sock.sendall(message(2))
        buffered = read_until(sock, b"", lambda body: body == bytes([1]))
        got = [0]
        for first in range(0, 128, 16):
            sock.sendall(b"".join(request(k) for k in range(first, first + 16)))
            got[0] = 0

            def piece(body):
                got[0] += body[:1] == bytes([7])
                return got[0] == 16
            buffered = read_until(sock, buffered, piece)
        sock.setsockopt(socket.SOL_SOCKET, 26, drop_data)  # SO_ATTACH_FILTER
        sock.sendall(b"".join(request(k) for k in range(128, 144)))
        return sock
    except OSError:
        sock.close()
        return None


def rows():
    """The seeder's connections from the source: (state, bytes queued) each."""
    out = []
    address = "%08X" % struct.unpack("<I", socket.inet_aton(source))[0]
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], int(fields[3], 16)
            if int(local.split(":")[1], 16) == port and remote.split(":")[0] == address:
                out.append((remote, state, int(fields[4].split(":")[0], 16)))
    return out


def report(label):
    now = rows()
    established = sum(1 for _, state, _ in now if state == 1)
    held = [queued for _, state, queued in now if state != 1 and queued > 1]
    rss = 0
    with open("/proc/%s/status" % seeder) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
    print("  %-62s open %3d  closed, still holding %4d  bytes held %11s  seeder %4d MiB, %4d descriptors" %
          (label, established, len(held), format(sum(held), ","), rss, len(os.listdir("/proc/%s/fd" % seeder))),
          flush=True)


kept = []
refused = 0
start = time.monotonic()
for r in range(rounds):
    at = start + r * interval
    time.sleep(max(0.0, at - time.monotonic()))
    peers = []
    deadline = time.monotonic() + 30
    while len(peers) < 8 and time.monotonic() < deadline:
        sock = attack_one()
        if sock is None:
            refused += 1
            time.sleep(0.05)
        else:
            peers.append(sock)
    mine = {"%04X" % s.getsockname()[1] for s in peers}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        queued_then = [queued for remote, state, queued in rows() if remote.split(":")[1] in mine]
        if sum(1 for queued in queued_then if queued >= 16 * (BLOCK + 13)) == len(peers):
            break
        time.sleep(0.02)
    for sock in peers:
        try:
            sock.sendall(message(4, struct.pack(">I", 0x7fffffff)))
        except OSError:
            pass
    kept += peers
    time.sleep(0.5)
    report("round %d (%d in, %s bytes queued to them at their fault)" % (r + 1, len(peers), format(sum(queued_then), ",")))
time.sleep(10)
report("10 s after the last round")
print("  refused handshakes: %d" % refused)
for sock in kept:
    sock.close()
PY
