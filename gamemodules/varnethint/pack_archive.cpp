#include "gamemodules/varnethint/pack_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <crypto++/des.h>

#include "gamemodules/interface/game_file_reading.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::varnethint {

namespace {

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

struct FileCloser {
    void operator()(FILE* f) const { if (f) std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// An existing pack file below folder, reached as the writes reach it, and only a plain file:
// a pipe or a device at its name is refused at once, never waited on. Read by the one
// reader's open (OpenPlainFileIn).
File OpenExisting(const qv::Folder& folder, const std::string& relative, int flags, const char* mode) {
    const int fd = flags == O_RDONLY ? qv::OpenPlainFileIn(folder, relative).fd
                                     : qv::KeepIfPlain(qv::OpenFileIn(folder, relative, flags | O_NONBLOCK | O_NOCTTY));
    FILE* f = fd < 0 ? nullptr : ::fdopen(fd, mode);
    if (f == nullptr && fd >= 0) ::close(fd);
    return File(f);
}

bool WriteAll(FILE* f, const void* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }

// The existing pack relative below folder, for a merge: made writable first, and only a
// plain file (OpenExisting).
File OpenPackForMerge(const qv::Folder& folder, const std::string& relative) {
    qv::MakeWritableIn(folder, relative);
    return OpenExisting(folder, relative, O_RDWR, "r+b");
}

// A new temporary pack at relative below folder, private until it takes the pack's place:
// whatever was at its name (a leftover, a pipe, a socket, a folder, anyone's link) goes
// first, through the held folder (MakeStagedFile), and is never opened or written through.
File MakeTemporaryPack(const qv::Folder& folder, const std::string& relative) {
    return File(gamemodule::MakeStagedFile(folder, relative));
}

// The most bytes a source may have (read below the held game folder, a link refused): the
// archive's offsets and sizes are 32-bit.
constexpr std::uint64_t kMaxSourceBytes = 256u * 1024u * 1024u;

void EncodeRecords(const std::vector<PackIndexRecord>& table, std::string& out) {
    out.resize(table.size() * sizeof(PackIndexRecord));
    for (size_t i = 0; i < table.size(); ++i) {
        uint8_t* p = reinterpret_cast<uint8_t*>(out.data()) + i * 28;
        const uint32_t offset = table[i].m_offset, size = table[i].m_size;
        for (int b = 0; b < 4; ++b) {
            p[b] = static_cast<uint8_t>(offset >> (8 * b));
            p[24 + b] = static_cast<uint8_t>(size >> (8 * b));
        }
        std::memcpy(p + 4, table[i].m_name, 20);
    }
}

void DecodeRecords(const uint8_t* p, size_t count, std::vector<PackIndexRecord>& table) {
    table.resize(count);
    for (size_t i = 0; i < count; ++i, p += 28) {
        PackIndexRecord& r = table[i];
        r.m_offset = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        std::memcpy(r.m_name, p + 4, 20);
        r.m_name[19] = '\0';
        r.m_size = static_cast<uint32_t>(p[24]) | (static_cast<uint32_t>(p[25]) << 8) |
                   (static_cast<uint32_t>(p[26]) << 16) | (static_cast<uint32_t>(p[27]) << 24);
    }
}

// The receiver's own files: a compressed download (".gz") and a decompression in progress
// (".part"). One left by a run that ended abruptly must never be packed.
bool IsReceiverWorkFile(const std::string& name) {
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
    };
    return endsWith(".gz") || endsWith(".part");
}

// The index record of a file stored at `offset`; the pack name fits the record's field
// (the caller's sources are checked for it).
PackIndexRecord IndexRecord(const std::string& packName, long offset, size_t size) {
    PackIndexRecord record;
    record.m_offset = static_cast<uint32_t>(offset);
    std::memcpy(record.m_name, packName.c_str(), packName.size() + 1);
    record.m_size = static_cast<uint32_t>(size);
    return record;
}

void SortTable(std::vector<PackIndexRecord>& table) {
    std::stable_sort(table.begin(), table.end(), [](const PackIndexRecord& a, const PackIndexRecord& b) {
        return ComparePackNames(a.m_name, b.m_name) < 0;
    });
}

}  // namespace

int ComparePackNames(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const unsigned char x = Fold(static_cast<unsigned char>(*a));
        const unsigned char y = Fold(static_cast<unsigned char>(*b));
        if (x != y) {
            return x < y ? -1 : 1;
        }
        if (x == 0) {
            return 0;
        }
    }
}

