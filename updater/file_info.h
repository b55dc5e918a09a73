// The file manifest: one record per file of a game version (path, size, SHA-1, content
// level and check flag) and the in-memory map of them with its attached file
// "FileInfoMap_<game id>.dat".
//
// The stored format is fixed because the update server writes the same files: UTF-16LE,
// a writer puts FF FE in front, one line "path:size:digest:value\r\n" per file, where
// value = level * 10 + flag. Paths live in memory as UTF-8; limits on them count UTF-16
// code units and the map orders its keys by UTF-16 code units, as the stored files do.
//
// A path of a manifest is outside input that later names files under the install folder,
// so a record refuses any path that could leave that folder or touch the updater's own
// state (see IsSafeManifestPath); a manifest line carrying one is a bad line.
//
// Ownership: the map owns its records; Find hands out pointers that stay valid until that
// entry is removed or the map is cleared. Every operation takes the map's lock; Items()
// does not and is for the worker that alone changes the map during a phase.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Folder;

// Whether a manifest path may name a file under the install folder: 1 to 260 UTF-16 code
// units of valid UTF-8; no control character and no ':' (the field separator, and a drive
// prefix); '/' and '\' both separate components, and no component may be empty (this also
// refuses an absolute path), "." or ".."; the first component is not the work area
// "$Patch$" nor its lock file "$Patch$.lock", and a path of one component is not a state
// file "VersionInfo_*.ini" or
// "FileInfoMap_*.dat" (names compared with A to Z folded, as the file system of the
// players does).
bool IsSafeManifestPath(std::string_view path);

// The manifest path as a '/'-separated path relative to the install folder.
std::string ManifestPathToRelative(std::string_view path);

// The map key of a path: its UTF-16 form with A to Z lowered and nothing else changed.
// False when the path is not valid UTF-8 or longer than FileInfo::kMaxPathUnits.
bool MakeFileInfoKey(std::string_view path, std::u16string& key);

struct FileInfo {
    static constexpr std::size_t kMaxPathUnits = 260;  // UTF-16 code units
    static constexpr std::size_t kSha1Units = 40;

    std::string m_filePath;  // UTF-8, as the server wrote it (case kept)
    std::string m_sha1Text;  // 40 characters, compared without regard to ASCII case
    std::uint64_t m_fileSize = 0;
    std::uint32_t m_flag = 0;  // 0: a quick check looks at existence and size only
    std::int32_t m_level = 0;  // content level, 0 for the base content

    // Each setter leaves the record unchanged when it refuses.
    // A path that IsSafeManifestPath accepts.
    bool SetFilePath(std::string_view path);
    // Exactly 40 UTF-16 code units of valid UTF-8 without ':' or a control character (so the
    // line can be written back); the characters are not tested further.
    bool SetSha1Text(std::string_view sha1);
    // The size field as stored: a decimal with optional sign after optional blanks, read up
    // to the first non-digit. 0 is refused (no manifest lists empty files). -2^31..-1 are
    // sizes of 2 GiB to 4 GiB written as signed 32-bit values and read back to the same 32
    // bits; anything below, and values beyond 63 bits, are refused.
    bool SetFileSizeText(std::string_view text);
    // The level-and-flag field, read like the size: flag = value % 10, level = value / 10.
    // A negative value is refused; a value beyond 32 bits is taken as 2^31 - 1.
    bool SetValueText(std::string_view text);
    // level * 10 + flag, the value written to the file.
    std::int64_t Value() const { return std::int64_t{m_level} * 10 + m_flag; }
};

// The line a writer stores for the record, UTF-16 without terminator: sizes below 4 GiB as
// a signed 32-bit decimal (the stored format), larger ones as their unsigned decimal.
// False when the record's texts are not valid UTF-8.
bool FormatFileInfoLine(const FileInfo& info, std::u16string& line);

