#!/usr/bin/python3
"""Hostile BitTorrent peers for tests. Each connects to a downloader from a loopback address
of its own (bans are per address) and misbehaves in one way.

usage: hostile_peer.py TORRENT DATA HOST:PORT BIND[,BIND...] HOW [at-once]

DATA is the torrent's only file (the good bytes). HOW is one of:
  PIECE (a number)  announce that piece only, answer a request for its block 0 with the
                    block's bytes but one flipped, then choke and unchoke again, so the
                    downloader asks the piece's other blocks of somebody else; the bad block
                    is also pushed unasked every 20 ms;
  push-last         announce nothing and, unasked, send a piece message for the last block
                    of every piece with random bytes, over and over;
  flip0             announce every piece and answer every request with the right bytes,
                    but block 0 of each piece with one byte flipped;
  flip0-choke       as flip0, and each answer for a block 0 is followed by a choke and,
                    50 ms later, an unchoke (the requests that came meanwhile are dropped,
                    as a choking peer does);
  close-asked       announce every piece and unchoke, then close the connection as soon
                    as a request arrives (the downloader has bound a piece to it and may be
                    sending more); connect again from the same address and do it again,
                    up to 40 times.

With several BIND addresses they are used one after another: when the downloader closes the
connection of one, the next connects; with "at-once" all connect together (in the order
given) and misbehave side by side. The first connection is tried until the downloader
takes it (60 s at most). Prints one line per event: "connected ADDRESS", "bad block sent"
(once), "closed ADDRESS"; after the last close it tries once more and prints
"reconnect: no handshake" (the downloader refused it) or "reconnect: handshake" /
"reconnect: connect failed". Ends after that, or after 600 s.
"""
import hashlib
import os
import select
import socket
import struct
import sys
import time

BLOCK = 16384


def bdecode_end(data, i):
    """Offset just past the bencoded value at i."""
    c = data[i:i + 1]
    if c == b"i":
        return data.index(b"e", i) + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            i = bdecode_end(data, i)
        return i + 1
    colon = data.index(b":", i)
    return colon + 1 + int(data[i:colon])


def torrent_facts(path):
    data = open(path, "rb").read()
    start = data.index(b"4:info") + len(b"4:info")
    end = bdecode_end(data, start)
    info = data[start:end]
    length_at = info.index(b"12:piece lengthi") + len(b"12:piece lengthi")
    piece_length = int(info[length_at:info.index(b"e", length_at)])
    pieces_at = info.index(b"6:pieces") + len(b"6:pieces")
    colon = info.index(b":", pieces_at)
    count = int(info[pieces_at:colon]) // 20
    return hashlib.sha1(info).digest(), piece_length, count


def recv_exact(sock, n, deadline):
    out = b""
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            return None
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def open_connection(host, port, bind, info_hash):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((bind, 0))
    try:
        sock.connect((host, port))
    except OSError:
        sock.close()
        return None, "connect failed"
    peer_id = b"-HX0001-" + os.urandom(12)
    sock.sendall(bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash + peer_id)
    answer = recv_exact(sock, 68, time.monotonic() + 10)
    if answer is None or answer[28:48] != info_hash:
        sock.close()
        return None, "no handshake"
    return sock, "handshake"


def message(msg_id, payload=b""):
    return struct.pack(">IB", len(payload) + 1, msg_id) + payload


def piece_message(index, begin, data):
    return message(7, struct.pack(">II", index, begin) + bytes(data))


def split_messages(buffered):
    """The bodies of the whole length-prefixed messages at the start of buffered (a
    keep-alive's is empty), and what is left: the start of an unfinished one."""
    bodies = []
    while len(buffered) >= 4:
        (length,) = struct.unpack(">I", buffered[:4])
        if len(buffered) < 4 + length:
            break
        bodies.append(buffered[4:4 + length])
        buffered = buffered[4 + length:]
    return bodies, buffered


