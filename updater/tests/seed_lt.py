#!/usr/bin/python3
# A BitTorrent client on loopback that fetches a torrent from one given peer.
#   seed_lt.py TORRENT SAVE_DIR HOST:PORT TIMEOUT
# Prints "done" once every piece is in and checked, or "timeout ..." and exits 1.
import sys
import time

import libtorrent as lt


def main():
    torrent, save, peer, timeout = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    host, port = peer.rsplit(':', 1)
    s = lt.session({
        'listen_interfaces': '127.0.0.1:0',
        'enable_dht': False, 'enable_lsd': False, 'enable_upnp': False,
        'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': lt.enc_policy.disabled, 'in_enc_policy': lt.enc_policy.disabled,
        'allow_multiple_connections_per_ip': True,
        'alert_mask': lt.alert.category_t.error_notification,
    })
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    params.flags &= ~(lt.torrent_flags.auto_managed | lt.torrent_flags.paused)
    h = s.add_torrent(params)
    start = time.time()
    while time.time() - start < timeout:
        st = h.status()
        if st.is_seeding:
            print('done', flush=True)
            return 0
        if st.num_peers == 0:
            h.connect_peer((host, int(port)))
        time.sleep(0.05)
    st = h.status()
    print('timeout progress=%.3f peers=%d' % (st.progress, st.num_peers), flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
