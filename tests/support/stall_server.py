#!/usr/bin/python3
"""Plays a misbehaving HTTP server on loopback for tests of the HTTP transfer object.

Modes:
  stall     answers 200 with a Content-Length larger than what follows, sends a few
            bytes of the body, then keeps the connection open and silent.
  nolength  answers 200 without Content-Length or chunking and ends the body by closing
            the connection (HTTP/1.0 style).
  headers   answers 200 with a Content-Length, then sends nothing more.
  trickle   answers 200 with the body's Content-Length and sends the body one byte every
            --interval seconds.
  cut       answers a ranged GET with 206 and that range of the body; the first answer
            stops half-way through its body and closes the connection. Each request's
            Range header goes on a line of --log.
  drip      answers a ranged GET with 206 and that range of the body, one byte every
            --interval seconds. Each request's Range header goes on a line of --log as
            soon as the request has arrived.

Binds 127.0.0.1 on a free port and prints the port on the first line of standard output.
Ends when its parent goes away or after --lifetime seconds, whichever comes first.
"""

import argparse
import os
import socket
import sys
import threading
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
        if len(data) > 65536:
            return None
    return data


answered = 0
answered_lock = threading.Lock()


def serve_range(conn, request, body, log, interval=None):
    """The 206 answer to a "bytes=FIRST-LAST" request: cut once (interval None) or dripped."""
    global answered
    header = ""
    for line in request.decode("latin-1").split("\r\n"):
        if line.lower().startswith("range:"):
            header = line.split(":", 1)[1].strip()
    if log:
        with open(log, "a") as f:
            f.write(header + "\n")
    first, last = (int(x) for x in header[len("bytes="):].split("-"))
    part = body[first:last + 1]
    head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (first, last, len(body), len(part)))
    if interval is not None:
        conn.sendall(head.encode())
        for i in range(len(part)):
            time.sleep(interval)
            conn.sendall(part[i:i + 1])
        return
    with answered_lock:
        cut = answered == 0
        answered += 1
    conn.sendall(head.encode() + (part[:len(part) // 2] if cut else part))


def serve(conn, mode, body, interval, log):
    try:
        request = read_request(conn)
        if request is None:
            return
        if mode == "cut":
            serve_range(conn, request, body, log)
        elif mode == "drip":
            serve_range(conn, request, body, log, interval)
        elif mode == "stall":
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
                len(body) * 1000)
            conn.sendall(head.encode() + body)
            # Silent until the client gives up and closes.
            while conn.recv(4096):
                pass
        elif mode == "headers":
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            conn.sendall(head.encode())
            while conn.recv(4096):
                pass
        elif mode == "trickle":
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            conn.sendall(head.encode())
            for i in range(len(body)):
                time.sleep(interval)
                conn.sendall(body[i:i + 1])
            while conn.recv(4096):
                pass
        else:
            head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
            conn.sendall(head.encode() + body)
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(4096):
                pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["stall", "nolength", "headers", "trickle", "cut", "drip"],
                        required=True)
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--body-size", type=int, default=1000)
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--log", default="")
    args = parser.parse_args()

    # The same bytes every run, so a test can compare against its own copy.
    body = bytes((i * 7 + 3) & 0xFF for i in range(args.body_size))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.5)
    print(listener.getsockname()[1], flush=True)

    parent = os.getppid()
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end and os.getppid() == parent:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(args.lifetime)
        threading.Thread(target=serve, args=(conn, args.mode, body, args.interval, args.log), daemon=True).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