class Peer:
    """One connection's misbehaviour; step() runs every few milliseconds."""

    def __init__(self, sock, how, data, piece_length, count):
        self.sock, self.how, self.data = sock, how, data
        self.piece_length, self.count = piece_length, count
        self.buffered = b""
        self.unchoke_at = None
        self.next_push = time.monotonic()
        self.told = False
        self.pushed = 0
        if how.isdigit():
            self.piece = int(how)
            bitfield = bytearray((count + 7) // 8)
            bitfield[self.piece // 8] |= 0x80 >> (self.piece % 8)
            block = bytearray(self.good(self.piece, 0, BLOCK))
            block[len(block) // 2] ^= 0xFF
            self.bad = piece_message(self.piece, 0, block)
            sock.sendall(message(5, bytes(bitfield)) + message(1))
        elif how in ("flip0", "flip0-choke", "close-asked"):
            bitfield = bytearray((count + 7) // 8)
            for i in range(count):
                bitfield[i // 8] |= 0x80 >> (i % 8)
            sock.sendall(message(5, bytes(bitfield)) + message(1))

    def good(self, index, begin, length):
        at = index * self.piece_length + begin
        return self.data[at:at + length]

    def tell(self):
        if not self.told:
            print("bad block sent", flush=True)
            self.told = True

    def push(self, now):
        if self.how.isdigit() and now >= self.next_push:
            self.sock.sendall(self.bad)
            self.next_push = now + 0.02
        elif self.how == "push-last" and now >= self.next_push:
            index = self.pushed % self.count
            length = min(self.piece_length, len(self.data) - index * self.piece_length)
            begin = (length - 1) // BLOCK * BLOCK
            self.sock.sendall(piece_message(index, begin, os.urandom(length - begin)))
            self.pushed += 1
            self.tell()
            self.next_push = now + 0.005
        if self.unchoke_at is not None and now >= self.unchoke_at:
            self.sock.sendall(message(1))
            self.unchoke_at = None

    def answer(self, index, begin, length):
        if self.how == "close-asked":
            raise ClosedByUs()
        if self.how.isdigit():
            if index == self.piece and begin == 0:
                self.sock.sendall(self.bad + message(0))
                self.unchoke_at = time.monotonic() + 0.05
                self.tell()
            return
        if self.how not in ("flip0", "flip0-choke") or self.unchoke_at is not None:
            return
        block = bytearray(self.good(index, begin, length))
        if begin == 0 and block:
            block[len(block) // 2] ^= 0xFF
            self.tell()
        out = piece_message(index, begin, block)
        if begin == 0 and self.how == "flip0-choke":
            out += message(0)
            self.unchoke_at = time.monotonic() + 0.05
        self.sock.sendall(out)

    def step(self, readable):
        """One round: False once the connection is closed (by either side)."""
        try:
            self.push(time.monotonic())
            if readable:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return False
                self.buffered += chunk
            bodies, self.buffered = split_messages(self.buffered)
            for body in bodies:
                if len(body) == 13 and body[0] == 6:
                    self.answer(*struct.unpack(">III", body[1:13]))
        except (OSError, ClosedByUs):
            return False
        return True

    def run(self, end):
        """Until the connection is closed (True) or the time is up."""
        while time.monotonic() < end:
            ready, _, _ = select.select([self.sock], [], [], 0.005)
            if not self.step(bool(ready)):
                return True
        return False


class ClosedByUs(Exception):
    """close-asked: the request that makes the peer leave arrived."""


def first_connection(host, port, bind, info_hash):
    """The downloader may not listen, or know the torrent, yet: tried again until it does."""
    sock, why = None, "connect failed"
    give_up = time.monotonic() + 60
    while sock is None and time.monotonic() < give_up:
        sock, why = open_connection(host, port, bind, info_hash)
        if sock is None:
            time.sleep(0.05)
    if sock is None:
        print("first connect:", why, flush=True)
    return sock


def run_at_once(host, port, binds, how, data, piece_length, count, info_hash, end):
    """Every address connected together, each misbehaving in the same way."""
    peers = {}
    for bind in binds:
        sock = first_connection(host, port, bind, info_hash)
        if sock is None:
            return 1
        print("connected", bind, flush=True)
        peers[bind] = Peer(sock, how, data, piece_length, count)
    rounds = {bind: 0 for bind in binds}
    while peers and time.monotonic() < end:
        ready, _, _ = select.select([p.sock for p in peers.values()], [], [], 0.005)
        for bind, peer in list(peers.items()):
            if peer.step(peer.sock in ready):
                continue
            peer.sock.close()
            rounds[bind] += 1
            if how == "close-asked" and rounds[bind] < 40:
                sock, _ = open_connection(host, port, bind, info_hash)
                if sock is not None:
                    peers[bind] = Peer(sock, how, data, piece_length, count)
                    continue
            print("closed", bind, flush=True)
            del peers[bind]
    return 0


def run_churning(host, port, bind, how, data, piece_length, count, info_hash, end):
    """close-asked: leaves at the first request and comes back, again and again."""
    sock = first_connection(host, port, bind, info_hash)
    if sock is None:
        return 1
    print("connected", bind, flush=True)
    for _ in range(40):
        Peer(sock, how, data, piece_length, count).run(end)
        sock.close()
        sock, _ = open_connection(host, port, bind, info_hash)
        if sock is None:
            break
    print("closed", bind, flush=True)
    return 0


def main():
    torrent, data_path, target, binds, how = sys.argv[1:6]
    at_once = sys.argv[6:7] == ["at-once"]
    host, port = target.rsplit(":", 1)
    port = int(port)
    info_hash, piece_length, count = torrent_facts(torrent)
    with open(data_path, "rb") as f:
        data = f.read()
    end = time.monotonic() + 600
    binds = binds.split(",")
    if at_once:
        return run_at_once(host, port, binds, how, data, piece_length, count, info_hash, end)
    if how == "close-asked":
        return run_churning(host, port, binds[0], how, data, piece_length, count, info_hash, end)
    for n, bind in enumerate(binds):
        sock = first_connection(host, port, bind, info_hash)
        if sock is None:
            return 1
        print("connected", bind, flush=True)
        closed = Peer(sock, how, data, piece_length, count).run(end)
        sock.close()
        print("closed", bind, flush=True)
        if not closed:
            return 0
        if n + 1 == len(binds):
            again, why = open_connection(host, port, bind, info_hash)
            if again is not None:
                again.close()
            print("reconnect:", why, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
