#!/usr/bin/python3
"""A crowd of BitTorrent peers that hold a seeder's or a downloader's resources without
being useful, for tests. All connections run in this one process.

usage: crowd_peers.py TORRENT HOST:PORT HOW COUNT ADDRESSES [ARG]

COUNT connections are opened one after the other, spread over ADDRESSES loopback
addresses 127.0.0.2, 127.0.0.3, ... (connection i from address i % ADDRESSES); a non-reader
and a slow reader with a receive buffer of 16 KiB, so that the kernel holds little for
them and a slow reader's acknowledgements move every few kilobytes it reads.
HOW is one of:
  slow-reader  ARG is "RATE,PIECES,BLOCKS": say interested, and once unchoked ask for
               BLOCKS blocks of 16 KiB over PIECES pieces, the same number from each
               from its start, piece after piece (connection k from piece 2k on, so that
               different readers want different pieces, as they would in a swarm), then
               read RATE bytes a second, no faster;
  busy         say interested and ask for one block every 5 to 9 s (the first at once),
               reading whatever comes; with ARG "BLOCKS,SECONDS", BLOCKS blocks every
               SECONDS s instead (a reader that moves a steady share);
  non-reader   ARG is REQUESTS: say interested, and once unchoked ask for REQUESTS blocks
               over the torrent from its start, and never read another byte;
  announcer    announce every piece, unchoke, read whatever comes and never send a block.

Prints "joined N refused M" once every connection was tried, then "open N" whenever the
number of connections the other side has not closed changes. Ends when stdin closes or
after 600 s.
"""
import os
import random
import select
import socket
import struct
import sys
import time

from hostile_peer import BLOCK, message, split_messages, torrent_facts


