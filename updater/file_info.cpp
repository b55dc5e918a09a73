/*
 * Turns manifest text into checked records and back, and keeps those records in a map tied to one
 * open file. Read decodes the bytes, cuts them into lines and fields, passes each field through a
 * FileInfo setter and stores the record through InsertLocked; Rewrite and AppendAll go the other
 * way through FormatFileInfoLine. OpenWith must succeed before Read, Rewrite or AppendAll can
 * work, while Insert, Find and Remove need no file and change memory alone. The descriptor, the
 * folder and the entries share m_lock, which is not recursive, so helpers whose names end in
 * Locked expect the caller to hold it.
 */
#include "updater/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/text_codec.h"
#include "updater/folder_lock.h"

namespace qv {
namespace {

// Rewrite puts this unit first; Read skips it at position 0 only and also accepts a file without
// it.
constexpr char16_t kBom = 0xFEFF;

// Letters outside A to Z pass unchanged, so two names that differ in the case of an accented
// letter get different keys.
char16_t LowerAsciiUnit(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + (u'a' - u'A')) : c;
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
        if (x != y) return false;
    }
    return true;
}

// "prefix*suffix" with A to Z folded, the '*' standing for at least nothing.
bool MatchesStateFile(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // Without this test a short name could match with prefix and suffix overlapping, and the
    // subtraction below could wrap. "VersionInfo_.ini" has 12 + 4 = 16 characters and just passes,
    // with nothing for the '*'.
    if (name.size() < prefix.size() + suffix.size()) return false;
    return EqualsAsciiNoCase(name.substr(0, prefix.size()), prefix) &&
           EqualsAsciiNoCase(name.substr(name.size() - suffix.size()), suffix);
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The C run-time's decimal conversion: blanks, an optional sign, then digits up to the first
// non-digit; no digits give 0. Saturates at the 64-bit limits and says so.
template <typename Char>
std::int64_t ParseDecimal(std::basic_string_view<Char> text, bool& overflow) {
    overflow = false;
    std::size_t i = 0;
    while (i < text.size() && IsBlank(static_cast<char16_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) {
        negative = text[i] == Char('-');
        ++i;
    }
    std::uint64_t magnitude = 0;
    // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    for (; i < text.size() && text[i] >= Char('0') && text[i] <= Char('9'); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - Char('0'));
        // Tested before multiplying, so magnitude never wraps. With the positive limit
        // 9223372036854775807 and magnitude 922337203685477580, a digit 7 gives a bound of
        // 922337203685477580 and is taken; a digit 8 gives 922337203685477579 and saturates.
        if (magnitude > (limit - digit) / 10) {
            overflow = true;
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (negative) {
        // 2^63 does not fit a positive int64, so it cannot be cast and then negated like the other
        // magnitudes.
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

void AppendAscii(std::u16string& out, std::string_view ascii) {
    for (char c : ascii) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Fills the record from the four fields of one line; false when any field is refused.
bool ParseFields(const std::u16string_view (&fields)[4], FileInfo& info) {
    // The order is path, size, digest, value. A refusal can leave info partly filled, so the
    // caller must drop it, as Read does.
    std::string text;
    if (!Utf16ToUtf8(fields[0], text) || !info.SetFilePath(text)) return false;
    if (!Utf16ToUtf8(fields[1], text) || !info.SetFileSizeText(text)) return false;
    if (!Utf16ToUtf8(fields[2], text) || !info.SetSha1Text(text)) return false;
    if (!Utf16ToUtf8(fields[3], text) || !info.SetValueText(text)) return false;
    return true;
}

}  // namespace

bool IsSafeManifestPath(std::string_view path) {
    std::size_t units = 0;
    // The limit counts UTF-16 units, not bytes: 260 characters of three UTF-8 bytes each are 780
    // bytes and still pass.
    if (path.empty() || !Utf16Length(path, units) || units > FileInfo::kMaxPathUnits) return false;
    for (char c : path) {
        // Where char is signed, a byte from 0x80 up would be negative and fall below 0x20, which
        // would refuse every non-ASCII name.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ':') return false;
    }
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        const std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty part arises from a leading, doubled or trailing separator: "/a", "a//b" and
        // "a/" all end here.
        if (part.empty() || part == "." || part == "..") return false;
        if (first) {
            // Tested on the first component at any depth of path: "$patch$/x" is refused,
            // "data/$Patch$" is not.
            if (EqualsAsciiNoCase(part, "$Patch$") || EqualsAsciiNoCase(part, kFolderLockName)) return false;
            // No separator after the first component means the file lies directly in the install
            // folder. "versioninfo_7.ini" is refused there, while "data/versioninfo_7.ini" is
            // accepted.
            if (end == std::string_view::npos &&
                (MatchesStateFile(part, "VersionInfo_", ".ini") ||
                 MatchesStateFile(part, "FileInfoMap_", ".dat"))) {
                return false;
            }
        }
        if (end == std::string_view::npos) break;
        // For a trailing separator start equals path.size(), which substr still allows; the next
        // round then sees an empty part.
        start = end + 1;
        first = false;
    }
    return true;
}

std::string ManifestPathToRelative(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        // Replacing single bytes is sound in UTF-8, since the bytes of a multi-byte character are
        // all 0x80 or above.
        if (c == '\\') c = '/';
    }
    return out;
}

bool MakeFileInfoKey(std::string_view path, std::u16string& key) {
    // Separators are kept as they are, so "Data\A.pak" and "Data/A.pak" get different keys. On
    // refusal the key is emptied, leaving no partial result to look up.
    if (!Utf8ToUtf16(path, key) || key.size() > FileInfo::kMaxPathUnits) {
        key.clear();
        return false;
    }
    for (char16_t& c : key) c = LowerAsciiUnit(c);
    return true;
}

bool FileInfo::SetFilePath(std::string_view path) {
    if (!IsSafeManifestPath(path)) return false;
    m_filePath.assign(path);
    return true;
}

bool FileInfo::SetSha1Text(std::string_view sha1) {
    std::size_t units = 0;
    // Units are counted rather than bytes, so the stored text may be longer than 40 bytes if it
    // holds non-ASCII characters.
    if (!Utf16Length(sha1, units) || units != kSha1Units) return false;
    for (char c : sha1) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == ':') return false;
    }
    m_sha1Text.assign(sha1);
    return true;
}

bool FileInfo::SetFileSizeText(std::string_view text) {
    bool overflow = false;
    const std::int64_t v = ParseDecimal(text, overflow);
    // Text without digits parses as 0 and is refused here too.
    if (overflow || v == 0 || v < std::numeric_limits<std::int32_t>::min()) return false;
    // The step through int32 and uint32 restores the 32 bits that were written: "-1" becomes
    // 4294967295 and "-2147483648" becomes 2147483648.
    m_fileSize = v < 0 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v))
                       : static_cast<std::uint64_t>(v);
    return true;
}

