/*
 * Loads a torrent file whole, decodes its bencode tree and copies the checked fields into a
 * TorrentMetainfo. The path reader opens a descriptor and passes it to the descriptor reader,
 * which fills a buffer and hands the bytes to the parser. The parser works through the tree in a
 * fixed order: the file list comes before the piece fields because the piece count is derived from
 * the total length that the list yields. The first failed check ends the run with its result code,
 * so out may then be half filled and is only usable after kOk.
 */
#include "p2p/metainfo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "p2p/bencode.h"
#include "p2p/engine_result.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

using namespace engine_result;

constexpr int kNullPath = kBadArgument;

// Checks every "/"-separated component of a path built from the file.
bool IsSafeRelativePath(std::string_view path) {
    // An empty part fails too, so "", "/a", "a//b" and "a/" are all refused: each yields a
    // zero-length component.
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = path.find('/', begin);
        std::string_view part =
            path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!IsSafePathComponent(part)) {
            return false;
        }
        if (end == std::string_view::npos) {
            return true;
        }
        begin = end + 1;
    }
}

// Whether path may join the paths already listed: no path twice, and none that must be a
// file and a folder at once ("a" and "a/b"). Two such entries would share one file on disk,
// and a download would report done with a file missing.
bool AddDistinctPath(const std::string& path, std::set<std::string>& files,
                     std::set<std::string>& folders) {
    // With "a/b" listed, files holds "a/b" and folders holds "a". A new "a" is refused here
    // because it is a folder; a new "a/b/c" is refused in the loop below because its prefix "a/b"
    // is a file.
    if (files.count(path) != 0 || folders.count(path) != 0) {
        return false;
    }
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (files.count(folder) != 0) {
            return false;
        }
        // Prefixes are added before the whole path is accepted, so after a false return the sets
        // may hold folders of a refused path. The caller gives up the whole torrent then.
        folders.insert(std::move(folder));
    }
    files.insert(path);
    return true;
}

// Appends the entries of a multi-file torrent to out.files in list order and sums their sizes. The
// order matters, since each offset is the running total before that entry.
int ReadFiles(const BencodeList& list, TorrentMetainfo& out) {
    if (list.m_count <= 0) {
        return kMalformed;
    }
    std::set<std::string> files;
    std::set<std::string> folders;
    uint64_t offset = 0;
    for (const BencodeElement* e = list.m_first; e != nullptr; e = e->m_next) {
        if (e->m_kind != BencodeKind::Dictionary) {
            return kMalformed;
        }
        const auto& file = static_cast<const BencodeDictionary&>(*e);
        const BencodeInteger* length = file.FindInteger("length");
        // Zero-length files are refused, so no two entries share an offset.
        if (length == nullptr || length->m_value < 1) {
            return kMalformed;
        }
        const BencodeList* path = file.FindList("path");
        if (path == nullptr || path->m_count <= 0) {
            return kMalformed;
        }
        std::string joined;
        for (const BencodeElement* c = path->m_first; c != nullptr; c = c->m_next) {
            if (c->m_kind != BencodeKind::String) {
                return kMalformed;
            }
            std::string_view component = static_cast<const BencodeString*>(c)->View();
            if (component.empty()) {
                return kMalformed;
            }
            if (!joined.empty()) {
                joined.push_back('/');
            }
            joined.append(component);
            // The limit counts the terminating zero, so 1023 bytes is the longest joined path
            // accepted. Testing after each component stops a long list early.
            if (joined.size() >= kMaxTorrentPathBuffer) {
                return kMalformed;
            }
        }
        // Checking before the backslashes are replaced is enough: in UTF-8 that byte never occurs
        // inside a multi-byte character, so the replacement keeps the text valid.
        if (!IsValidUtf8(joined)) {
            return kNoMemory;
        }
        // Paths written on Windows use backslashes; they separate components here too, and
        // every component is checked after the conversion.
        std::replace(joined.begin(), joined.end(), '\\', '/');
        if (!IsSafeRelativePath(joined) || !AddDistinctPath(joined, files, folders)) {
            return kMalformed;
        }
        auto size = static_cast<uint64_t>(length->m_value);
        // Size is bounded first so that the subtraction cannot wrap below zero; the second test
        // then keeps offset + size within kMaxTorrentLength without computing an overflowing sum.
        if (size > kMaxTorrentLength || offset > kMaxTorrentLength - size) {
            return kMalformed;
        }
        out.files.push_back({std::move(joined), size, offset});
        offset += size;
    }
    out.totalLength = offset;
    return kOk;
}

}  // namespace

