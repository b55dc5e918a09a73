#!/usr/bin/python3
"""Peers that knock at a seeder faster than an honest one can, and a proxy that puts an
honest one across a real network, for tests and measurements. All on loopback.

usage:
  knocking_peers.py proxy TARGET_PORT DELAY_MS [LISTEN]
      listens on LISTEN (default 127.0.0.1; a port of its own, printed as "proxy PORT"),
      and relays each connection to 127.0.0.1:TARGET_PORT from 127.0.0.1, each
      direction's bytes held back DELAY_MS milliseconds.
  knocking_peers.py flood TARGET_PORT RATE FIRST COUNT [STEP]
      opens RATE connections a second to 127.0.0.1:TARGET_PORT, from the COUNT addresses
      FIRST, FIRST+STEP, ... in turn (FIRST a dotted address, STEP 1 unless given: 256
      puts each in a /24 of its own), each sending one byte of a
      handshake and then nothing; each is kept until the other side closes it or for 12 s.
      Prints "flooding" once the first second has gone.
  knocking_peers.py knock TORRENT TARGET_PORT INTERVAL_MS FIRST COUNT [STEP] [block|interested]
      sends a whole handshake on a new connection every INTERVAL_MS, from the COUNT
      addresses FIRST, FIRST+STEP, ... in turn (STEP as for flood); an answered one is
      kept and reads whatever comes, and
      asks for nothing (with "block": says interested and asks one block of 16 KiB, once;
      with "interested": two in three say interested and ask nothing).
      Prints "admitted" when one is answered and "turned over" when the
      other side closes one that was answered ("no turnover" when none was in 90 s).
  knocking_peers.py churn TORRENT TARGET_PORT SLOTS FIRST STEP RATE [fresh] [hold N|read N]
      keeps SLOTS peers knocking, slot k from the address FIRST+k*STEP (each its own,
      never seen before), each a whole handshake, then interested, and once unchoked one
      block of 16 KiB asked every 16384/RATE s at random, reading whatever comes (RATE
      bytes a second); a slot whose connection ends (refused or closed) comes back 0.2 s
      later (with "fresh": each connection from the next of 60,000 addresses FIRST,
      FIRST+STEP, ..., so none comes back from an address that was closed). With "hold N":
      N blocks asked at once when unchoked and one more for each block read, reading no
      more than RATE bytes a second (the rest waits in the system's buffers and ours);
      with "read N": the same N in flight, reading whatever comes as it comes. Prints
      "tried" once every slot has had its first answer.
Each ends when stdin closes (printing "opened N in S s" for a flood, "knocks N admitted M"
for a knocker, "slots N joins J closes C" for churn) or after 600 s.
"""
import collections
import ipaddress
import os
import random
import select
import socket
import struct
import sys
import time

IP_BIND_ADDRESS_NO_PORT = 24


def stdin_closed(ready):
    return sys.stdin in ready and not sys.stdin.buffer.read1(4096)


def addresses(first, count, step=1):
    start = int(ipaddress.IPv4Address(first))
    return [str(ipaddress.IPv4Address(start + i * step)) for i in range(count)]


def start_connect(port, source):
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        # Out of descriptors (a flood of thousands a second holds many): this one fails
        # as a refused connect would, and the flood goes on.
        return None
    sock.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    sock.setblocking(False)
    try:
        sock.bind((source, 0))
        sock.connect_ex(("127.0.0.1", port))
    except OSError:
        sock.close()
        return None
    return sock


def proxy(target_port, delay_ms, listen_address):
    delay = delay_ms / 1000.0
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((listen_address, 0))
    listener.listen(64)
    print("proxy %d" % listener.getsockname()[1], flush=True)
    other = {}      # socket -> the socket its bytes go to
    queued = {}     # socket -> deque of (due, bytes) to send on it
    ended = {}      # socket -> its sender has ended: shut its writing side once drained
    end = time.monotonic() + 600
    while time.monotonic() < end:
        now = time.monotonic()
        due = [q[0][0] for q in queued.values() if q]
        timeout = max(0.0, min(due) - now) if due else 0.1
        writers = [s for s, q in queued.items() if q and q[0][0] <= now]
        ready, writable, _ = select.select([listener, sys.stdin] + list(other), writers, [], min(timeout, 0.1))
        if stdin_closed(ready):
            return 0
        for sock in ready:
            if sock is listener:
                client, _ = listener.accept()
                upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    upstream.bind(("127.0.0.1", 0))
                    upstream.connect(("127.0.0.1", target_port))
                except OSError:
                    client.close()
                    upstream.close()
                    continue
                for s in (client, upstream):
                    s.setblocking(False)
                    queued[s] = collections.deque()
                other[client], other[upstream] = upstream, client
            elif sock is not sys.stdin and sock in other:
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                peer = other[sock]
                if data:
                    queued[peer].append((time.monotonic() + delay, data))
                else:
                    # Its end of stream, passed on after the bytes before it.
                    queued[peer].append((time.monotonic() + delay, None))
                    del other[sock]
        for sock in writable:
            q = queued.get(sock)
            while q and q[0][0] <= time.monotonic():
                data = q[0][1]
                if data is None:
                    q.popleft()
                    try:
                        sock.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    ended[sock] = True
                    continue
                try:
                    sent = sock.send(data)
                except BlockingIOError:
                    break
                except OSError:
                    q.clear()
                    break
                if sent < len(data):
                    q[0] = (q[0][0], data[sent:])
                    break
                q.popleft()
        # Both directions ended and drained: the pair is done.
        for sock in [s for s in list(queued) if ended.get(s) and not queued[s] and s not in other]:
            sock.close()
            del queued[sock]
    return 0


