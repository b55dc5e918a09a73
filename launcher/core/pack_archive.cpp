/*
 * Opens ZLPK archives, hands out their files by path, and builds new archives in memory. A read
 * goes from ReadPackFile to OpenFile, which finds or opens the archive and looks up the entry,
 * then through ReadFile to pread, and ends with Release. Open sets the descriptor only after the
 * whole entry table has passed its checks, so an open archive has a checked table. Open files
 * point straight into the library's archives and their entry tables; this holds because the
 * library opens each archive at most once and never removes it.
 */
#include "launcher/core/pack_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/core/error_record.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv {
namespace {

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. The bytes 14 02 00 00 give 0x214, which is 532, on a host of either byte order.
std::uint32_t ReadU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // pread takes the offset as an argument and leaves the descriptor's own position alone, so
        // reads of different entries do not disturb each other.
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the end of the file. Without this stop the loop would never end, since size
        // would no longer shrink.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The archive's file name as the folder spells it ("Message.pak" for "message.pak"), so
// requests find their archive in any letter case; the name itself when none matches.
std::string FindNoCase(const std::string& folder, const std::string& name) {
    // path-text: the launcher's own folder, where its pack archives are; no game folder
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be listed may still let a known name be opened, so the name goes on as
    // it was asked for.
    if (dir == nullptr) return name;
    std::string found = name;
    while (const dirent* e = ::readdir(dir)) {
        // The exact spelling wins and ends the search. A match in another case is only remembered,
        // because the exact one may still follow; among several such matches the last one listed
        // is taken.
        if (std::strcmp(e->d_name, name.c_str()) == 0) {
            found = name;
            break;
        }
        if (EqualsNoCaseAscii(e->d_name, name)) found = e->d_name;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

const char* PackErrorText(PackError error) {
    switch (error) {
        case PackError::Ok: return "ok";
        case PackError::OpenFailed: return "archive cannot be opened";
        case PackError::BadHeader: return "not a ZLPK archive";
        case PackError::TableTooLarge: return "entry table larger than the file";
        case PackError::BadName: return "entry name without its end or not valid UTF-16";
        case PackError::EntryPastEnd: return "entry data beyond the end of the file";
    }
    return "unknown";
}

PackArchive::~PackArchive() {
    if (m_fd >= 0) ::close(m_fd);
}

PackError PackArchive::Open(const std::string& filePath) {
    // An archive object can be opened again. The old descriptor and table go first, so a failed
    // open leaves it closed and empty, and entry pointers handed out earlier are no longer valid.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_entries.clear();
    // path-text: a pack archive of the launcher's own folder; no game folder
    const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PackError::OpenFailed;
    struct stat st {};
    // The open descriptor is examined, not the path, so the size belongs to the very file that is
    // read below. A directory can be opened read-only too and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return PackError::OpenFailed;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    // m_fd is still -1 during the checks, so the destructor would not close this descriptor; each
    // failure has to do it here. Entries already taken over are dropped as well.
    auto fail = [&](PackError e) {
        ::close(fd);
        m_entries.clear();
        return e;
    };
    unsigned char header[kPackHeaderSize];
    if (fileSize < kPackHeaderSize || !ReadAt(fd, header, sizeof header, 0)) return fail(PackError::BadHeader);
    if (std::string_view(reinterpret_cast<const char*>(header), 4) != "ZLPK") return fail(PackError::BadHeader);
    // Held in 64 bits so that count * 532 cannot wrap: even the largest 32-bit count gives only
    // about 2.3 x 10^12. Two entries need 12 + 1064 = 1076 bytes.
    const std::uint64_t count = ReadU32(header + 4);
    // The table must be there before anything is allocated for it.
    if (kPackHeaderSize + count * kPackEntrySize > fileSize) return fail(PackError::TableTooLarge);
    std::string table(static_cast<std::size_t>(count * kPackEntrySize), '\0');
    // An archive with no entries is valid: there is no table to read, and it opens with an empty
    // list.
    if (!table.empty() && !ReadAt(fd, table.data(), table.size(), kPackHeaderSize)) {
        return fail(PackError::TableTooLarge);
    }
    m_entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto* raw = reinterpret_cast<const unsigned char*>(table.data()) + i * kPackEntrySize;
        std::u16string name;
        bool terminated = false;
        for (std::size_t u = 0; u < kPackNameUnits; ++u) {
            const char16_t unit = static_cast<char16_t>(raw[2 * u] | raw[2 * u + 1] << 8);
            if (unit == 0) {
                terminated = true;
                break;
            }
            name.push_back(unit);
        }
        PackEntry entry;
        if (!terminated || !Utf16ToUtf8(name, entry.name)) return fail(PackError::BadName);
        // The name fills 260 x 2 = 520 bytes, so the offset follows at 520 and the size at 524.
        // The last four bytes of the entry are not read.
        entry.offset = ReadU32(raw + 520);
        entry.size = ReadU32(raw + 524);
        // In 32 bits an offset of 0xFFFFFFF0 with a size of 0x20 would wrap to 0x10 and pass. Data
        // that ends exactly at the end of the file is accepted.
        if (static_cast<std::uint64_t>(entry.offset) + entry.size > fileSize) return fail(PackError::EntryPastEnd);
        m_entries.push_back(std::move(entry));
    }
    m_fd = fd;
    return PackError::Ok;
}

// The pointer leads into m_entries and holds until the archive is opened again or destroyed.
const PackEntry* PackArchive::FindEntry(std::string_view path) const {
    if (m_fd < 0) return nullptr;
    for (const auto& entry : m_entries) {
        if (EqualsNoCaseAscii(entry.name, path)) return &entry;
    }
    return nullptr;
}

bool PackArchive::Read(const PackEntry& entry, std::string& data) const {
    if (m_fd < 0) return false;
    data.assign(entry.size, '\0');
    // An empty entry counts as read, with data left empty; only a failed read gives false.
    if (entry.size == 0) return true;
    if (!ReadAt(m_fd, data.data(), data.size(), entry.offset)) {
        data.clear();
        return false;
    }
    return true;
}

PackFile* PackLibrary::OpenFile(std::string_view path) {
    for (auto& file : m_files) {
        if (EqualsNoCaseAscii(file->path, path)) {
            // Every successful OpenFile, shared or new, needs its own Release.
            ++file->references;
            return file.get();
        }
    }
    const std::size_t cut = path.find('\\');
    // The part before the first backslash names the archive: "Message\Jpn\Message.xml" is cut at 7
    // and gives "Message". A path that starts with a backslash has no archive name.
    if (cut == std::string_view::npos || cut == 0) return nullptr;
    const std::string_view archiveName = path.substr(0, cut);
    Archive* archive = nullptr;
    for (auto& a : m_archives) {
        if (EqualsNoCaseAscii(a.name, archiveName)) archive = &a;
    }
    if (archive == nullptr) {
        // The record is added before the open is tried, so a failure stays on it and later
        // requests stop at the error check. A std::list keeps its elements in place as it grows,
        // which the archive pointers in open files rely on.
        archive = &m_archives.emplace_back();
        archive->name.assign(archiveName);
        // The archive name comes from our own callers, yet it still must stay a file name here.
        std::string file;
        const std::string base = m_folder.empty() ? std::string(".") : m_folder;
        if (!SafeJoin(base, FindNoCase(base, archive->name + ".pak"), file)) {
            archive->error = PackError::OpenFailed;
        } else {
            ++m_diskOpens;
            archive->error = archive->pack.Open(file);
        }
    }
    if (archive->error != PackError::Ok) return nullptr;
    // The whole path is looked up, archive name included, because stored entry names begin with
    // it.
    const PackEntry* entry = archive->pack.FindEntry(path);
    if (entry == nullptr) return nullptr;
    auto file = std::make_unique<PackFile>();
    file->path.assign(path);
    file->archive = &archive->pack;
    file->entry = entry;
    file->references = 1;
    m_files.push_back(std::move(file));
    return m_files.back().get();
}

// The pointer is compared with the list before it is used, so null changes nothing. Once the count
// goes from 1 to 0 the object is deleted and the caller's pointer is dead.
void PackLibrary::Release(PackFile* file) {
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        if (it->get() != file) continue;
        if (--file->references <= 0) m_files.erase(it);
        return;
    }
}

bool PackLibrary::ReadFile(const PackFile* file, std::string& data) const {
    for (const auto& f : m_files) {
        if (f.get() == file && f->entry != nullptr) return f->archive->Read(*f->entry, data);
    }
    return false;
}

PackError PackLibrary::ArchiveError(std::string_view archiveName) const {
    for (const auto& a : m_archives) {
        if (EqualsNoCaseAscii(a.name, archiveName)) return a.error;
    }
    return PackError::Ok;
}

bool ReadPackFile(PackLibrary& library, std::string_view path, std::string& data) {
    data.clear();
    if (path.empty()) return false;
    PackFile* file = library.OpenFile(path);
    // "OF" covers every reason for null: no backslash, a failed archive or a missing entry.
    // ArchiveError can tell whether the archive was the cause.
    if (file == nullptr) {
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherPackReadFailed, "OF", path);
        return false;
    }
    const bool ok = library.ReadFile(file, data);
    // Released before the result is looked at, so a failed read does not leave a reference behind.
    library.Release(file);
    if (!ok) {
        // The entry was checked against the file at open; a short read means the file changed
        // under us, and half a message table must not be parsed as if it were whole.
        data.clear();
        ErrorRecord::Instance().Set(kErrorLauncher, kLauncherPackReadFailed, "RD", path);
        return false;
    }
    return true;
}

