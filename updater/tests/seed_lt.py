#!/usr/bin/python3
# A BitTorrent client on loopback that fetches a torrent from one given peer: the peer-wire
# tests' client (p2p/tests/peerwire_lt.py) in its get mode, on a port of its own choosing.
#   seed_lt.py TORRENT SAVE_DIR HOST:PORT TIMEOUT
# Prints "done SECONDS" once every piece is in and checked, or "timeout ..." and exits 1.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'p2p', 'tests'))
import peerwire_lt  # noqa: E402


def main():
    torrent, save, peer, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    return peerwire_lt.get(peerwire_lt.session(0), torrent, save, peer, timeout)


if __name__ == '__main__':
    sys.exit(main())