bool FileInfo::SetValueText(std::string_view text) {
    bool overflow = false;
    std::int64_t v = ParseDecimal(text, overflow);
    // The overflow flag is not consulted: a huge positive number arrives saturated and is clamped
    // next, a huge negative one is refused here. "31" gives flag 1 and level 3; text without
    // digits gives 0 for both.
    if (v < 0) return false;
    // A clamped value of 2147483647 splits into flag 7 and level 214748364.
    if (v > std::numeric_limits<std::int32_t>::max()) v = std::numeric_limits<std::int32_t>::max();
    m_flag = static_cast<std::uint32_t>(v % 10);
    m_level = static_cast<std::int32_t>(v / 10);
    return true;
}

bool FormatFileInfoLine(const FileInfo& info, std::u16string& line) {
    std::u16string path, sha1;
    if (!Utf8ToUtf16(info.m_filePath, path) || !Utf8ToUtf16(info.m_sha1Text, sha1)) return false;
    // Below 4 GiB the size is stored as the signed 32-bit value every reader expects.
    const std::string size =
        info.m_fileSize <= std::numeric_limits<std::uint32_t>::max()
            ? std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(info.m_fileSize)))
            : std::to_string(info.m_fileSize);
    line.clear();
    // 40 covers three colons, CR LF, a size of up to 20 digits and a value of up to 12 characters,
    // 37 in all.
    line.reserve(path.size() + sha1.size() + 40);
    line += path;
    line += u':';
    AppendAscii(line, size);
    line += u':';
    line += sha1;
    line += u':';
    AppendAscii(line, std::to_string(info.Value()));
    // The line end is part of the result, so callers join lines with nothing in between.
    line += u"\r\n";
    return true;
}