def flood(target_port, rate, first, count, step):
    sources = addresses(first, count, step)
    connecting, held = [], collections.deque()
    opened = 0
    started = time.monotonic()
    announced = False
    looked = started
    end = started + 600
    while time.monotonic() < end:
        now = time.monotonic()
        # Paced by the clock, not by the loop: after a slow pass the missed ones go at once.
        while opened < (now - started) * rate:
            sock = start_connect(target_port, sources[opened % len(sources)])
            opened += 1
            if sock is not None:
                connecting.append((sock, now))
        if not announced and now - started >= 1:
            print("flooding", flush=True)
            announced = True
        if connecting:
            # poll, not select: the flood holds more descriptors than select can name.
            poller = select.poll()
            for sock, _ in connecting:
                poller.register(sock, select.POLLOUT)
            writable = {fd for fd, _ in poller.poll(0)}
            still = []
            for sock, at in connecting:
                if sock.fileno() in writable:
                    try:
                        sock.send(bytes([19]))
                        held.append((sock, at))
                    except OSError:
                        sock.close()
                elif now - at > 5:
                    sock.close()
                else:
                    still.append((sock, at))
            connecting = still
        while held and now - held[0][1] > 12:
            held.popleft()[0].close()
        if held and now - looked >= 0.1:
            looked = now
            poller = select.poll()
            for sock, _ in held:
                poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            gone = {fd for fd, _ in poller.poll(0)}
            if gone:
                keep = collections.deque()
                for sock, at in held:
                    if sock.fileno() in gone:
                        sock.close()
                    else:
                        keep.append((sock, at))
                held = keep
        ready, _, _ = select.select([sys.stdin], [], [], 1.0 / rate)
        if stdin_closed(ready):
            break
    print("opened %d in %.1f s" % (opened, time.monotonic() - started), flush=True)
    return 0


def knock(torrent, target_port, interval_ms, first, count, step, ask_block, interested):
    sys.path.insert(0, sys.path[0])
    from hostile_peer import torrent_facts
    info_hash, _, _ = torrent_facts(torrent)
    hello = bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + b"-KN0001-"
    sources = addresses(first, count, step)
    pending = {}   # socket -> bytes of the answer read so far
    admitted = []
    knocks = admitted_count = 0
    next_knock = time.monotonic()
    end = next_knock + 600
    # So that a reader waiting for a turnover is not left waiting.
    no_turnover_at = next_knock + 90
    while time.monotonic() < end:
        now = time.monotonic()
        if no_turnover_at is not None and now >= no_turnover_at:
            print("no turnover", flush=True)
            no_turnover_at = None
        if now >= next_knock:
            sock = start_connect(target_port, sources[knocks % len(sources)])
            knocks += 1
            next_knock += interval_ms / 1000.0
            if sock is not None:
                select.select([], [sock], [], 1.0)
                try:
                    # A peer id of its own each time: a known one is refused before any turnover.
                    sock.send(hello + os.urandom(12))
                    pending[sock] = b""
                except OSError:
                    sock.close()
        ready, _, _ = select.select(list(pending) + admitted + [sys.stdin], [], [],
                                    max(0.0, min(next_knock - time.monotonic(), 0.05)))
        if stdin_closed(ready):
            break
        for sock in ready:
            if sock is sys.stdin:
                continue
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if sock in pending:
                if not data:
                    del pending[sock]
                    sock.close()
                    continue
                pending[sock] += data
                if len(pending[sock]) >= 68:
                    del pending[sock]
                    try:
                        if ask_block:
                            # Interested, then one block of the first piece.
                            sock.send(struct.pack(">IB", 1, 2) + struct.pack(">IBIII", 13, 6, 0, 0, 16384))
                        elif interested and admitted_count % 3 != 2:
                            sock.send(struct.pack(">IB", 1, 2))
                    except OSError:
                        pass
                    admitted.append(sock)
                    admitted_count += 1
                    print("admitted", flush=True)
            elif not data:
                admitted.remove(sock)
                sock.close()
                print("turned over", flush=True)
                no_turnover_at = None
    print("knocks %d admitted %d" % (knocks, admitted_count), flush=True)
    return 0


