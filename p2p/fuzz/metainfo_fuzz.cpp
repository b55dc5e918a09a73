// Torrent files: bencoding and the metainfo read from it, as a downloaded .torrent is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/metainfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::TorrentMetainfo metainfo;
    qv::ParseTorrentMetainfo(std::string_view(reinterpret_cast<const char*>(data), size), metainfo);
    return 0;
}