FileInfoMap::FileInfoMap() = default;

FileInfoMap::~FileInfoMap() {
    // Calls CloseLocked because Close would take the lock a second time.
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    CloseLocked();
}

int FileInfoMap::Open(const char* path, const Folder* folder) { return OpenWith(path, folder, false); }

int FileInfoMap::OpenForReading(const char* path, const Folder* folder) { return OpenWith(path, folder, true); }

// Shared by both ways of opening. It attaches the file and empties the map but loads no lines;
// that takes a call to Read.
int FileInfoMap::OpenWith(const char* path, const Folder* folder, bool readOnly) {
    if (path == nullptr || *path == '\0') return kNoPath;
    // A file below a game folder is reached through its held folder only: one not opened (its
    // folder missing) is not looked for by its path either.
    if (folder != nullptr && !folder->Valid()) {
        // No system call has failed here, so errno is set by hand for callers that look at it
        // after kOpenFailed.
        errno = ENOENT;
        return kOpenFailed;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The file already attached and its entries stay untouched; Close must come before another
        // open.
        if (m_fd >= 0) return kAlreadyOpen;
        std::unique_ptr<Folder> own;
        std::string below;
        if (folder == nullptr) {
            // Held in a local until the file is open, so a failure up to that point releases the
            // folder and leaves the members alone.
            own = std::make_unique<Folder>(OpenParentOf(path, &below));
            if (!own->Valid()) return kOpenFailed;
            folder = own.get();
        } else if (!folder->Below(path, below)) {
            return kOpenFailed;
        }
        int fd = -1;
        if (readOnly) {
            fd = OpenPlainFileIn(*folder, below).fd;
        } else {
            MakeWritableIn(*folder, below);
            // The writer's open waits for nothing either (a pipe at the name); its kind is
            // checked on the descriptor (KeepIfPlain), before any read.
            fd = OpenFileIn(*folder, below, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0644);
        }
        fd = KeepIfPlain(fd);
        if (fd < 0) return kOpenFailed;
        // Moving the unique_ptr does not move the Folder itself, so the pointer in folder stays
        // good for m_folder. When the caller gave a folder, own is null and an earlier private one
        // is released.
        m_ownFolder = std::move(own);
        m_folder = folder;
        m_below = std::move(below);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // close may overwrite errno, and the caller should see why fstat failed.
            const int err = errno;
            ::close(fd);
            errno = err;
            return kOpenFailed;
        }
        m_fd = fd;
        m_path = path;
        m_readOnly = readOnly;
        m_fileSize = static_cast<std::uint64_t>(st.st_size);
    }
    // Clear takes m_lock itself, so it has to run after the block above has released it.
    Clear();
    return kOk;
}