def churn(torrent, target_port, slots, first, step, rate, fresh, inflight=0, paced=False):
    sys.path.insert(0, sys.path[0])
    from hostile_peer import split_messages, torrent_facts
    info_hash, piece_length, pieces = torrent_facts(torrent)
    blocks = max(1, piece_length // 16384)
    sources = addresses(first, 60000 if fresh else slots, step)
    connects = 0
    every = 16384.0 / rate
    # Per slot: [socket or None, phase, bytes read so far, unchoked, next ask, back at, ever answered,
    #            blocks to ask now, bytes it may read (paced), when that was counted]
    state = [[None, "down", b"", False, 0.0, 0.0, False, 0, 0.0, 0.0] for _ in range(slots)]

    def ask(slot):
        index = random.randrange(pieces)
        try:
            slot[0].send(struct.pack(">IBIII", 13, 6, index, random.randrange(blocks) * 16384, 16384))
        except OSError:
            pass
    joins = closes = 0
    announced = False
    end = time.monotonic() + 600

    def down(slot, now, joined):
        nonlocal closes
        if slot[0] is not None:
            slot[0].close()
        closes += 1 if joined else 0
        slot[0], slot[1], slot[2], slot[3], slot[5], slot[6] = None, "down", b"", False, now + 0.2, True
        slot[7] = 0

    while time.monotonic() < end:
        now = time.monotonic()
        for k, slot in enumerate(state):
            if slot[1] == "down" and now >= slot[5]:
                sock = start_connect(target_port, sources[connects % len(sources) if fresh else k])
                connects += 1
                if sock is None:
                    slot[5] = now + 0.2
                else:
                    slot[0], slot[1] = sock, "connecting"
            elif slot[1] == "joined" and slot[3] and inflight > 0:
                while slot[7] > 0:
                    ask(slot)
                    slot[7] -= 1
                if paced:
                    slot[8] = min(slot[8] + (now - slot[9]) * rate, 65536.0)
                    slot[9] = now
            elif slot[1] == "joined" and slot[3] and now >= slot[4]:
                ask(slot)
                slot[4] = max(slot[4] + every, now)
        if not announced and all(slot[6] for slot in state):
            print("tried", flush=True)
            announced = True
        poller = select.poll()
        by_fd = {}
        for slot in state:
            if slot[0] is None:
                continue
            by_fd[slot[0].fileno()] = slot
            if slot[1] == "joined" and paced and slot[3] and slot[8] < 1:
                continue  # reads nothing until its pace allows
            poller.register(slot[0], select.POLLOUT if slot[1] == "connecting" else select.POLLIN)
        poller.register(sys.stdin, select.POLLIN)
        for fd, events in poller.poll(50):
            if fd == sys.stdin.fileno():
                if not sys.stdin.buffer.read1(4096):
                    print("slots %d joins %d closes %d" % (slots, joins, closes), flush=True)
                    return 0
                continue
            slot = by_fd[fd]
            if slot[1] == "connecting":
                try:
                    slot[0].send(bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + b"-CH0001-" +
                                 os.urandom(12))
                    slot[1] = "handshake"
                except OSError:
                    down(slot, now, False)
                continue
            try:
                data = slot[0].recv(int(slot[8]) if paced and slot[3] else 65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                down(slot, now, slot[1] == "joined")
                continue
            slot[2] += data
            if paced and slot[3]:
                slot[8] -= len(data)
            if slot[1] == "handshake" and len(slot[2]) >= 68:
                if slot[2][28:48] != info_hash:
                    down(slot, now, False)
                    continue
                slot[2] = slot[2][68:]
                slot[1], slot[6] = "joined", True
                joins += 1
                try:
                    slot[0].send(struct.pack(">IB", 1, 2))
                except OSError:
                    pass
            if slot[1] == "joined":
                bodies, slot[2] = split_messages(slot[2])
                if not slot[3] and any(body[:1] == b"\x01" for body in bodies):
                    slot[3], slot[4] = True, now
                    slot[7], slot[8], slot[9] = inflight, 0.0, now
                elif slot[3] and inflight > 0:
                    slot[7] += sum(1 for body in bodies if body[:1] == b"\x07")
    return 0


def main():
    how = sys.argv[1]
    if how == "proxy":
        return proxy(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1")
    if how == "flood":
        return flood(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5]),
                     int(sys.argv[6]) if len(sys.argv) > 6 else 1)
    if how == "knock":
        rest = sys.argv[7:]
        step = int(rest[0]) if rest and rest[0] not in ("block", "interested") else 1
        return knock(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]), step,
                     "block" in rest, "interested" in rest)
    if how == "churn":
        rest = sys.argv[8:]
        fresh = rest[:1] == ["fresh"]
        rest = rest[1:] if fresh else rest
        inflight = int(rest[1]) if len(rest) > 1 and rest[0] in ("hold", "read") else 0
        return churn(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6]),
                     float(sys.argv[7]), fresh, inflight, rest[:1] == ["hold"])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