int PackBucket(const std::string& name) {
    unsigned sum = 0;
    for (const char c : name) {
        sum += static_cast<unsigned char>(c);
    }
    return static_cast<int>(sum % 16);
}

void PackCipher::SetKey(const std::string& keyText) {
    m_key.fill(0);
    for (size_t i = 0; i < keyText.size() && i < 40; ++i) {
        m_key[i % 8] ^= static_cast<uint8_t>(keyText[i]);
    }
    m_hasKey = !keyText.empty();
}

void PackCipher::Encrypt(uint8_t* data, size_t n) const {
    CryptoPP::DES::Encryption des(m_key.data(), m_key.size());
    for (size_t i = 0; i + 8 <= n; i += 8) {
        des.ProcessBlock(data + i);
    }
}

void PackCipher::Decrypt(uint8_t* data, size_t n) const {
    CryptoPP::DES::Decryption des(m_key.data(), m_key.size());
    for (size_t i = 0; i + 8 <= n; i += 8) {
        des.ProcessBlock(data + i);
    }
}

std::optional<std::vector<PackWriter::Source>> PackWriter::ListSources(const std::string& folder) {
    std::vector<Source> sources;
    m_failedFile.clear();
    m_failedErr = 0;
    m_waitsForKey = false;
    // Listed from the held game folder: a group folder the player replaced by a link fails
    // the step with its cause instead of being packed through the link (its sources would
    // never be removed and would be packed again on every run).
    const qv::Folder group = qv::Folder::OpenBelow(m_folder, folder);
    if (!group.Valid()) {
        if (errno == ENOENT) {
            return sources;
        }
        FailedAt(folder, errno);
        Fail("Cannot read " + folder + ": " + std::strerror(m_failedErr));
        return std::nullopt;
    }
    const int fd = ::dup(group.Fd());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        FailedAt(folder, err);
        Fail("Cannot read " + folder + ": " + std::strerror(err));
        return std::nullopt;
    }
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat st{};
        if (name == "." || name == ".." || !qv::StatIn(group, name, st) || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (IsReceiverWorkFile(name)) {
            continue;  // a received file not yet (or never) decompressed is no resource
        }
        std::string packName;
        if (!Utf8ToCp949(name, packName) || packName.size() >= 20) {
            Fail("File name does not fit the archive, kept as it is: " + folder + "/" + name);
            continue;
        }
        sources.push_back({name, packName});
    }
    ::closedir(dir);
    return sources;
}

std::optional<std::string> PackWriter::StoredData(const std::string& relative, bool encrypted,
                                                   PackWriterKind writer) const {
    std::string data;
    const int fd = gamemodule::OpenGameFile(m_folder, relative);
    const bool read = fd >= 0 && gamemodule::ReadOpenGameFile(fd, data, kMaxSourceBytes);
    if (fd >= 0) ::close(fd);
    if (!read || data.empty()) {
        return std::nullopt;
    }
    if (!encrypted) {
        return data;
    }
    if (data.size() > 4 && std::memcmp(data.data(), kPackMarker, 4) == 0) {
        return data.substr(4);  // delivered already in the archive's form
    }
    if (writer == PackWriterKind::Base) {
        return std::nullopt;
    }
    m_cipher.Encrypt(reinterpret_cast<uint8_t*>(data.data()), data.size());
    return data;
}

bool PackWriter::PackFolder(const std::string& base, const std::string& folder, bool encrypted,
                            PackWriterKind writer) {
    const auto sources = ListSources(folder);
    return sources && Pack(base, folder, *sources, encrypted, writer);
}

