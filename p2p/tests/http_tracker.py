#!/usr/bin/python3
# An HTTP tracker for the interop tests with other clients, which find peers only through
# a tracker: every announce is answered with the one peer given.
#   http_tracker.py PORT PEER_HOST:PEER_PORT   prints "ready", serves on 127.0.0.1 until killed
import http.server
import socket
import sys

port = int(sys.argv[1])
host, peer_port = sys.argv[2].rsplit(':', 1)
reply = (b'd8:intervali60e5:peers6:' + socket.inet_aton(host) + int(peer_port).to_bytes(2, 'big')
         + b'e')


class Announce(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', port), Announce)
print('ready', flush=True)
server.serve_forever()
