#!/usr/bin/python3
"""A mail server for the crash-mail tests: aiosmtpd on 127.0.0.1:PORT. Every message is
split into its parts (below) and stored in OUTDIR as mail-N.eml (as received),
mail-N.envelope (sender and recipients, one a line), mail-N-report.txt (the text part)
and mail-N-error.dmp (the decoded attachment "error.dmp"). Each EHLO greeting a client sends
leaves ehlo-N (holding the domain it gave), so a test can tell that a client reached the
server even when it sent no mail. The server offers no STARTTLS. With --hold after OUTDIR the
answer to a message waits until OUTDIR/release appears (OUTDIR/data-received tells that the
message is in), so a test can look at a client while its mail is still going out.
OUTDIR/ready appears once the server listens."""
import asyncio
import base64
import email
import email.parser
import email.policy
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller


class Store:
    def __init__(self, outdir, hold):
        self.outdir = outdir
        self.hold = hold
        self.count = 0
        self.greetings = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        self.greetings += 1
        write(os.path.join(self.outdir, "ehlo-%d" % self.greetings), hostname.encode())
        return responses

    async def handle_DATA(self, server, session, envelope):
        if self.hold:
            # The message is in; the answer waits until the test lets it go (at most 120 s).
            write(os.path.join(self.outdir, "data-received"), b"")
            release = os.path.join(self.outdir, "release")
            for _ in range(2400):
                if os.path.exists(release):
                    break
                await asyncio.sleep(0.05)
        self.count += 1
        base = os.path.join(self.outdir, "mail-%d" % self.count)
        for headers, payload in parts(envelope.content):
            if headers.get_filename() == "error.dmp":
                if headers["Content-Transfer-Encoding"] != "base64":
                    return "554 error.dmp is not base64"
                write(base + "-error.dmp", base64.b64decode(payload.replace(b"\r\n", b""), validate=True))
            elif headers.get_content_type() == "text/plain":
                write(base + "-report.txt", payload)
        write(base + ".envelope", ("%s\n%s\n" % (envelope.mail_from, "\n".join(envelope.rcpt_tos))).encode())
        write(base + ".eml", envelope.content)  # last: its presence means the rest is there
        return "250 Message accepted for delivery"


def parts(content):
    """The parts of a multipart message as (headers, body bytes). The headers are parsed by the
    email package; the body is split at the boundary its Content-Type names, and a base64 body
    is decoded by the base64 module, strictly. (The email package's own parse of a whole message
    reads it line by line and takes minutes for a launcher's dump on a loaded machine.)"""
    parser = email.parser.BytesHeaderParser(policy=email.policy.default)
    end = content.find(b"\r\n\r\n")
    if end < 0:
        return []
    headers = parser.parsebytes(content[:end + 4])
    boundary = headers.get_boundary()
    if headers.get_content_maintype() != "multipart" or not boundary:
        return []
    found = []
    pieces = (b"\r\n" + content[end + 4:]).split(b"\r\n--" + boundary.encode())
    for piece in pieces[1:]:
        if piece.startswith(b"--"):
            break  # the closing delimiter
        piece = piece[piece.find(b"\r\n") + 2:]  # the rest of the delimiter line
        head = piece.find(b"\r\n\r\n")
        if head < 0:
            continue
        found.append((parser.parsebytes(piece[:head + 4]), piece[head + 4:]))
    return found


def write(path, data):
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.rename(path + ".tmp", path)


def main():
    port, outdir = int(sys.argv[1]), sys.argv[2]
    hold = len(sys.argv) > 3 and sys.argv[3] == "--hold"
    controller = Controller(Store(outdir, hold), hostname="127.0.0.1", port=port, data_size_limit=1024 * 1024 * 1024)
    controller.start()
    write(os.path.join(outdir, "ready"), b"")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
