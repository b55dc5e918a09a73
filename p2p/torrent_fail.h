// The engine's way to end a torrent on an error.
#pragma once

#include "p2p/torrent.h"

namespace qv {

// Records the error (the first one wins), then stops the torrent.
inline void FailTorrent(Torrent* torrent, int code, const TorrentErrorDetail* detail) {
    torrent->SetError(code, detail);
    torrent->Stop();
}

}  // namespace qv
