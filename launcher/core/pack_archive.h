// "ZLPK" pack archives: the launcher's message tables and skins, many files stored
// uncompressed under relative paths in one archive file next to the launcher.
//
// Layout (little-endian): "ZLPK", u32 entry count N, u32 unused, then N entries of 532
// bytes (a UTF-16LE name of at most 260 units with its NUL, u32 offset, u32 size, u32
// unused), then the data. A name is the full relative path with '\' separators and begins
// with the archive's name ("Message\Jpn\Message.xml" lies in "Message.pak").
//
// PackArchive reads one archive; everything it was told by the file is checked before it is
// believed: the table must fit the file before it is allocated, every entry's range must lie
// inside the file (64-bit sums), every name must end within its 260 units and be valid
// UTF-16. PackLibrary is the set of archives of one folder with the reference-counted open
// files the skin and message loaders use. Both are used on the user-interface thread only.
// PackWriter builds archives for tests and tools (the program itself only reads).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

constexpr std::size_t kPackHeaderSize = 12;
constexpr std::size_t kPackEntrySize = 532;
constexpr std::size_t kPackNameUnits = 260;

enum class PackError : int {
    Ok = 0,
    OpenFailed = 1,     // the archive file cannot be opened or read
    BadHeader = 2,      // shorter than the header, or not "ZLPK"
    TableTooLarge = 3,  // 12 + N x 532 is more than the file holds
    BadName = 4,        // a name without its NUL within 260 units, or not valid UTF-16
    EntryPastEnd = 5,   // an entry's offset + size lies beyond the end of the file
};
const char* PackErrorText(PackError error);

struct PackEntry {
    std::string name;  // UTF-8, '\' separators, as stored
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

class PackArchive {
public:
    PackArchive() = default;
    ~PackArchive();
    PackArchive(const PackArchive&) = delete;
    PackArchive& operator=(const PackArchive&) = delete;

    // Opens and checks the archive; it stays open for Read.
    PackError Open(const std::string& filePath);
    bool IsOpen() const { return m_fd >= 0; }
    const std::vector<PackEntry>& Entries() const { return m_entries; }
    // The first entry, in table order, whose name equals path without regard to the case of
    // A to Z; null when none or when the archive is not open.
    const PackEntry* FindEntry(std::string_view path) const;
    // The entry's whole data; false when the read comes up short (a file that shrank since
    // it was opened) or fails.
    bool Read(const PackEntry& entry, std::string& data) const;

private:
    int m_fd = -1;
    std::vector<PackEntry> m_entries;
};

// One open file of an archive, shared by reference count (0 when the object is released).
struct PackFile {
    std::string path;  // as requested
    const PackArchive* archive = nullptr;
    const PackEntry* entry = nullptr;
    int references = 0;
    std::uint32_t Size() const { return entry ? entry->size : 0; }
};

class PackLibrary {
public:
    // folder: where the archives lie (the launcher's folder); empty means the current folder.
    explicit PackLibrary(std::string folder = {}) : m_folder(std::move(folder)) {}

    // A new reference to the file of the path ("Archive\rest"), or null: no '\', the archive
    // is missing or damaged (an archive that failed once is not tried again), or the archive
    // has no such entry. The same path (case of A to Z ignored) gives the same object.
    PackFile* OpenFile(std::string_view path);
    // Drops one reference; the last one forgets the file (its archive stays open).
    void Release(PackFile* file);
    // The file's whole data; false when the file is not one of ours or the read failed.
    bool ReadFile(const PackFile* file, std::string& data) const;
    // Why the archive of that name failed to open (Ok when it opened or was never asked for).
    PackError ArchiveError(std::string_view archiveName) const;
    std::size_t OpenFileCount() const { return m_files.size(); }
    // How often an archive file was opened on disk (tests: a failed archive is not retried).
    int DiskOpens() const { return m_diskOpens; }

private:
    struct Archive {
        std::string name;
        PackArchive pack;
        PackError error = PackError::Ok;
    };
    std::string m_folder;
    std::list<Archive> m_archives;
    std::list<std::unique_ptr<PackFile>> m_files;
    int m_diskOpens = 0;
};

// ReadPackFile of the loaders: the whole file of the path into data. On failure the error
// record holds launcher category 3, code 23 with detail "OF" (cannot be opened, extra: the
// path), "NB" (no buffer) or "RD" (the data could not be read in full, extra: the path).
bool ReadPackFile(PackLibrary& library, std::string_view path, std::string& data);

// Builds an archive in memory. Names use '\' separators and must fit 259 UTF-16 units.
class PackWriter {
public:
    bool Add(std::string name, std::string data);
    std::string Build() const;
    bool WriteTo(const std::string& filePath) const;

private:
    std::vector<std::pair<std::string, std::string>> m_files;
};

}  // namespace qv