bool PackWriter::PackFolderByBucket(const std::string& folder) {
    auto sources = ListSources(folder);
    if (!sources) {
        return false;
    }
    std::vector<Source> buckets[16];
    for (Source& s : *sources) {
        buckets[PackBucket(s.packName)].push_back(std::move(s));
    }
    for (int b = 0; b < 16; ++b) {
        if (buckets[b].empty()) {
            continue;
        }
        char base[16];
        std::snprintf(base, sizeof base, "%s%02d", "Sprite", b);
        if (!Pack(base, folder, buckets[b], false, PackWriterKind::Base)) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<PackIndexRecord>> PackWriter::ReadIndex(const std::string& base, bool encrypted,
                                                                  std::string* why) const {
    auto refuse = [&](const std::string& reason) -> std::optional<std::vector<PackIndexRecord>> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    std::string image;
    const int fd = gamemodule::OpenGameFile(m_folder, base + ".idx");
    const bool read = fd >= 0 && gamemodule::ReadOpenGameFile(fd, image, kMaxSourceBytes);
    if (fd >= 0) ::close(fd);
    if (!read || image.size() < 4) {
        return refuse("its index cannot be read");
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
    const uint32_t count = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (count > kMaxRecords) {
        return refuse("its index counts " + std::to_string(count) + " files, over " + std::to_string(kMaxRecords));
    }
    if (image.size() < 4 + static_cast<size_t>(count) * 28) {
        return refuse("its index is shorter than its count of " + std::to_string(count) + " files");
    }
    std::string records = image.substr(4, static_cast<size_t>(count) * 28);
    if (encrypted) {
        m_cipher.Decrypt(reinterpret_cast<uint8_t*>(records.data()), records.size());
    }
    std::vector<PackIndexRecord> table;
    DecodeRecords(reinterpret_cast<const uint8_t*>(records.data()), count, table);
    // A merge writes at the offsets the index gives and a compaction reads them: an index
    // that does not fit its pack (damaged, or planted) would have the pack written far past
    // its end or over another file's bytes.
    struct stat st{};
    if (!qv::StatIn(m_folder, base + ".pak", st) || !S_ISREG(st.st_mode)) {
        return count == 0 ? std::optional(std::move(table)) : refuse("the pack file is missing");
    }
    const std::uint64_t packBytes = static_cast<std::uint64_t>(st.st_size);
    auto shown = [](const char* cp949) {
        std::string utf8;
        return Cp949ToUtf8(cp949, utf8) ? "\"" + utf8 + "\"" : std::string("a file");
    };
    std::vector<const PackIndexRecord*> byOffset;
    byOffset.reserve(table.size());
    for (const PackIndexRecord& r : table) {
        if (std::uint64_t{r.m_offset} + r.m_size > packBytes) {
            return refuse("the index puts " + shown(r.m_name) + " at bytes " + std::to_string(r.m_offset) +
                          " to " + std::to_string(std::uint64_t{r.m_offset} + r.m_size) + ", past its " +
                          std::to_string(packBytes) + " bytes");
        }
        if (r.m_size > 0) byOffset.push_back(&r);
    }
    std::sort(byOffset.begin(), byOffset.end(),
              [](const PackIndexRecord* a, const PackIndexRecord* b) { return a->m_offset < b->m_offset; });
    for (size_t i = 1; i < byOffset.size(); ++i) {
        const PackIndexRecord& before = *byOffset[i - 1];
        if (std::uint64_t{before.m_offset} + before.m_size > byOffset[i]->m_offset) {
            return refuse("the index puts " + shown(before.m_name) + " and " + shown(byOffset[i]->m_name) +
                          " over the same bytes");
        }
    }
    return table;
}

PackWriter::PackState PackWriter::FailedAt(const std::string& relative, int err) {
    if (m_failedFile.empty()) {
        m_failedFile = relative;
        m_failedErr = err;
    }
    return PackState::Failed;
}

bool PackWriter::ClearForPlacing(const std::string& relative) const {
    struct stat st {};
    if (!qv::StatIn(m_folder, relative, st)) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && qv::IsHeldFileLink(m_folder, relative))) return true;
    if (!qv::ClearNameIn(m_folder, relative)) return false;
    Fail("Removed what stood at " + relative + ": it is made anew.");
    return true;
}

PackWriter::PackState PackWriter::ExistingPack(const std::string& base) {
    const std::string pak = base + ".pak";
    const std::string idx = base + ".idx";
    // What stands at a name where the archive keeps a file: a plain file, or the player's own
    // link to one, is the archive's; anything else (a pipe, a socket, a folder, another
    // user's link) is damage.
    const auto archives = [&](const std::string& name, const struct stat& st) {
        return S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && qv::IsHeldFileLink(m_folder, name));
    };
    std::vector<std::string> damaged;
    struct stat st {};
    if (!qv::StatIn(m_folder, idx, st)) {
        if (errno != ENOENT) return FailedAt(idx, errno);
        return PackState::Create;
    }
    if (!archives(idx, st)) damaged.push_back(idx);
    if (!qv::StatIn(m_folder, pak, st)) {
        if (errno != ENOENT) return FailedAt(pak, errno);
        // Nothing the index gives is there to be kept: the pack is made anew (and its index
        // with it).
        Fail("The pack " + pak + " is missing: it is made anew from the files at hand.");
    } else if (!archives(pak, st)) {
        damaged.push_back(pak);
    } else if (damaged.empty()) {
        // A plain file the player may not write (another user's, kept to himself) is no pack
        // of his to merge into either.
        File probe(OpenPackForMerge(m_folder, pak));
        if (probe) return PackState::Merge;
        if (errno != EACCES && errno != EPERM) return FailedAt(pak, errno);
        damaged.push_back(pak);
    }
    // What stands in the archive's place goes through the held folder (a folder moved aside
    // first), and the pack and its index are made anew from the files at hand: what the
    // damage replaced is gone already.
    for (const std::string& name : damaged) {
        if (!qv::ClearNameIn(m_folder, name)) {
            const int err = errno;
            Fail("The pack " + pak + " is damaged at " + name + " and cannot be made anew: " + std::strerror(err) +
                 ".");
            return FailedAt(name, err);
        }
        Fail("The pack " + pak + " was damaged at " + name + ": it is made anew from the files at hand.");
    }
    return PackState::Create;
}

