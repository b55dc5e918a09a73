#!/usr/bin/python3
"""A hostile BitTorrent peer for tests: it connects to a downloader, announces one piece,
answers a request for that piece's block 0 with the block's bytes but one flipped, then
chokes and unchokes again, so the downloader asks the piece's other blocks of somebody
else. It also pushes the bad block unasked, so every try of the piece holds it.

usage: hostile_peer.py TORRENT DATA HOST:PORT BIND_ADDRESS PIECE

DATA is the torrent's only file (the good bytes). The first connection is tried until the
downloader takes it (60 s at most). Prints one line per event: "connected",
"bad block sent" (once), "closed"; after a close it tries once more and prints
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


def main():
    torrent, data_path, target, bind, piece = sys.argv[1:6]
    piece = int(piece)
    host, port = target.rsplit(":", 1)
    port = int(port)
    info_hash, piece_length, count = torrent_facts(torrent)
    with open(data_path, "rb") as f:
        f.seek(piece * piece_length)
        block = bytearray(f.read(BLOCK))
    block[len(block) // 2] ^= 0xFF
    bad = message(7, struct.pack(">II", piece, 0) + bytes(block))

    # The downloader may not listen, or know the torrent, yet: tried again until it does.
    sock, how = None, "connect failed"
    give_up = time.monotonic() + 60
    while sock is None and time.monotonic() < give_up:
        sock, how = open_connection(host, port, bind, info_hash)
        if sock is None:
            time.sleep(0.05)
    if sock is None:
        print("first connect:", how, flush=True)
        return 1
    print("connected", flush=True)
    bitfield = bytearray((count + 7) // 8)
    bitfield[piece // 8] |= 0x80 >> (piece % 8)
    sock.sendall(message(5, bytes(bitfield)) + message(1))
    buffered = b""
    unchoke_at = None
    next_push = time.monotonic()
    told = False
    end = time.monotonic() + 600
    while time.monotonic() < end:
        now = time.monotonic()
        try:
            if now >= next_push:
                sock.sendall(bad)
                next_push = now + 0.02
            if unchoke_at is not None and now >= unchoke_at:
                sock.sendall(message(1))
                unchoke_at = None
            ready, _, _ = select.select([sock], [], [], 0.01)
            if ready:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                buffered += chunk
        except OSError:
            break
        while len(buffered) >= 4:
            (length,) = struct.unpack(">I", buffered[:4])
            if len(buffered) < 4 + length:
                break
            body = buffered[4:4 + length]
            buffered = buffered[4 + length:]
            if length >= 13 and body[0] == 6:
                index, begin, _ = struct.unpack(">III", body[1:13])
                if index == piece and begin == 0:
                    try:
                        sock.sendall(bad + message(0))
                    except OSError:
                        break
                    unchoke_at = time.monotonic() + 0.05
                    if not told:
                        print("bad block sent", flush=True)
                        told = True
    sock.close()
    print("closed", flush=True)
    again, how = open_connection(host, port, bind, info_hash)
    if again is not None:
        again.close()
    print("reconnect:", how, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
