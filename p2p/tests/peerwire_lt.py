#!/usr/bin/python3
# A real BitTorrent client on loopback for the peer-wire tests and benchmark (and, through
# updater/tests/seed_lt.py, the updater's seeding test).
#   make TORRENT CONTENT PIECE_LENGTH      v1-only torrent of a file or folder
#   seed TORRENT SAVE_DIR PORT [LIMIT]     prints "ready", seeds until stdin closes, its
#                                          upload capped at LIMIT bytes/s when given
#   relay TORRENT SAVE_DIR PORT FIRST THEN connects to FIRST (HOST:PORT) while it has
#                                          nothing, prints "joined" once that peer knows
#                                          it, then downloads from THEN, prints "complete",
#                                          seeds until stdin closes and prints
#                                          "uploaded BYTES"
#   get TORRENT SAVE_DIR PORT HOST:PORT [TIMEOUT [SOURCE]]
#                                          downloads from that peer alone (no peer
#                                          exchange), prints "done SECONDS";
#                                          with SOURCE, from that loopback address
import os
import sys
import time

import libtorrent as lt


def session(port, source='127.0.0.1'):
    s = lt.session({
        'listen_interfaces': '%s:%d' % (source, port),
        'outgoing_interfaces': source,
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
        'allow_multiple_connections_per_ip': True,
        # Storage: the alert that says a torrent's blocks are in its files (written()).
        'alert_mask': lt.alert.category_t.error_notification | lt.alert.category_t.storage_notification,
    })
    return s


def add(s, torrent, save, seed_mode=False, alone=False):
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    # Started at once, not when the queue next looks at it: an auto-managed torrent
    # refuses incoming peers until then.
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    if seed_mode:
        params.flags |= lt.torrent_flags.seed_mode
    # Alone: only the peer it is told of, none it hears of from there (a crowd of these
    # at one seeder would otherwise serve one another).
    if alone:
        params.flags |= lt.torrent_flags.disable_pex
    return s.add_torrent(params)


def written(s, h, timeout=120):
    """Waits until what the torrent was given is in its files. libtorrent hashes blocks as they
    come, so a torrent may say it is seeding while its last blocks are still on their way to the
    disk: a reader of the file then would find it short, more so on a busy machine."""
    h.flush_cache()
    deadline = time.time() + timeout
    while time.time() < deadline:
        if s.wait_for_alert(500) is None:
            continue
        for alert in s.pop_alerts():
            if isinstance(alert, lt.cache_flushed_alert) and alert.handle == h:
                return True
    return False


def address(text):
    host, port = text.rsplit(':', 1)
    return host, int(port)


def relay(s, torrent, save, first, then):
    h = add(s, torrent, save)
    deadline = time.time() + 30

    def joined():
        # The handshake is through both ways: only then does the first peer hold a record
        # of us that says we have nothing.
        return any(p.flags & lt.peer_info.handshake == 0 and p.flags & lt.peer_info.connecting == 0
                   for p in h.get_peer_info())
    while time.time() < deadline and not joined():
        if not h.get_peer_info():
            h.connect_peer(address(first))
        time.sleep(0.01)
    if not joined():
        print('not joined', flush=True)
        return 1
    print('joined', flush=True)
    h.connect_peer(address(then))
    while time.time() < deadline + 60 and not h.status().is_seeding:
        time.sleep(0.01)
    print('complete' if h.status().is_seeding and written(s, h) else 'incomplete', flush=True)
    sys.stdin.read()
    print('uploaded %d' % h.status().total_payload_upload, flush=True)
    return 0


def main():
    mode = sys.argv[1]
    if mode == 'make':
        torrent, content, piece = sys.argv[2], sys.argv[3], int(sys.argv[4])
        fs = lt.file_storage()
        lt.add_files(fs, content)
        ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
        lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(content)))
        with open(torrent, 'wb') as f:
            f.write(lt.bencode(ct.generate()))
        return 0
    torrent, save, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    s = session(port, sys.argv[7] if mode == 'get' and len(sys.argv) > 7 else '127.0.0.1')
    if mode == 'seed':
        h = add(s, torrent, save, seed_mode=True)
        if len(sys.argv) > 5:
            h.set_upload_limit(int(sys.argv[5]))
        deadline = time.time() + 60
        while (not h.status().is_seeding or h.status().paused) and time.time() < deadline:
            time.sleep(0.05)
        print('ready', flush=True)
        sys.stdin.read()
        return 0
    if mode == 'relay':
        return relay(s, torrent, save, sys.argv[5], sys.argv[6])
    return get(s, torrent, save, sys.argv[5], float(sys.argv[6]) if len(sys.argv) > 6 else 60)


def get(s, torrent, save, peer, timeout):
    """Downloads from the peer (HOST:PORT) alone, asking it again while no peer is connected."""
    h = add(s, torrent, save, alone=True)
    start = time.time()
    while time.time() - start < timeout:
        st = h.status()
        if st.is_seeding:
            seconds = time.time() - start
            if not written(s, h):
                print('done but not written in 120 s', flush=True)
                return 1
            print('done %.3f' % seconds, flush=True)
            return 0
        if st.num_peers == 0:
            h.connect_peer(address(peer))
        time.sleep(0.02)
    st = h.status()
    print('timeout progress=%.3f peers=%d' % (st.progress, st.num_peers), flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