bool PackWriter::Pack(const std::string& base, const std::string& folder, const std::vector<Source>& sources,
                      bool encrypted, PackWriterKind writer) {
    m_damagedPack.clear();
    m_damagedText.clear();
    if (sources.empty()) {
        return true;
    }
    if (encrypted && !m_cipher.HasKey()) {
        Fail("No pack key is set: " + base + " is not packed.");
        m_waitsForKey = true;
        return false;
    }
    std::vector<bool> packed(sources.size(), false);
    bool ok = false;
    struct stat index {};
    const bool indexed =
        qv::StatIn(m_folder, base + ".idx", index) && (!S_ISREG(index.st_mode) || index.st_size > 0);
    const PackState state = indexed ? ExistingPack(base) : PackState::Create;
    if (state == PackState::Failed) {
        return false;
    }
    if (state == PackState::Merge) {
        std::string why;
        auto old = ReadIndex(base, encrypted, &why);
        if (!old) {
            // Nothing is written: the pack stays as it is and the step's files for the next run.
            m_damagedPack = base + ".pak";
            m_damagedText = "The pack " + m_damagedPack + " is damaged: " + why + ".";
            Fail(m_damagedText);
            FailedAt(m_damagedPack, 0);
            return false;
        }
        ok = MergePack(base, folder, std::move(*old), sources, encrypted, writer, packed);
    } else {
        std::vector<PackIndexRecord> table;
        ok = CreatePack(base, folder, table, sources, encrypted, writer, packed);
    }
    if (ok) {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (packed[i]) {
                const std::string relative = folder + "/" + sources[i].diskName;
                qv::MakeWritableIn(m_folder, relative);
                qv::RemoveFileIn(m_folder, relative);
            }
        }
    }
    return ok;
}