bool PackWriter::Add(std::string name, std::string data) {
    std::u16string units;
    // A name of 259 units passes and one of 260 does not, which leaves room for the closing NUL
    // that Open insists on.
    if (name.empty() || !Utf8ToUtf16(name, units) || units.size() >= kPackNameUnits) return false;
    if (data.size() > UINT32_MAX) return false;
    m_files.emplace_back(std::move(name), std::move(data));
    return true;
}

std::string PackWriter::Build() const {
    std::string out = "ZLPK";
    PutU32(out, static_cast<std::uint32_t>(m_files.size()));
    PutU32(out, 0);
    // Data starts right after the table. With two files of 5 and 7 bytes the first offset is 12 +
    // 1064 = 1076 and the second 1081.
    std::uint64_t offset = kPackHeaderSize + m_files.size() * kPackEntrySize;
    for (const auto& [name, data] : m_files) {
        std::u16string units;
        Utf8ToUtf16(name, units);
        // Filled with zeros up front, so the units after the name are already its NUL and padding.
        std::string rawName(kPackNameUnits * 2, '\0');
        for (std::size_t i = 0; i < units.size(); ++i) {
            rawName[2 * i] = static_cast<char>(units[i] & 0xFF);
            rawName[2 * i + 1] = static_cast<char>(units[i] >> 8);
        }
        out += rawName;
        PutU32(out, static_cast<std::uint32_t>(offset));
        PutU32(out, static_cast<std::uint32_t>(data.size()));
        PutU32(out, 0);
        offset += data.size();
    }
    // The data must follow in the same order as the table loop, since the offsets were summed in
    // that order.
    for (const auto& [name, data] : m_files) out += data;
    return out;
}

// path-text: the archive a build tool makes; no game folder
bool PackWriter::WriteTo(const std::string& filePath) const { return AtomicWriteFile(filePath, Build()); }

}  // namespace qv