bool IsSafePathComponent(std::string_view c) {
    if (c.empty() || c == "." || c == "..") {
        return false;
    }
    // The explicit length 3 takes the zero byte into the searched set; built from the literal
    // alone, the view would end before it.
    if (c.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return false;
    }
    bool driveLetter = (c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z');
    // "C:" and "c:x" are refused, while "1:2" passes because a digit is no drive letter.
    return !(c.size() >= 2 && driveLetter && c[1] == ':');
}

int ParseTorrentMetainfo(std::string_view bytes, TorrentMetainfo& out) {
    // A reused object starts empty, so optional fields absent from this torrent don't keep values
    // from an earlier one.
    out = TorrentMetainfo{};
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxTorrentFileSize)) {
        return kMalformed;
    }
    BencodeElement* first = nullptr;
    // The size bound above is what makes the narrowing to int32_t lossless.
    int parsed = ParseBencode(bytes.data(), static_cast<int32_t>(bytes.size()), &first);
    BencodeTree tree(first);
    if (parsed != 0 || first == nullptr || first->m_kind != BencodeKind::Dictionary) {
        return kMalformed;
    }
    const auto& root = static_cast<const BencodeDictionary&>(*first);

    if (const BencodeString* announce = root.FindString("announce")) {
        if (!IsValidUtf8(announce->View())) {
            return kMalformed;
        }
        out.trackerAddress = std::string(announce->View());
    }
    if (const BencodeString* encoding = root.FindString("encoding")) {
        // The zero byte the parser appends is part of the comparison, so "UTF-8\0x" differs.
        if (encoding->View() != "UTF-8") {
            return kMalformed;
        }
    }
    const BencodeDictionary* info = root.FindDictionary("info");
    if (info == nullptr) {
        return kMalformed;
    }
    // The hash covers the info dictionary's bytes exactly as they stand in the input, found by its
    // recorded start and length. Re-encoding the parsed tree could change the hash, and with it
    // the torrent's identity.
    out.infoHash = Sha1Of(bytes.substr(static_cast<std::size_t>(info->m_start),
                                       static_cast<std::size_t>(info->m_length)));

    const BencodeString* name = info->FindString("name");
    if (name == nullptr || name->m_count <= 0) {
        return kMalformed;
    }
    if (!IsSafePathComponent(name->View())) {
        return kMalformed;
    }
    if (!IsValidUtf8(name->View())) {
        return kNoMemory;
    }
    out.name = std::string(name->View());

    // Looked up by key alone, so a "files" entry of the wrong type is an error instead of being
    // passed over in favour of the single-file form.
    if (const BencodeElement* files = info->Find("files")) {
        if (files->m_kind != BencodeKind::List) {
            return kMalformed;
        }
        int rc = ReadFiles(static_cast<const BencodeList&>(*files), out);
        if (rc != kOk) {
            return rc;
        }
        out.multiFile = true;
    } else {
        const BencodeInteger* length = info->FindInteger("length");
        if (length == nullptr || length->m_value < 1 ||
            static_cast<uint64_t>(length->m_value) > kMaxTorrentLength) {
            return kMalformed;
        }
        out.totalLength = static_cast<uint64_t>(length->m_value);
        // A single-file torrent becomes a list of one, its path being the name already checked as
        // one component, so users of files need no separate case.
        out.files.push_back({out.name, out.totalLength, 0});
    }

    const BencodeInteger* pieceLength = info->FindInteger("piece length");
    if (pieceLength == nullptr || pieceLength->m_value < 1 ||
        pieceLength->m_value > kMaxPieceLength) {
        return kMalformed;
    }
    out.pieceLength = static_cast<int32_t>(pieceLength->m_value);
    // Rounds up so that a short last piece counts: 100 bytes in pieces of 32 give (100 + 31) / 32
    // = 4. The earlier bounds on both values keep the sum far from overflow.
    uint64_t pieceCount = (out.totalLength + static_cast<uint64_t>(out.pieceLength) - 1) /
                          static_cast<uint64_t>(out.pieceLength);
    // Small pieces can still exceed the 32-bit count: 2^50 bytes in pieces of 2^18 would need 2^32
    // pieces.
    if (pieceCount > static_cast<uint64_t>(INT32_MAX)) {
        return kMalformed;
    }
    out.pieceCount = static_cast<int32_t>(pieceCount);

    const BencodeString* pieces = info->FindString("pieces");
    if (pieces == nullptr || pieces->m_count <= 0) {
        return kMalformed;
    }
    out.pieceHashes = std::string(pieces->View());

    if (const BencodeString* urlList = root.FindString("url-list")) {
        if (!IsValidUtf8(urlList->View())) {
            return kNoMemory;
        }
        out.webSeedAddress = std::string(urlList->View());
    }
    return kOk;
}

int ReadTorrentMetainfo(const char* path, TorrentMetainfo& out) {
    if (path == nullptr) {
        return kNullPath;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a pipe; the
    // descriptor reader then refuses it as not a regular file.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return kOpenFailed;
    }
    const int rc = ReadTorrentMetainfoFrom(fd, out);
    ::close(fd);
    return rc;
}

int ReadTorrentMetainfoFrom(int fd, TorrentMetainfo& out) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return kOpenFailed;
    }
    // The size is checked before the allocation, so a huge file costs no memory. A failure up to
    // the end of reading leaves out as the caller passed it.
    if (st.st_size <= 0 || st.st_size > kMaxTorrentFileSize) {
        return kMalformed;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        return kNoMemory;
    }
    std::size_t done = 0;
    while (done < size) {
        // Reading at explicit offsets starts at byte 0 wherever the descriptor stands and leaves
        // its position unmoved. A short read just continues from done.
        ssize_t got = ::pread(fd, buffer.get() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A file that shrank while we read it is as unreadable as one that failed.
            return kReadFailed;
        }
        done += static_cast<std::size_t>(got);
    }
    // The parser copies the texts it keeps into strings, so the buffer may be freed on return.
    return ParseTorrentMetainfo(std::string_view(buffer.get(), size), out);
}

}  // namespace qv
