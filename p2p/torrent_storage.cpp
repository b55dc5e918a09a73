// Piece storage of a Torrent: pieces between memory and the torrent's files or piece files,
// the hash check and the start-up verification step. (The web-seed range fetch, which only
// reads the layout, is in web_seeding.cpp.)
//
// Every path on disk is the save path joined with a checked relative path, so a layout that
// slipped past the metainfo reader still cannot reach outside the save path; and every file
// is opened below the save path without following a symbolic link in any component, so a
// link already in the folder cannot send the torrent's bytes elsewhere. The detail of
// a failure carries errno and the path relative to the save path; its text is emptied again
// when the operation on that file succeeded.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "p2p/sha1.h"
#include "p2p/torrent.h"
#include "platform/files.h"

namespace qv {

namespace {

using namespace engine_result;

void Note(TorrentErrorDetail* detail, int err, const std::string& relative) {
    if (detail != nullptr) {
        detail->m_systemError = static_cast<uint32_t>(err);
        detail->SetText(relative.c_str());
    }
}

void Succeeded(TorrentErrorDetail* detail) {
    if (detail != nullptr) {
        detail->m_text.clear();
    }
}

bool IsMissing(int err) { return err == ENOENT || err == ENOTDIR; }
bool IsSharing(int err) { return FileErrorFromErrno(err) == FileError::Busy; }
bool IsDiskFull(int err) { return FileErrorFromErrno(err) == FileError::NoSpace; }

int OpenFailure(int err) {
    return IsMissing(err) ? kNotPresent : IsSharing(err) ? kSharingViolation : kOpenFailed;
}

// A read's open failure; in a work area, damage at the name (a pipe, a folder, a link, another
// user's file) holds nothing of the torrent's: the piece is missing and its write clears it.
int ReadOpenFailure(int err, bool workArea) {
    return workArea && IsWorkDamage(err) ? kNotPresent : OpenFailure(err);
}

int CreateFailure(int err) {
    return IsDiskFull(err) ? kDiskFull : IsSharing(err) ? kSharingViolation : kCreateFailed;
}

int WriteFailure(int err) { return IsDiskFull(err) ? kDiskFull : kWriteFailed; }

// Walks the files a piece spans, in order: span(file, offset in the file, bytes in it, bytes
// of the piece before them) for each. Ends at the first code other than kOk and returns it.
template <class Span>
int ForEachPieceSpan(const Torrent& torrent, int32_t index, Span span) {
    const auto length = static_cast<uint64_t>(torrent.PieceLength(index));
    const uint64_t position = torrent.PieceStart(index);
    uint64_t done = 0;
    for (const TorrentFile* file = torrent.Piece(index)->m_firstFile; file != nullptr && done < length;
         file = file->m_next) {
        const uint64_t inFile = position + done - file->m_offset;
        const uint64_t n = std::min(file->m_size - inFile, length - done);
        if (int rc = span(*file, inFile, n, done); rc != kOk) {
            return rc;
        }
        done += n;
    }
    return kOk;
}

// Bytes read until count or the end of the file; -1 on a read failure (errno kept).
int64_t ReadUpTo(int fd, uint8_t* data, std::size_t count, uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int Torrent::CheckPieceCall(const void* buffer, int32_t index, bool refuseStopped) const {
    if (buffer == nullptr || !ValidIndex(index)) {
        return kBadArgument;
    }
    if (PieceLength(index) == 0) {
        return kInconsistent;
    }
    if (refuseStopped && IsStopped()) {
        return kStopped;
    }
    return kOk;
}

bool Torrent::FilePath(const TorrentFile& file, std::string& out) const {
    return SafeJoin(m_savePath, RelativeFilePath(file), out);
}

// ---- piece files ----

int Torrent::ReadPieceFile(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail) {
    if (int rc = CheckPieceCall(buffer, index, true); rc != kOk) {
        return rc;
    }
    const int32_t length = PieceLength(index);
    std::string relative = PieceFileRelative(index);
    std::string path;
    if (!SafeJoin(m_savePath, relative, path)) {
        Note(detail, EINVAL, relative);
        return kOpenFailed;
    }
    {
        // A seeder asks for the piece file of every piece it loads.
        std::lock_guard<std::mutex> pieceFiles(m_pieceFileLock);
        if (!m_pieceFolderMayExist) {
            Note(detail, ENOENT, relative);
            return kNotPresent;
        }
    }
    int fd = m_workArea ? OpenWorkFileAt(m_saveFolder.Fd(), relative, O_RDONLY)
                        : KeepIfPlain(OpenBeneath(m_saveFolder.Fd(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd < 0) {
        int err = errno;
        Note(detail, err, relative);
        return ReadOpenFailure(err, m_workArea);
    }
    // A short piece file leaves the rest of the buffer as it was; the hash check fails then.
    int64_t got = ReadUpTo(fd, buffer, static_cast<std::size_t>(length), 0);
    int err = errno;
    ::close(fd);
    if (got < 0) {
        Note(detail, err, relative);
        return kReadFailed;
    }
    Succeeded(detail);
    return kOk;
}

int Torrent::WritePieceFile(int32_t index, const uint8_t* buffer, TorrentErrorDetail* detail) {
    if (int rc = CheckPieceCall(buffer, index, true); rc != kOk) {
        return rc;
    }
    const int32_t length = PieceLength(index);
    std::string folderRelative = PieceFolderRelative();
    std::string relative = PieceFileRelative(index);
    std::string folder;
    std::string path;
    if (!SafeJoin(m_savePath, folderRelative, folder) || !SafeJoin(m_savePath, relative, path)) {
        Note(detail, EINVAL, relative);
        return kCreateFailed;
    }
    std::lock_guard<std::mutex> pieceFiles(m_pieceFileLock);
    m_pieceFolderMayExist = true;
    // Never waits on what is at the name (a pipe), and writes only into a plain file.
    int fd = m_workArea ? OpenWorkFileAt(m_saveFolder.Fd(), relative, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : KeepIfPlain(OpenBeneath(m_saveFolder.Fd(), relative,
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, 0644,
                                                  kBeneathMakeFolders | kBeneathMakeWritable));
    if (fd < 0) {
        int err = errno;
        RemoveFileIn(m_saveFolder, relative);
        Note(detail, err, relative);
        return CreateFailure(err);
    }
    bool written = WriteAllAt(fd, buffer, static_cast<std::size_t>(length), 0) && ::fdatasync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        // A piece file exists only whole; a part of one would only fail the next check.
        RemoveFileIn(m_saveFolder, relative);
        Note(detail, err, relative);
        return WriteFailure(err);
    }
    Succeeded(detail);
    return kOk;
}

int Torrent::DeletePieceFile(int32_t index, TorrentErrorDetail* detail) {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    std::string relative = PieceFileRelative(index);
    std::string path;
    std::string folder;
    if (!SafeJoin(m_savePath, relative, path) ||
        !SafeJoin(m_savePath, PieceFolderRelative(), folder)) {
        Note(detail, EINVAL, relative);
        return kWriteFailed;
    }
    std::lock_guard<std::mutex> pieceFiles(m_pieceFileLock);
    if (!m_pieceFolderMayExist) {
        Succeeded(detail);
        return kOk;
    }
    if (!RemoveFileIn(m_saveFolder, relative) && !IsMissing(errno)) {
        Note(detail, errno, relative);
        return kWriteFailed;
    }
    // Fails while other piece files remain, which is fine; once the folder is gone, the
    // pieces after this one need not look for it.
    if (RemoveEmptyFolderIn(m_saveFolder, PieceFolderRelative())) {
        m_pieceFolderMayExist = false;
    }
    Succeeded(detail);
    return kOk;
}

// ---- the torrent's files ----

int Torrent::ReadPiece(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail,
                       std::vector<FileState>* states) {
    if (int rc = CheckPieceCall(buffer, index, true); rc != kOk) {
        return rc;
    }
    if (states != nullptr) {
        states->clear();
    }
    const int rc = ForEachPieceSpan(*this, index, [&](const TorrentFile& file, uint64_t inFile, uint64_t n,
                                                       uint64_t done) {
        std::string relative = RelativeFilePath(file);
        std::string path;
        if (!FilePath(file, path)) {
            Note(detail, EINVAL, relative);
            return kOpenFailed;
        }
        OpenFileCache::Handle open = m_openFiles.Open(m_saveFolder.Fd(), FileKey(file), relative, false);
        if (!open) {
            int err = errno;
            Note(detail, err, relative);
            return ReadOpenFailure(err, m_workArea);
        }
        // A hole reads as zeros and the piece's check decides: a sparse copy (cp --sparse,
        // rsync -S) of a complete file is complete.
        int64_t got = ReadUpTo(open.Fd(), buffer + done, static_cast<std::size_t>(n), inFile);
        int err = errno;
        if (got < 0) {
            Note(detail, err, relative);
            return kReadFailed;
        }
        if (static_cast<uint64_t>(got) < n) {
            Note(detail, 0, relative);
            return kNotPresent;
        }
        if (states != nullptr) {
            // Taken after the read: a change that began before it shows here.
            struct stat st {};
            states->push_back(::fstat(open.Fd(), &st) == 0 ? FileState::Of(st) : FileState{});
        }
        return kOk;
    });
    if (rc != kOk) {
        return rc;
    }
    Succeeded(detail);
    return kOk;
}

int Torrent::WritePiece(int32_t index, const uint8_t* buffer, TorrentErrorDetail* detail) {
    // A stop does not refuse it: the store of a piece already handed to the disk finishes.
    if (int rc = CheckPieceCall(buffer, index, false); rc != kOk) {
        return rc;
    }
    const int rc = ForEachPieceSpan(*this, index, [&](const TorrentFile& file, uint64_t inFile, uint64_t n,
                                                       uint64_t done) {
        if (file.m_selected == 0) {
            return kOk;
        }
        std::string relative = RelativeFilePath(file);
        std::string path;
        if (!FilePath(file, path)) {
            Note(detail, EINVAL, relative);
            return kCreateFailed;
        }
        // New files are sparse here by default: unwritten ranges stay holes.
        OpenFileCache::Handle open = m_openFiles.Open(m_saveFolder.Fd(), FileKey(file), relative, true, true);
        if (!open) {
            int err = errno;
            Note(detail, err, relative);
            return CreateFailure(err);
        }
        // Flushed once per file, after its last piece is written (SyncCompletedFiles).
        bool written = WriteAllAt(open.Fd(), buffer + done, static_cast<std::size_t>(n), inFile);
        int err = errno;
        if (written && file.m_size > static_cast<uint64_t>(m_pieceLength)) {
            // A file of many pieces starts each write's write-back now, so its flush at the
            // end finds little left to wait for; any error it meets is the flush's to report.
            // A smaller file is written back by that flush, which follows within its batch:
            // starting it here made each of many small files' writes a disk request of the
            // writing thread's own (a sixth of a leecher's CPU for 10,000 files), where the
            // batch's flush hands them to the system together.
            ::sync_file_range(open.Fd(), static_cast<off_t>(inFile), static_cast<off_t>(n),
                              SYNC_FILE_RANGE_WRITE);
        }
        if (!written) {
            Note(detail, err, relative);
            return WriteFailure(err);
        }
        // Most files of a torrent of small ones end here: marked while still open, so
        // the flush finds them open.
        if (ClaimCompleteFile(file, index)) {
            m_openFiles.MarkForSync(FileKey(file), file.m_size);
        }
        Succeeded(detail);
        return kOk;
    });
    if (rc != kOk) {
        return rc;
    }
    int32_t touches = 0;
    TouchesUnselectedFile(index, &touches);
    if (touches != 0) {
        return WritePieceFile(index, buffer, detail);
    }
    TorrentErrorDetail ignored;
    DeletePieceFile(index, &ignored);
    return kOk;
}

bool Torrent::ClaimCompleteFile(const TorrentFile& file, int32_t writing) {
    if (file.m_selected == 0 || file.m_size == 0) {
        return false;
    }
    auto pieceLength = static_cast<uint64_t>(m_pieceLength);
    auto first = static_cast<int32_t>(file.m_offset / pieceLength);
    auto last = static_cast<int32_t>((file.End() - 1) / pieceLength);
    std::lock_guard<std::mutex> lock(m_torrentLock);
    if (m_written.size() != static_cast<std::size_t>(PieceCount())) {
        m_written.assign(static_cast<std::size_t>(PieceCount()), 0);
    }
    if (m_fileClaimed.size() != m_files.size()) {
        m_fileClaimed.assign(m_files.size(), 0);
    }
    uint8_t& claimed = m_fileClaimed[FileKey(file)];
    if (claimed != 0) {
        return false;
    }
    // A piece's flag is set only after all of its parts are written, so every other piece
    // found here is on its way to disk already.
    for (int32_t i = first; i <= last; ++i) {
        int32_t have = 0;
        if (i != writing && m_written[static_cast<std::size_t>(i)] == 0 &&
            !(m_have.Test(i, &have) == 0 && have != 0)) {
            return false;
        }
    }
    claimed = 1;
    return true;
}

int Torrent::SyncCompletedFiles(int32_t index, TorrentErrorDetail* detail) {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    uint64_t start = PieceStart(index);
    uint64_t end = start + static_cast<uint64_t>(PieceLength(index));
    {
        std::lock_guard<std::mutex> lock(m_torrentLock);
        if (m_written.size() != static_cast<std::size_t>(PieceCount())) {
            m_written.assign(static_cast<std::size_t>(PieceCount()), 0);
        }
        m_written[static_cast<std::size_t>(index)] = 1;
    }
    // A file whose other pieces were still being written while this one's part went out
    // is complete only now.
    std::vector<const TorrentFile*> complete;
    for (const TorrentFile* file = Piece(index)->m_firstFile; file != nullptr && file->m_offset < end;
         file = file->m_next) {
        if (file->End() > start && ClaimCompleteFile(*file, index)) {
            complete.push_back(file);
        }
    }
    // Outside the lock: other pieces are written meanwhile. A complete file is flushed in a
    // batch with others (it stays open until then); one no longer open is flushed now.
    for (const TorrentFile* file : complete) {
        if (m_openFiles.MarkForSync(FileKey(*file), file->m_size)) {
            continue;
        }
        std::string relative = RelativeFilePath(*file);
        OpenFileCache::Handle open = m_openFiles.Open(m_saveFolder.Fd(), FileKey(*file), relative, true);
        if (!open) {
            int err = errno;
            Note(detail, err, relative);
            return WriteFailure(err);
        }
        int err = OpenFileCache::SyncFd(open.Fd());
        if (err != 0) {
            open.Reset();
            m_openFiles.Forget(FileKey(*file));
            Note(detail, err, relative);
            return WriteFailure(err);
        }
    }
    return m_openFiles.FlushDue() ? SyncMarkedFiles(detail) : kOk;
}

int Torrent::SyncMarkedFiles(TorrentErrorDetail* detail) {
    std::size_t key = 0;
    int err = m_openFiles.SyncMarked(&key);
    if (err != 0) {
        m_openFiles.Forget(key);
        Note(detail, err, key < m_files.size() ? RelativeFilePath(m_files[key]) : std::string());
        return WriteFailure(err);
    }
    return kOk;
}

int Torrent::MarkStoredPiecePresent(int32_t index, TorrentErrorDetail* detail) {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    // One store at a time decides whether its piece is the last one: two stores that each
    // saw the other's bytes still left would otherwise both skip the flush.
    std::lock_guard<std::mutex> gate(m_storeGateLock);
    int32_t had = 0;
    {
        std::lock_guard<std::mutex> lock(m_torrentLock);
        if (m_have.Test(index, &had) != 0) {
            return kBitfieldFailed;
        }
    }
    if (had == 0) {
        uint64_t start = PieceStart(index);
        uint64_t end = start + static_cast<uint64_t>(PieceLength(index));
        uint64_t part = 0;
        for (const TorrentFile* file = Piece(index)->m_firstFile; file != nullptr && file->m_offset < end;
             file = file->m_next) {
            if (file->m_selected != 0) {
                part += std::min(end, file->End()) - std::max(start, file->m_offset);
            }
        }
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(m_countersLock);
            last = m_bytesLeft <= part;
        }
        if (last) {
            int rc = SyncMarkedFiles(detail);
            if (rc != kOk) {
                return rc;
            }
        }
    }
    return MarkPiecePresent(index);
}

int Torrent::CheckPieceHash(int32_t index, const uint8_t* buffer, int32_t* match) const {
    if (buffer == nullptr || match == nullptr || !ValidIndex(index)) {
        return kBadArgument;
    }
    int32_t length = PieceLength(index);
    if (length == 0) {
        return kInconsistent;
    }
    Sha1Hash hash = Sha1Of(std::string_view(reinterpret_cast<const char*>(buffer),
                                            static_cast<std::size_t>(length)));
    *match = std::memcmp(hash.data(),
                         m_pieceHashes.data() + static_cast<std::size_t>(index) * kSha1Size,
                         kSha1Size) == 0
                 ? 1
                 : 0;
    return kOk;
}

// ---- have map and bytes left ----

void Torrent::AdjustBytesLeft(int32_t index, int sign) {
    uint64_t start = PieceStart(index);
    uint64_t end = start + static_cast<uint64_t>(PieceLength(index));
    std::lock_guard<std::mutex> lock(m_countersLock);
    for (TorrentFile* file = Piece(index)->m_firstFile; file != nullptr && file->m_offset < end;
         file = file->m_next) {
        if (file->m_selected == 0) {
            continue;
        }
        uint64_t part = std::min(end, file->End()) - std::max(start, file->m_offset);
        if (sign < 0) {
            part = std::min(part, file->m_bytesLeft);
            file->m_bytesLeft -= part;
            m_bytesLeft -= std::min(part, m_bytesLeft);
        } else {
            part = std::min(part, file->m_size - file->m_bytesLeft);
            file->m_bytesLeft += part;
            m_bytesLeft += part;
        }
    }
}

// The bytes left change only when the bit changes, so a piece marked present twice, or
// marked missing and downloaded again, is counted once.
int Torrent::MarkPiecePresent(int32_t index) {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    int32_t had = 0;
    {
        std::lock_guard<std::mutex> lock(m_torrentLock);
        if (m_have.Test(index, &had) != 0 || m_have.Set(index) != 0) {
            return kBitfieldFailed;
        }
    }
    if (had == 0) {
        AdjustBytesLeft(index, -1);
    }
    return kOk;
}

int Torrent::MarkPieceMissing(int32_t index) {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    int32_t had = 0;
    {
        m_checkedPieces.Forget(index);
        std::lock_guard<std::mutex> lock(m_torrentLock);
        if (m_have.Test(index, &had) != 0 || m_have.Clear(index) != 0) {
            return kBitfieldFailed;
        }
        if (static_cast<std::size_t>(index) < m_written.size()) {
            m_written[static_cast<std::size_t>(index)] = 0;
        }
        // Its files are complete again only once the piece is written again.
        uint64_t end = PieceStart(index) + static_cast<uint64_t>(PieceLength(index));
        for (const TorrentFile* file = Piece(index)->m_firstFile;
             file != nullptr && file->m_offset < end && !m_fileClaimed.empty(); file = file->m_next) {
            m_fileClaimed[FileKey(*file)] = 0;
        }
    }
    if (had != 0) {
        AdjustBytesLeft(index, +1);
    }
    return kOk;
}

// ---- start-up verification ----

int Torrent::VerifyPiece(int32_t index, uint8_t* buffer, TorrentErrorDetail* detail) {
    if (int rc = CheckPieceCall(buffer, index, true); rc != kOk) {
        return rc;
    }
    int32_t wanted = 0;
    IsPieceWanted(index, &wanted);
    bool present = false;
    // A first download into an empty folder: no piece is read, each file is looked for once.
    if (wanted != 0 && !MissingAtVerification(index)) {
        int32_t match = 0;
        int rc = ReadPieceFile(index, buffer, detail);
        if (rc == kOk) {
            rc = CheckPieceHash(index, buffer, &match);
            if (rc == kOk && match != 0) {
                rc = WritePiece(index, buffer, detail);
                present = rc == kOk;
            } else if (rc == kOk) {
                rc = DeletePieceFile(index, detail);
            }
        } else if (rc == kNotPresent) {
            Succeeded(detail);
            std::vector<FileState> states;
            rc = ReadPiece(index, buffer, detail, &states);
            if (rc == kOk) {
                rc = CheckPieceHash(index, buffer, &match);
                present = rc == kOk && match != 0;
                if (present) {
                    // A seeder's loads of this piece need no second check while its files stay as they are.
                    m_checkedPieces.Passed(index, states);
                }
            } else if (rc == kNotPresent) {
                Succeeded(detail);
                rc = kOk;
            }
        }
        if (rc != kOk) {
            return rc;
        }
    }
    if ((present ? MarkPiecePresent(index) : MarkPieceMissing(index)) != kOk) {
        return kBitfieldFailed;
    }
    int32_t next = m_nextPieceToVerify.fetch_add(1) + 1;
    if (next < m_pieceCount) {
        DiskManager* disk = m_session->GetDiskManager();
        return disk != nullptr ? disk->PostVerify(this, next, buffer) : kInconsistent;
    }
    delete[] buffer;
    VerifyPassDone();
    return kOk;
}

bool Torrent::MissingAtVerification(int32_t index) {
    // Is the thing at this path absent? 1 yes, 0 there or the open failed otherwise (the
    // read then meets and reports that failure itself). Only looked at (O_PATH): what is
    // there is never opened for reading here, so a pipe holds nothing up.
    auto absent = [this](const std::string& relative, int flags) -> int8_t {
        int fd = OpenBeneath(m_saveFolder.Fd(), relative, flags | O_PATH);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
        return IsMissing(errno) ? 1 : 0;
    };
    const TorrentFile* file = Piece(index)->m_firstFile;
    if (file == nullptr) {
        return false;
    }
    auto place = static_cast<std::size_t>(file - m_files.data());
    std::lock_guard<std::mutex> lock(m_verifyLookLock);
    if (m_verifyFolderAbsent < 0) {
        m_verifyFolderAbsent = absent(PieceFolderRelative(), O_RDONLY | O_DIRECTORY);
        if (m_verifyFolderAbsent == 1) {
            // Until a piece file is written; the pass writes none while it is absent.
            std::lock_guard<std::mutex> pieceFiles(m_pieceFileLock);
            m_pieceFolderMayExist = false;
        }
    }
    if (m_verifyFolderAbsent == 0 || place >= m_verifyFileAbsent.size()) {
        return false;
    }
    // A first download: the torrent's own folder is not there, so neither is any file.
    if (m_multiFile && m_verifyTopAbsent < 0) {
        m_verifyTopAbsent = absent(m_name, O_RDONLY | O_DIRECTORY);
    }
    std::string checked;
    if (m_multiFile && m_verifyTopAbsent == 1 && SafeJoin("", RelativeFilePath(*file), checked)) {
        return true;  // a path that cannot be joined is left to the read, which reports it
    }
    int8_t& state = m_verifyFileAbsent[place];
    if (state < 0) {
        state = absent(RelativeFilePath(*file), O_RDONLY);
    }
    return state == 1;
}

}  // namespace qv