def open_connection(host, port, bind, info_hash, small_buffer):
    """A handshaken connection from bind, or None when refused."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    sock.bind((bind, 0))
    try:
        sock.settimeout(10)
        sock.connect((host, port))
        sock.sendall(bytes([19]) + b"BitTorrent protocol" + bytes(8) + info_hash +
                     b"-CR0001-" + os.urandom(12))
        answer = b""
        while len(answer) < 68:
            chunk = sock.recv(68 - len(answer))
            if not chunk:
                break
            answer += chunk
    except OSError:
        sock.close()
        return None
    if len(answer) < 68 or answer[28:48] != info_hash:
        sock.close()
        return None
    sock.setblocking(False)
    return sock


class Peer:
    def __init__(self, number, sock, how, arg, piece_length, length):
        self.number, self.sock, self.how = number, sock, how
        self.piece_length, self.length = piece_length, length
        self.count = (length + piece_length - 1) // piece_length
        self.buffered = b""
        self.open = True
        self.asked = False
        self.next_ask = time.monotonic()
        self.allowance = 0.0
        self.rate = 0
        self.every = None
        if how == "slow-reader":
            rate, pieces, blocks = (int(x) for x in arg.split(","))
            self.rate, self.pieces, self.blocks = rate, pieces, blocks
        elif how == "non-reader":
            self.blocks = int(arg)
        elif how == "busy" and arg:
            blocks, seconds = arg.split(",")
            self.every = (int(blocks), float(seconds))
        out = b""
        if how == "announcer":
            bitfield = bytearray((self.count + 7) // 8)
            for i in range(self.count):
                bitfield[i // 8] |= 0x80 >> (i % 8)
            out = message(5, bytes(bitfield)) + message(1)
        else:
            out = message(2)
        self.send(out)

    def send(self, data):
        try:
            self.sock.setblocking(True)
            self.sock.settimeout(5)
            self.sock.sendall(data)
        except OSError:
            pass
        finally:
            self.sock.setblocking(False)

    def request(self, index, begin):
        size = min(BLOCK, min(self.piece_length, self.length - index * self.piece_length) - begin)
        return message(6, struct.pack(">III", index, begin, size))

    def blocks_from(self, pieces, total):
        """total requests: the same number from each of pieces pieces, piece after piece."""
        out = []
        per_piece = self.piece_length // BLOCK
        pieces = min(pieces, self.count)
        each = min((total + pieces - 1) // pieces, per_piece)
        for j in range(pieces):
            index = (2 * self.number + j) % self.count
            out += [self.request(index, k * BLOCK) for k in range(each)]
        return b"".join(out[:total])

    def unchoked(self):
        if self.asked:
            return
        self.asked = True
        if self.how == "slow-reader":
            self.send(self.blocks_from(self.pieces, self.blocks))
        elif self.how == "non-reader":
            blocks = self.count * (self.piece_length // BLOCK)
            self.send(b"".join(self.request(n // (self.piece_length // BLOCK),
                                            n % (self.piece_length // BLOCK) * BLOCK)
                               for n in range(min(self.blocks, blocks))))

    def wants_read(self):
        if not self.open or self.how == "non-reader" and self.asked:
            return False
        return self.how != "slow-reader" or not self.asked or self.allowance >= 1

    def read(self, tick):
        most = 65536
        if self.how == "slow-reader" and self.asked:
            most = int(min(self.allowance, 65536))
        try:
            chunk = self.sock.recv(most)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self.open = False
            return
        if self.how == "slow-reader" and self.asked:
            self.allowance -= len(chunk)
        if not self.asked:
            bodies, self.buffered = split_messages(self.buffered + chunk)
            if b"\x01" in bodies:  # unchoked: what came with it is of no interest
                self.buffered = b""
                self.unchoked()

    def step(self, now, tick):
        if self.how == "slow-reader" and self.asked:
            # Saved up for at most a second.
            self.allowance = min(self.allowance + self.rate * tick, max(self.rate, 1))
        if self.how == "busy" and now >= self.next_ask:
            if self.every is None:
                self.send(self.request(random.randrange(self.count), 0))
                self.next_ask = now + random.uniform(5, 9)
            else:
                blocks, seconds = self.every
                self.send(b"".join(self.request(random.randrange(self.count), 0) for _ in range(blocks)))
                self.next_ask = now + seconds

    def closed_by_other_side(self):
        """Without reading: whether the other side closed or reset the connection."""
        if not self.open:
            return True
        poller = select.poll()
        poller.register(self.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        return bool(poller.poll(0))


def main():
    torrent, target, how, count, addresses = sys.argv[1:6]
    arg = sys.argv[6] if len(sys.argv) > 6 else ""
    host, port = target.rsplit(":", 1)
    port, count, addresses = int(port), int(count), int(addresses)
    info_hash, piece_length, _ = torrent_facts(torrent)
    length = total_length(torrent)
    peers, refused = [], 0
    for i in range(count):
        sock = open_connection(host, port, "127.0.0.%d" % (2 + i % addresses), info_hash,
                               how in ("non-reader", "slow-reader"))
        if sock is None:
            refused += 1
        else:
            peers.append(Peer(len(peers), sock, how, arg, piece_length, length))
    print("joined %d refused %d" % (len(peers), refused), flush=True)
    end = time.monotonic() + 600
    last = time.monotonic()
    reported = None
    while time.monotonic() < end:
        now = time.monotonic()
        tick, last = now - last, now
        for peer in peers:
            peer.step(now, tick)
        readers = [p.sock for p in peers if p.wants_read()]
        ready, _, _ = select.select(readers + [sys.stdin], [], [], 0.05)
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return 0
        by_sock = {p.sock: p for p in peers}
        for sock in ready:
            if sock is not sys.stdin:
                by_sock[sock].read(tick)
        still = sum(1 for p in peers if not p.closed_by_other_side())
        if still != reported:
            print("open %d" % still, flush=True)
            reported = still
    return 0


def total_length(path):
    data = open(path, "rb").read()
    at = data.index(b"6:lengthi") + len(b"6:lengthi")
    return int(data[at:data.index(b"e", at)])


if __name__ == "__main__":
    sys.exit(main())