bool PackWriter::CreatePack(const std::string& base, const std::string& folder,
                            std::vector<PackIndexRecord>& table, const std::vector<Source>& sources,
                            bool encrypted, PackWriterKind writer, std::vector<bool>& packed) {
    std::vector<size_t> order(sources.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return ComparePackNames(sources[a].packName.c_str(), sources[b].packName.c_str()) < 0;
    });
    // The new pack is written beside the old one and takes its place only with its index,
    // so a step that fails leaves the previous pack file as it was.
    const std::string packPath = base + ".pak";
    const std::string tempPath = base + ".$$$";
    File pack(MakeTemporaryPack(m_folder, tempPath));
    if (!pack) {
        FailedAt(tempPath, errno);
        Fail("Can't create pack file.");
        return false;
    }
    struct Discard {
        const qv::Folder& folder;
        const std::string& path;
        bool keep = false;
        ~Discard() { if (!keep) qv::RemoveFileIn(folder, path); }
    } discard{m_folder, tempPath};
    for (const size_t i : order) {
        const long offset = std::ftell(pack.get());
        if (offset < 0) {
            FailedAt(tempPath, errno);
            Fail("Seek error on pack file.");
            return false;
        }
        const std::string source = folder + "/" + sources[i].diskName;
        errno = 0;
        auto stored = StoredData(source, encrypted, writer);
        if (!stored) {
            FailedAt(source, errno != 0 ? errno : ENODATA);  // read, but empty or unfit
            Fail("Error opening source file.");
            return false;
        }
        if (!WriteAll(pack.get(), stored->data(), stored->size())) {
            FailedAt(tempPath, errno);
            Fail("Error writing pack file.");
            return false;
        }
        table.push_back(IndexRecord(sources[i].packName, offset, stored->size()));
        packed[i] = true;
    }
    if (std::fclose(pack.release()) != 0) {
        FailedAt(tempPath, errno);
        Fail("Error writing pack file.");
        return false;
    }
    gamemodule::ModeForPlacing(m_folder, packPath, tempPath);
    qv::MakeWritableIn(m_folder, packPath);
    if (!ClearForPlacing(packPath) || !qv::RenameIn(m_folder, tempPath, m_folder, packPath)) {
        FailedAt(packPath, errno);
        Fail("Can't create pack file.");
        return false;
    }
    discard.keep = true;
    return WritePackIndex(base, table, encrypted);
}

bool PackWriter::MergePack(const std::string& base, const std::string& folder, std::vector<PackIndexRecord> old,
                           const std::vector<Source>& sources, bool encrypted, PackWriterKind writer,
                           std::vector<bool>& packed) {
    SortTable(old);  // the lookup is a binary search in name order
    const size_t oldCount = old.size();
    std::vector<PackIndexRecord> table = std::move(old);
    const std::string packPath = base + ".pak";
    File pack(OpenPackForMerge(m_folder, packPath));
    if (!pack) {
        FailedAt(packPath, errno);
        Fail("Can't load the previous pack file.");
        return false;
    }
    bool grew = false;
    for (size_t i = 0; i < sources.size(); ++i) {
        auto stored = StoredData(folder + "/" + sources[i].diskName, encrypted, writer);
        if (!stored) {
            continue;  // left out, and kept on disk for a later run
        }
        const char* name = sources[i].packName.c_str();
        auto end = table.begin() + static_cast<long>(oldCount);
        auto it = std::lower_bound(table.begin(), end, name, [](const PackIndexRecord& r, const char* n) {
            return ComparePackNames(r.m_name, n) < 0;
        });
        const bool found = it != end && ComparePackNames(it->m_name, name) == 0;
        long offset = 0;
        if (found && it->m_size >= stored->size()) {
            offset = it->m_offset;
            if (std::fseek(pack.get(), offset, SEEK_SET) != 0) {
                FailedAt(packPath, errno);
                Fail("Seek error on pack file.");
                return false;
            }
        } else {
            if (std::fseek(pack.get(), 0, SEEK_END) != 0 || (offset = std::ftell(pack.get())) < 0) {
                FailedAt(packPath, errno);
                Fail("Seek error on pack file.");
                return false;
            }
            grew = grew || found;
        }
        if (!WriteAll(pack.get(), stored->data(), stored->size())) {
            FailedAt(packPath, errno);
            Fail("Error writing pack file.");
            return false;
        }
        if (found) {
            it->m_offset = static_cast<uint32_t>(offset);
            it->m_size = static_cast<uint32_t>(stored->size());
        } else {
            table.push_back(IndexRecord(sources[i].packName, offset, stored->size()));
        }
        packed[i] = true;
    }
    if (std::fclose(pack.release()) != 0) {
        FailedAt(packPath, errno);
        Fail("Error writing pack file.");
        return false;
    }
    SortTable(table);
    if (encrypted && grew) {
        std::vector<PackIndexRecord> compacted = table;
        if (CompactPack(base, compacted)) {
            return WritePackIndex(base, compacted, encrypted);
        }
    }
    return WritePackIndex(base, table, encrypted);
}