// Adds to what the map already holds rather than replacing it, and keeps the lock for the whole
// run.
int FileInfoMap::Read() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0) return kNotOpen;
    // The size now, not when opened: appends since then belong to the file too.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return kReadFailed;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    m_fileSize = size;
    // A file that Open has just created ends here. One that Rewrite stored from an empty map holds
    // only the mark and reads as kOk with no entries.
    if (size == 0) return kReadFailed;
    if (size > kMaxFileBytes) return kNoMemory;

    std::string bytes;
    try {
        bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread takes its own offset and leaves the descriptor's position alone. A return of 0
        // before the buffer is full means the file shrank since fstat, and counts as a failed
        // read.
        const ssize_t n = ::pread(m_fd, bytes.data() + got, bytes.size() - got,
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return kReadFailed;
        got += static_cast<std::size_t>(n);
    }

    // A trailing odd byte is half a character: the file was cut, so its end is bad.
    bool bad = (bytes.size() % 2) != 0;
    std::u16string text;
    try {
        text.resize(bytes.size() / 2);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Built from single bytes, so the result does not depend on the machine's byte order: FF
        // FE gives 0xFEFF.
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    // Swapping with an empty string gives the memory back before the entries are built; clear()
    // may keep it.
    std::string().swap(bytes);

    const std::u16string_view all(text);
    std::size_t pos = (!all.empty() && all[0] == kBom) ? 1 : 0;
    for (;;) {
        // Blank lines and leading blanks are dropped here without marking the file bad.
        while (pos < all.size() &&
               (all[pos] == u'\t' || all[pos] == u'\n' || all[pos] == u'\r' || all[pos] == u' ')) {
            ++pos;
        }
        if (pos >= all.size()) break;
        std::size_t end = all.find_first_of(u"\r\n", pos);
        if (end == std::u16string_view::npos) end = all.size();
        const std::u16string_view line = all.substr(pos, end - pos);
        // Moved on before the line is judged, so each continue below goes on with the next line
        // instead of repeating this one.
        pos = end;
        if (line.size() > kMaxLineUnits) {
            bad = true;
            continue;
        }
        // Runs of ':' are one separator and there are no empty fields, as with the C
        // run-time's tokenizer the stored format was defined by.
        std::u16string_view fields[4];
        std::size_t count = 0;
        std::size_t at = 0;
        bool extra = false;
        for (;;) {
            // ":a.pak::5:" yields the fields "a.pak" and "5". A colon after the fourth field is
            // harmless, as nothing but colons follows it.
            at = line.find_first_not_of(u':', at);
            if (at == std::u16string_view::npos) break;
            std::size_t stop = line.find(u':', at);
            if (stop == std::u16string_view::npos) stop = line.size();
            // Checked before storing, which keeps count inside the array; a fifth non-empty field
            // makes the line bad.
            if (count == 4) {
                extra = true;
                break;
            }
            fields[count++] = line.substr(at, stop - at);
            at = stop;
        }
        FileInfo info;
        if (count != 4 || extra || !ParseFields(fields, info)) {
            bad = true;
            continue;
        }
        const int rc = InsertLocked(info);
        // Ends the run at once; entries stored from earlier lines stay in the map.
        if (rc == kNoMemory) return kNoMemory;
        // A repeated key is not an error: the later line wins.
        if (rc != kOk && rc != kReplaced) bad = true;
    }
    return bad ? kBadLine : kOk;
}

// The failure codes come from two sets: kWriteFailed when no writable file is attached, FileError
// values for the rest.
int FileInfoMap::Rewrite() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0 || m_readOnly) return kWriteFailed;
    std::u16string content;
    try {
        content.push_back(kBom);
        std::u16string line;
        for (const auto& [key, info] : m_entries) {
            // The whole content is built before the file is touched, so one record that cannot be
            // formatted leaves the old file as it was.
            if (!FormatFileInfoLine(*info, line)) return static_cast<int>(FileError::InvalidPath);
            content += line;
        }
    } catch (const std::bad_alloc&) {
        return static_cast<int>(FileError::NoMemory);
    }
    const std::string bytes = EncodeUtf16Le(content, false);
    FileError error = FileError::Ok;
    if (m_folder == nullptr || !AtomicWriteFileIn(*m_folder, m_below, bytes, &error)) {
        // A failure that set no error becomes Io, so it cannot be returned as 0 and be taken for
        // success.
        return static_cast<int>(error == FileError::Ok ? FileError::Io : error);
    }
    // The rename put a new file in place: the handle must follow it, never waiting on what
    // was put at the name meanwhile, and only to a plain file.
    const int fd = KeepIfPlain(OpenFileIn(*m_folder, m_below, O_RDWR | O_NONBLOCK | O_NOCTTY));
    // The new content is already in place, but m_fd still refers to the replaced file, so the map
    // detaches instead of appending there. Entries stay in memory. errno is read first because
    // CloseLocked makes calls that may change it.
    if (fd < 0) {
        const FileError reopen = FileErrorFromErrno(errno);
        CloseLocked();
        return static_cast<int>(reopen == FileError::Ok ? FileError::Io : reopen);
    }
    ::close(m_fd);
    m_fd = fd;
    m_fileSize = bytes.size();
    return kOk;
}

// Writes to the file alone; a record that should also be found in the map needs its own Insert.
int FileInfoMap::Append(const FileInfo& info) {
    return AppendAll(std::vector<FileInfo>{info});
}

