#!/usr/bin/env python3
"""A channel feed server for the demos (the tests use the C++ fixture of the same name).

For every channel version a client sends (4 bytes), it sends the next reply: a big-endian
file count, then each file as name length (1 byte), name, big-endian size of the gzip data,
the gzip data and the channel's big-endian version after it. Replies are given in order with
--reply "NAME=PATH:VERSION,..." (an empty text is a reply of no files); once they are used
up, further versions get a count of 0. --rate limits the bytes per second, so an update
lasts long enough to be watched. The chosen port is written to --port-file.
"""
import argparse
import gzip
import socket
import struct
import time


def build_reply(spec):
    files = [item for item in spec.split(",") if item]
    out = struct.pack(">i", len(files))
    for item in files:
        name, rest = item.split("=", 1)
        path, version = rest.rsplit(":", 1)
        with open(path, "rb") as f:
            data = gzip.compress(f.read(), mtime=0)
        encoded = name.encode("cp949")
        out += bytes([len(encoded)]) + encoded + struct.pack(">I", len(data)) + data + struct.pack(">I", int(version))
    return out


def send_throttled(conn, data, rate):
    chunk = 4096
    start = time.monotonic()
    sent = 0
    while sent < len(data):
        conn.sendall(data[sent:sent + chunk])
        sent += chunk
        if rate > 0:
            due = start + sent / rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            return None
        data += part
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--reply", action="append", default=[])
    parser.add_argument("--rate", type=int, default=0)
    args = parser.parse_args()
    replies = [build_reply(spec) for spec in args.reply]

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    with open(args.port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                while read_exactly(conn, 4) is not None:
                    send_throttled(conn, replies.pop(0) if replies else struct.pack(">i", 0), args.rate)
            except OSError:
                pass


if __name__ == "__main__":
    main()
