// Reads a torrent file into the fields a Torrent is built from.
//
// The reader keeps the engine's result codes: 0 done; 1 null path; 2 no memory or a stored
// text that is not UTF-8; 4 malformed torrent; 14 the file cannot be opened or sized;
// 15 read failure. Everything taken from the file is checked before it is kept: the torrent
// name and every path component must stay inside the save folder, sizes and counts must
// fit their types and the bounds below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/sha1.h"

namespace qv {

// Largest piece the engine will buffer; mktorrent's largest choice fits.
constexpr int32_t kMaxPieceLength = 1 << 28;
// Largest torrent the engine takes (1 PiB): far beyond any content, far below overflow.
constexpr uint64_t kMaxTorrentLength = uint64_t{1} << 50;
// The joined "path" of a file must fit a buffer of this many bytes with its zero.
constexpr std::size_t kMaxTorrentPathBuffer = 1024;
// Torrent files are read whole; element positions are 32-bit.
constexpr int64_t kMaxTorrentFileSize = 0x7fffffff;

struct TorrentMetainfoFile {
    std::string path;  // UTF-8, "/"-separated, relative to the save folder (and torrent name)
    uint64_t size = 0;
    uint64_t offset = 0;  // sum of the sizes of the files before it
};

struct TorrentMetainfo {
    std::string trackerAddress;  // "announce", empty when absent
    std::string webSeedAddress;  // "url-list" as a string, empty when absent or a list
    Sha1Hash infoHash{};
    std::string name;        // "name" of the info dictionary
    bool multiFile = false;  // "files" was given: name is the torrent's folder
    std::vector<TorrentMetainfoFile> files;
    uint64_t totalLength = 0;
    int32_t pieceLength = 0;
    int32_t pieceCount = 0;   // ceil(totalLength / pieceLength)
    std::string pieceHashes;  // "pieces": 20 bytes per piece (the count is checked by Torrent)
};

// Reads the torrent file at path (UTF-8). On failure out is left in an unspecified but
// valid state.
int ReadTorrentMetainfo(const char* path, TorrentMetainfo& out);
// The same from a file the caller opened (read from its start, not closed here): a game
// folder's torrent is opened below the held folder, so no path is resolved for this reader.
// Anything but a plain file is an open failure.
int ReadTorrentMetainfoFrom(int fd, TorrentMetainfo& out);

// The same from bytes already in memory (0, 2 or 4).
int ParseTorrentMetainfo(std::string_view bytes, TorrentMetainfo& out);

// True for a name that is one safe file-name component: not empty, ".", "..", no "/",
// "\\" or zero byte, no drive prefix such as "C:".
bool IsSafePathComponent(std::string_view component);

}  // namespace qv