class FileInfoMap {
public:
    // Result codes of the container.
    enum : int {
        kOk = 0,
        kNoPath = 300,       // no path given
        kOpenFailed = 301,   // the file cannot be opened or created
        kWriteFailed = 302,  // no open file, or the write of a line failed
        kReadFailed = 303,   // the file is empty or cannot be read
        kNotFound = 304,     // the path is not in the map
        kBadLine = 305,      // at least one line is bad
        kNoMemory = 306,     // no memory (or a file too large to hold)
        kAlreadyOpen = 307,  // a file is already open
        kNotOpen = 308,      // no open file
    };
    // Insert's result when an entry of the same key was overwritten.
    static constexpr int kReplaced = 1;

    // One text line holds a 260-unit path and its three fields with room to spare; a longer
    // line is one bad line.
    static constexpr std::size_t kMaxLineUnits = 1024;
    // The reader holds the whole file; a manifest beyond this is refused with kNoMemory.
    static constexpr std::uint64_t kMaxFileBytes = 256u * 1024u * 1024u;

    using Entries = std::map<std::u16string, std::unique_ptr<FileInfo>>;

    FileInfoMap();
    ~FileInfoMap();
    FileInfoMap(const FileInfoMap&) = delete;
    FileInfoMap& operator=(const FileInfoMap&) = delete;

    // Opens the file for reading and writing, creating it when missing (an owner-read-only
    // file is made writable first), and empties the map. 0, kNoPath, kOpenFailed or
    // kAlreadyOpen. With folder, path lies below that held folder (a path outside it, or a
    // folder not open, is kOpenFailed): the file is opened, replaced and reopened from its descriptor, never
    // through a link (see Folder). folder must outlive the open file. Without folder, the
    // file's own folder (path's parent, named by the caller) is held open and used alike.
    int Open(const char* path, const Folder* folder = nullptr);
    // Opens an existing file for reading only (a run that only compares, which may not be
    // able to write the folder): nothing is made or changed, and Rewrite and Append of the
    // map fail with kWriteFailed. Results and folder as Open.
    int OpenForReading(const char* path, const Folder* folder = nullptr);
    // Adds the file's lines to the map; a later line of the same key overwrites an earlier
    // one. 0, kNotOpen, kReadFailed (empty or unreadable), kBadLine (the good lines are in
    // the map), kNoMemory. The file stays open.
    int Read();
    // Replaces the file by FF FE and one line per entry in key order. The new content is
    // written to a temporary file and renamed over the old one, so a failure leaves the old
    // file whole. 0, kWriteFailed without a file, else the FileError of the failed step.
    int Rewrite();
    // Adds the record's line at the end of the file. A failed write is cut off again, so the
    // file never ends in half a line. 0 or kWriteFailed.
    int Append(const FileInfo& info);
    // The same for many records: their lines are written at once and synced once; a
    // failure takes them all back.
    int AppendAll(const std::vector<FileInfo>& infos);
    // Stores a copy. 0 new entry, kReplaced, kNoMemory, or kBadLine for a record the file
    // could not hold (a path IsSafeManifestPath refuses, a digest that is not 40 units or
    // holds ':' or a line end, size 0).
    int Insert(const FileInfo& info);
    // The stored record of the path, or null (also for a null or over-long path).
    const FileInfo* Find(const char* path) const;
    // 0, kNoPath, kNotFound.
    int Remove(const char* path);
    std::size_t Count() const;
    void Clear();
    // Flushes and closes the file; the map keeps its entries.
    void Close();

    bool IsOpen() const;
    // The path given to Open, while the file is open.
    std::string FilePath() const;

    // The entries in key order, without the lock: only for the one thread that changes the
    // map while nothing else uses it (a phase's worker).
    const Entries& Items() const { return m_entries; }

private:
    int InsertLocked(const FileInfo& info);
    void CloseLocked();
    int OpenWith(const char* path, const Folder* folder, bool readOnly);

    mutable std::mutex m_lock;
    Entries m_entries;
    int m_fd = -1;
    std::string m_path;
    const Folder* m_folder = nullptr;
    std::string m_below;  // m_path below m_folder
    // The file's own folder, held here when Open was given none (a private file outside
    // every game folder, as the publisher's repository): the file is reached the one way.
    std::unique_ptr<Folder> m_ownFolder;
    std::uint64_t m_fileSize = 0;  // size when opened or last written; 0 when closed
    bool m_readOnly = false;       // opened by OpenForReading
};

}  // namespace qv