int FileInfoMap::AppendAll(const std::vector<FileInfo>& infos) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd < 0 || m_readOnly) return kWriteFailed;
    std::string bytes;
    // Formatting all lines before the first write means a refused record leaves the file
    // untouched.
    try {
        std::u16string line;
        for (const FileInfo& info : infos) {
            if (!FormatFileInfoLine(info, line)) return kWriteFailed;
            bytes += EncodeUtf16Le(line, false);
        }
    } catch (const std::bad_alloc&) {
        return kWriteFailed;
    }
    if (bytes.empty()) return kOk;
    // The descriptor is not opened for appending, and after Rewrite its position is the start, so
    // the end must be sought each time. The offset also marks where to cut on failure.
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    if (end < 0) return kWriteFailed;
    // A failed sync counts like a failed write: the lines are cut off again even if they were
    // written in full.
    if (!WriteAll(m_fd, bytes.data(), bytes.size()) || ::fdatasync(m_fd) != 0) {
        // Half a line would make the next read report a bad file; take it back.
        if (::ftruncate(m_fd, end) == 0) ::fdatasync(m_fd);
        return kWriteFailed;
    }
    m_fileSize = static_cast<std::uint64_t>(end) + bytes.size();
    return kOk;
}

int FileInfoMap::Insert(const FileInfo& info) {
    std::lock_guard<std::mutex> lock(m_lock);
    return InsertLocked(info);
}

// The caller holds m_lock: Insert takes it for one record, Read for the whole file.
int FileInfoMap::InsertLocked(const FileInfo& info) {
    try {
        // Only what the file can hold and the install folder can take goes in.
        std::u16string key;
        if (!IsSafeManifestPath(info.m_filePath) || !MakeFileInfoKey(info.m_filePath, key)) {
            return kBadLine;
        }
        std::size_t sha1Units = 0;
        if (!Utf16Length(info.m_sha1Text, sha1Units) || sha1Units != FileInfo::kSha1Units ||
            info.m_sha1Text.find_first_of(":\r\n", 0) != std::string::npos || info.m_fileSize == 0) {
            return kBadLine;
        }
        // Allocated before the map is changed: if this throws, no entry with a null record is left
        // behind for Find or Rewrite to meet.
        auto copy = std::make_unique<FileInfo>(info);
        auto [it, inserted] = m_entries.try_emplace(std::move(key), nullptr);
        // Inserting "Data/A.pak" and then "data/a.pak" leaves one entry under the same key, whose
        // record now carries the second spelling.
        if (!inserted) {
            // Keep the stored record's address: references into the map stay valid.
            *it->second = info;
            return kReplaced;
        }
        it->second = std::move(copy);
        return kOk;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

// The pointer outlives the lock: a later Insert of the same key changes the record behind it in
// place, and Remove, Clear or a new Open ends its life.
const FileInfo* FileInfoMap::Find(const char* path) const {
    if (path == nullptr) return nullptr;
    std::u16string key;
    if (!MakeFileInfoKey(path, key)) return nullptr;
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : it->second.get();
}

int FileInfoMap::Remove(const char* path) {
    if (path == nullptr || *path == '\0') return kNoPath;
    std::u16string key;
    // A path that can have no key cannot be in the map, so it is reported as not found. Removal
    // reaches the file only with the next Rewrite.
    if (!MakeFileInfoKey(path, key)) return kNotFound;
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.erase(key) == 0 ? kNotFound : kOk;
}

std::size_t FileInfoMap::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

// Destroys the records, so pointers from Find end here; the file keeps its lines until Rewrite.
void FileInfoMap::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

void FileInfoMap::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    CloseLocked();
}

// The caller holds m_lock. Does no harm when nothing is open. The folder members keep their
// values, but Rewrite tests m_fd before using them and the next successful open replaces them.
void FileInfoMap::CloseLocked() {
    if (m_fd >= 0) {
        // Must come before m_readOnly is reset below; a read-only descriptor has written nothing
        // to flush.
        if (!m_readOnly) ::fdatasync(m_fd);
        ::close(m_fd);
    }
    m_readOnly = false;
    m_fd = -1;
    m_path.clear();
    m_fileSize = 0;
}

// Can turn false without a call to Close, when Rewrite could not reopen the file it had replaced.
bool FileInfoMap::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_fd >= 0;
}

// Returns a copy, since a reference would be used after the lock is gone; empty while no file is
// open.
std::string FileInfoMap::FilePath() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_path;
}

}  // namespace qv