bool PackWriter::WritePackIndex(const std::string& base, std::vector<PackIndexRecord> table, bool encrypted) {
    std::string image(4, '\0');
    const uint32_t count = static_cast<uint32_t>(table.size());
    for (int b = 0; b < 4; ++b) {
        image[b] = static_cast<char>(count >> (8 * b));
    }
    std::string records;
    EncodeRecords(table, records);
    if (encrypted) {
        m_cipher.Encrypt(reinterpret_cast<uint8_t*>(records.data()), records.size());
    }
    image += records;
    qv::MakeWritableIn(m_folder, base + ".idx");
    if (!ClearForPlacing(base + ".idx") || !qv::AtomicWriteFileIn(m_folder, base + ".idx", image)) {
        FailedAt(base + ".idx", errno);
        Fail("Can't create index file.");
        return false;
    }
    return true;
}

bool PackWriter::CompactPack(const std::string& base, std::vector<PackIndexRecord>& table) {
    const std::string packPath = base + ".pak";
    const std::string tempPath = base + ".$$$";
    File pack(OpenExisting(m_folder, packPath, O_RDONLY, "rb"));
    if (!pack) {
        Fail("Can't open pack file.");
        return false;
    }
    File temp(MakeTemporaryPack(m_folder, tempPath));
    if (!temp) {
        Fail("Can't create temporary file.");
        return false;
    }
    struct Discard {  // the temporary pack goes unless it took the pack's place
        const qv::Folder& folder;
        const std::string& path;
        bool keep = false;
        ~Discard() { if (!keep) qv::RemoveFileIn(folder, path); }
    } discard{m_folder, tempPath};
    uint32_t written = 0;
    std::string buffer;
    bool ok = true;
    for (PackIndexRecord& record : table) {
        buffer.resize(record.m_size);
        if (std::fseek(pack.get(), record.m_offset, SEEK_SET) != 0) {
            Fail("Seek error on pack file.");
            ok = false;
            break;
        }
        if (std::fread(buffer.data(), 1, buffer.size(), pack.get()) != buffer.size()) {
            Fail("Can't read from the pack file.");
            ok = false;
            break;
        }
        if (!WriteAll(temp.get(), buffer.data(), buffer.size())) {
            Fail("Can't write to the temporary file.");
            ok = false;
            break;
        }
        record.m_offset = written;
        written += record.m_size;
    }
    pack.reset();
    ok = std::fclose(temp.release()) == 0 && ok;
    if (ok) gamemodule::ModeForPlacing(m_folder, packPath, tempPath);
    if (ok && !qv::RenameIn(m_folder, tempPath, m_folder, packPath)) {
        Fail("Can't replace the pack file.");
        ok = false;
    }
    discard.keep = ok;
    return ok;
}

}  // namespace qv::varnethint
