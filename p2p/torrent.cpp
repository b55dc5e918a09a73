// The Torrent's own life: Create and its layout steps, the owner's settings and file
// selection, start, stop and the references, the counters, the first error and the lists
// the owner reads. A Torrent is spread over three files, one job each: this one; its
// pieces between memory and disk in torrent_storage.cpp; its peers and per-tick peer work
// in torrent_peers.cpp.
#include "p2p/torrent.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/util/url_encode.h"
#include "p2p/disk_manager.h"
#include "p2p/engine_result.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv {

namespace {

using namespace engine_result;

// Decimal digits of the largest piece index, for the length of a piece file's path.
std::size_t IndexDigits(int32_t pieceCount) {
    // Counting starts from the last index, not the count: 1000 pieces end at 999, which gives 3,
    // and 1001 pieces end at 1000, which gives 4. A count of 0 or 1 gives 1.
    std::size_t digits = 1;
    for (int32_t top = pieceCount > 0 ? pieceCount - 1 : 0; top >= 10; top /= 10) {
        ++digits;
    }
    return digits;
}

// Measures in the unit of kMaxPathUnits, so a character outside the basic plane counts as two.
// False means the text could not be measured.
bool Utf16Units(std::string_view text, std::size_t& units) { return Utf16Length(text, units); }

// A text setting: 1 for null, 2 when it cannot be stored (the old value stays).
int AssignSetting(std::string& setting, const char* text) {
    if (text == nullptr) {
        return kBadArgument;
    }
    try {
        setting = text;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return kOk;
}

}  // namespace

// The session's clock is read at once, so the session must not be null; Create checks that first.
// The count of object references starts at 0, which already stands for the one the creator holds.
Torrent::Torrent(TorrentSession* session) : m_session(session) {
    uint32_t now = Now();
    m_lastAnnounceTick = now;
    m_uploadMeter.Reset(now);
    m_downloadMeter.Reset(now);
    m_webSeedMeter.Reset(now);
}

Torrent::~Torrent() {
    // A piece loaded for upload keeps its buffer until an idle drop, which only a listed
    // torrent gets: what is still held when the torrent goes was reserved of the session's
    // budget (a whole piece length each), and goes back with it. Nothing else holds a
    // piece by now.
    for (auto& piece : m_pieces) {
        if (piece && piece->m_buffer) {
            m_session->ReturnPieceBuffer(std::move(piece->m_buffer), m_pieceLength);
        }
    }
}

// The cut to 32 bits makes the tick wrap after about 49.7 days. Ages have to be taken as uint32_t
// differences, which stay right across the wrap: 5 - 4294967290 gives 11.
uint32_t Torrent::Now() const { return static_cast<uint32_t>(m_session->GetClock().NowMs()); }

int Torrent::Create(TorrentSession* session, std::string_view torrentFileName,
                    TorrentMetainfo metainfo, Torrent** out) {
    if (session == nullptr || out == nullptr) {
        return kBadArgument;
    }
    *out = nullptr;
    std::string pieceFolder;
    std::size_t units = 0;
    // With an empty base the join only judges the name itself; the joined text is not used
    // afterwards. A name that cannot form the piece folder is refused before anything is
    // allocated.
    if (!SafeJoin("", std::string(torrentFileName) + ".piece", pieceFolder) ||
        !Utf16Units(torrentFileName, units)) {
        return kBadArgument;
    }
    auto* torrent = new (std::nothrow) Torrent(session);
    if (torrent == nullptr) {
        return kNoMemory;
    }
    // Until *out is set no one else knows the torrent, so a failed step deletes it directly
    // instead of dropping a reference. *out is still null then.
    auto fail = [torrent](int rc) {
        delete torrent;
        return rc;
    };
    try {
        torrent->m_torrentFileName = std::string(torrentFileName);
        torrent->m_infoHash = metainfo.infoHash;
        torrent->m_multiFile = metainfo.multiFile;
        // For a single file m_name stays empty, since the file's own path is the whole name.
        if (metainfo.multiFile) {
            torrent->m_name = std::move(metainfo.name);
        }
        torrent->m_pieceLength = metainfo.pieceLength;
        torrent->m_pieceHashes = std::move(metainfo.pieceHashes);
        // The vector gets its final size here, before addresses of its elements are taken. The
        // m_next links below and each piece's m_firstFile point into it, and a later resize could
        // leave them dangling.
        torrent->m_files.resize(metainfo.files.size());
    } catch (const std::bad_alloc&) {
        return fail(kNoMemory);
    }
    for (std::size_t i = 0; i < metainfo.files.size(); ++i) {
        TorrentFile& file = torrent->m_files[i];
        file.m_path = std::move(metainfo.files[i].path);
        file.m_size = metainfo.files[i].size;
        file.m_offset = metainfo.files[i].offset;
        file.m_next = i + 1 < metainfo.files.size() ? &torrent->m_files[i + 1] : nullptr;
    }
    // The order matters. ComputeLayout checks the files and sets the piece count and total length;
    // the path check, the spans, the piece table and the have map need the count, the shuffle
    // needs the table, and SelectAllFiles needs the total. The first code other than kOk skips the
    // remaining steps.
    int rc = torrent->EncodeInfoHash();
    if (rc == kOk) rc = torrent->ComputeLayout();
    if (rc == kOk) rc = torrent->CheckPathLengths();
    if (rc == kOk) rc = torrent->CountFilePieces();
    if (rc == kOk) rc = torrent->BuildPieceTable();
    if (rc == kOk) rc = torrent->ShufflePieceOrder();
    if (rc == kOk) rc = torrent->CreateHaveBitfield();
    if (rc == kOk) rc = torrent->SelectAllFiles();
    if (rc != kOk) {
        return fail(rc);
    }
    *out = torrent;
    return kOk;
}

int Torrent::Load(TorrentSession* session, const char* path, Torrent** out) {
    if (session == nullptr || path == nullptr || out == nullptr) {
        return kBadArgument;
    }
    *out = nullptr;
    // A torrent file named by its path is read as one below a held folder is: its folder
    // held, the name opened by the one reader's open (no link followed, nothing waited on,
    // only a plain file), and read from that descriptor.
    std::string name;
    const Folder folder = OpenParentOf(path, &name);
    if (!folder.Valid()) {
        return kOpenFailed;
    }
    const ReadOpen opened = OpenPlainFileIn(folder, name);
    if (opened.at != AtName::Plain) {
        return kOpenFailed;
    }
    // The descriptor still belongs to this function, which closes it after the call whether or not
    // a torrent was built.
    const int rc = Load(session, opened.fd, name, out);
    ::close(opened.fd);
    return rc;
}

int Torrent::Load(TorrentSession* session, int fd, std::string_view fileName, Torrent** out) {
    if (session == nullptr || out == nullptr) {
        return kBadArgument;
    }
    *out = nullptr;
    TorrentMetainfo metainfo;
    const int rc = ReadTorrentMetainfoFrom(fd, metainfo);
    if (rc != kOk) {
        return rc;
    }
    return Create(session, fileName, std::move(metainfo), out);
}

void Torrent::DropReference() {
    // The count is one below the number of holders, so a previous value of 0 means the last one
    // has gone. With the owner and a run the count is 1: the first drop sees 1 and keeps the
    // torrent, the second sees 0 and deletes it. A caller must not touch the torrent after giving
    // up its own reference.
    if (m_objectReferences.fetch_sub(1) == 0) {
        delete this;
    }
}

// ---- layout ----

int Torrent::EncodeInfoHash() {
    try {
        if (UrlEncode(m_encodedInfoHash, m_infoHash.data(), kSha1Size) != 0 ||
            m_encodedInfoHash.empty()) {
            return kInconsistent;
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return kOk;
}

int Torrent::ComputeLayout() {
    if (m_files.empty() || m_pieceLength <= 0) {
        return kInconsistent;
    }
    // The files must follow one another without gaps, or pieces would map to nothing.
    uint64_t expected = 0;
    for (const TorrentFile& file : m_files) {
        // Empty files are refused because CountFilePieces takes End() - 1 as a file's last byte.
        // The last test comes before End() is used below, so the sum cannot wrap.
        if (file.m_size == 0 || file.m_offset != expected || file.m_size > UINT64_MAX - expected) {
            return kInconsistent;
        }
        expected = file.End();
    }
    m_totalLength = expected;
    uint64_t pieceLength = static_cast<uint64_t>(m_pieceLength);
    // Rounds up for a shorter last piece: 1000 bytes in pieces of 300 give 3 full ones and a rest,
    // so 4. Adding the remainder as its own term avoids the overflow that adding pieceLength - 1
    // first could cause near the top of the range.
    uint64_t count = m_totalLength / pieceLength + (m_totalLength % pieceLength != 0 ? 1 : 0);
    // Indexes are int32_t, which sets the upper limit, and there must be exactly one SHA-1 hash
    // per piece: 4 pieces need 80 bytes. Testing the limit first also keeps the multiplication
    // from overflowing.
    if (count == 0 || count > static_cast<uint64_t>(INT32_MAX) ||
        static_cast<uint64_t>(m_pieceHashes.size()) != count * kSha1Size) {
        return kInconsistent;
    }
    m_pieceCount = static_cast<int32_t>(count);
    return kOk;
}

std::string Torrent::RelativeFilePath(const TorrentFile& file) const {
    // With the name "Album" the file "cd1/a.bin" becomes "Album/cd1/a.bin"; a single file "a.bin"
    // stays as it is. FindFileByPath takes the same form apart again.
    return m_multiFile ? m_name + "/" + file.m_path : file.m_path;
}

std::string Torrent::PieceFileRelative(int32_t index) const {
    return PieceFolderRelative() + "/" + std::to_string(index);
}

// Every path on disk is "<save path>/<relative>" and must fit kMaxPathUnits; the relative
// part alone must leave room for a save path of at least one character and its "/".
int Torrent::CheckPathLengths() const {
    for (const TorrentFile& file : m_files) {
        std::size_t units = 0;
        if (!Utf16Units(RelativeFilePath(file), units)) {
            return kMalformed;
        }
        // A relative path of 1021 units just fits, as 1021 + 2 is 1023; one of 1022 is refused.
        if (units + 2 > kMaxPathUnits) {
            return kMalformed;
        }
    }
    std::size_t units = 0;
    // Uses the longest piece-file path the torrent can have, that of the highest index. A torrent
    // file named "a" with 12 pieces needs 1 + 7 + 2 + 2 = 12 units. The name is the caller's
    // argument, hence kBadArgument and not kMalformed.
    if (!Utf16Units(m_torrentFileName, units) ||
        units + std::strlen(".piece/") + IndexDigits(m_pieceCount) + 2 > kMaxPathUnits) {
        return kBadArgument;
    }
    return kOk;
}

int Torrent::CountFilePieces() {
    uint64_t pieceLength = static_cast<uint64_t>(m_pieceLength);
    for (TorrentFile& file : m_files) {
        // The piece of the last byte minus the piece of the first, plus one. With pieces of 100, a
        // file at offset 150 of size 100 ends with byte 249, so it spans pieces 1 and 2: 2 - 1 + 1
        // = 2. A piece shared by two files counts for both.
        file.m_piecesSpanned = static_cast<int32_t>((file.End() - 1) / pieceLength -
                                                    file.m_offset / pieceLength + 1);
    }
    return kOk;
}

int Torrent::BuildPieceTable() {
    if (m_pieceCount <= 0) {
        return kInconsistent;
    }
    try {
        m_pieces.reserve(static_cast<std::size_t>(m_pieceCount));
        uint32_t now = Now();
        TorrentFile* file = &m_files.front();
        for (int32_t i = 0; i < m_pieceCount; ++i) {
            uint64_t start = PieceStart(i);
            // Piece starts only grow, so one forward walk over the files serves the whole table.
            // End() is one past the last byte, hence >=. With pieces of 100 and files of 150 and
            // 250 bytes, pieces 0 and 1 begin in the first file; piece 2 begins at 200 and moves
            // on to the second.
            while (file != nullptr && start >= file->End()) {
                file = file->m_next;
            }
            if (file == nullptr) {
                return kInconsistent;
            }
            // Each piece is allocated on its own: it holds a mutex and cannot be moved, and the
            // order links rely on its address staying the same.
            auto piece = std::make_unique<TorrentPiece>();
            piece->m_index = i;
            piece->m_firstFile = file;
            piece->m_lastActivity = now;
            m_pieces.push_back(std::move(piece));
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return kOk;
}

int Torrent::ShufflePieceOrder() {
    if (m_pieces.empty()) {
        return kInconsistent;
    }
    std::vector<TorrentPiece*> order;
    try {
        order.reserve(m_pieces.size());
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    for (auto& piece : m_pieces) {
        order.push_back(piece.get());
    }
    Random& random = m_session->GetRandom();
    auto count = static_cast<uint32_t>(order.size());
    for (uint32_t i = 0; i < count; ++i) {
        // Swapping keeps the vector a permutation whatever numbers are drawn, so each piece is
        // linked exactly once below.
        std::swap(order[i], order[random.NextU32() % count]);
    }
    // Appends to the list, so this step must run once, on an empty order, as Create does. The
    // first piece finds m_orderLast null and becomes m_orderFirst; later ones hang on their
    // predecessor.
    for (TorrentPiece* piece : order) {
        piece->m_previous = m_orderLast;
        piece->m_next = nullptr;
        (m_orderLast != nullptr ? m_orderLast->m_next : m_orderFirst) = piece;
        m_orderLast = piece;
    }
    m_orderCursor = m_orderFirst;
    return kOk;
}

int Torrent::CreateHaveBitfield() {
    if (m_pieceCount <= 0) {
        return kInconsistent;
    }
    return m_have.Init(m_pieceCount) == 0 ? kOk : kNoMemory;
}

int Torrent::CheckBlockRange(int32_t index, int32_t begin, int32_t length) const {
    if (!ValidIndex(index)) {
        return kBadArgument;
    }
    const int32_t pieceLength = PieceLength(index);
    if (pieceLength == 0) {
        return kInconsistent;
    }
    // The range end is tested by subtraction, since begin + length could overflow with a huge
    // length. begin is already known to lie inside the piece: in a piece of 100, begin 90 allows a
    // length of 10 but not 11.
    if (begin < 0 || begin >= pieceLength || length <= 0 || length > pieceLength - begin) {
        return kBadArgument;
    }
    return kOk;
}

TorrentPiece* Torrent::Piece(int32_t index) const {
    return ValidIndex(index) ? m_pieces[static_cast<std::size_t>(index)].get() : nullptr;
}

// ---- settings ----

int Torrent::SetSavePath(const char* path) {
    if (path == nullptr) {
        return kBadArgument;
    }
    std::size_t saveUnits = 0;
    if (!Utf16Units(path, saveUnits)) {
        return kBadArgument;
    }
    std::size_t longest = 0;
    for (const TorrentFile& file : m_files) {
        std::size_t units = 0;
        // The result can be ignored: CheckPathLengths measured these same paths when the torrent
        // was created and refused it if one could not be measured.
        Utf16Units(RelativeFilePath(file), units);
        longest = std::max(longest, units);
    }
    std::size_t pieceUnits = 0;
    Utf16Units(PieceFolderRelative(), pieceUnits);
    longest = std::max(longest, pieceUnits + 1 + IndexDigits(m_pieceCount));
    // The 1 is the "/" between the two parts. A save path of 7 units goes with a longest relative
    // path of 1015, making 1023; with 1016 it is refused and the old setting stays.
    if (saveUnits + 1 + longest > kMaxPathUnits) {
        return kBadArgument;
    }
    try {
        // The copy comes first because it can run out of memory; the folder and the flags are then
        // still those of the old setting. Once it succeeds, a folder held from SetSaveFolder is
        // let go, and Start opens the path instead.
        m_savePath = path;
        m_saveFolder.Close();
        m_saveFolderGiven = false;
        m_workArea = false;
        m_openFiles.SetWorkArea(false);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return kOk;
}

int Torrent::SetSaveFolder(const Folder& folder) {
    if (!folder.Valid()) {
        return kBadArgument;
    }
    // A descriptor of its own, without the folder's held links: the storage follows none.
    const int fd = ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return kNoMemory;
    }
    Folder own(fd, folder.Path());
    // SetSavePath checks the length, but it also closes m_saveFolder and clears the given flag.
    // The new folder and its flag can therefore only be set after it.
    if (const int rc = SetSavePath(folder.Path().c_str()); rc != kOk) {
        return rc;
    }
    m_saveFolder = std::move(own);
    m_saveFolderGiven = true;
    return kOk;
}

int Torrent::SetWorkFolder(const Folder& folder) {
    const int rc = SetSaveFolder(folder);
    // The work-area marks are set last, since SetSaveFolder clears them on its way through
    // SetSavePath. A later plain SetSavePath or SetSaveFolder that succeeds thus ends the
    // work-area treatment.
    if (rc == kOk) {
        m_workArea = true;
        m_openFiles.SetWorkArea(true);
    }
    return rc;
}

int Torrent::SetTrackerUrl(const char* url) {
    return AssignSetting(m_trackerUrl, url);
}

int Torrent::SetWebSeedUrl(const char* url) {
    return AssignSetting(m_webSeedUrl, url);
}

int Torrent::SetMaxPeerCount(int32_t count) {
    if (count <= 0) {
        return kBadArgument;
    }
    m_peersWanted = count;
    return kOk;
}

// ---- selection ----

TorrentFile* Torrent::FindFileByPath(const char* path) {
    // path must not be null here; SetFileSelected checks it.
    std::string_view text(path);
    if (m_multiFile) {
        // For the name "Album", "Album/a/b.bin" leaves "a/b.bin" to look up, while "Albums/x"
        // fails at the separator. The size test refuses the bare name and keeps the index of the
        // separator inside the text. The comparison is exact, case included.
        if (text.size() <= m_name.size() || text.compare(0, m_name.size(), m_name) != 0 ||
            text[m_name.size()] != '/') {
            return nullptr;
        }
        text.remove_prefix(m_name.size() + 1);
    }
    for (TorrentFile& file : m_files) {
        if (file.m_path == text) {
            return &file;
        }
    }
    return nullptr;
}

int Torrent::SelectFile(const char* path) { return SetFileSelected(path, true); }

int Torrent::DeselectFile(const char* path) { return SetFileSelected(path, false); }

int Torrent::SetFileSelected(const char* path, bool selected) {
    if (path == nullptr) {
        return kBadArgument;
    }
    TorrentFile* file = FindFileByPath(path);
    if (file == nullptr) {
        return kNotPresent;
    }
    std::lock_guard<std::mutex> lock(m_countersLock);
    // Selecting twice must change nothing, or the file's size would be added to the total a second
    // time.
    if ((file->m_selected != 0) == selected) {
        return kOk;
    }
    file->m_selected = selected ? 1 : 0;
    if (selected) {
        // m_bytesLeft is kept as the sum over the selected files. Selecting adds the whole size;
        // deselecting takes off only what the file still lacked, so a file of 100 with 30 left
        // lowers the total by 30.
        file->m_bytesLeft = file->m_size;
        m_bytesLeft += file->m_size;
    } else {
        m_bytesLeft -= file->m_bytesLeft;
        file->m_bytesLeft = 0;
    }
    return kOk;
}

int Torrent::SelectAllFiles() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    for (TorrentFile& file : m_files) {
        file.m_selected = 1;
        file.m_bytesLeft = file.m_size;
    }
    // Equals the sum of the file sizes, because ComputeLayout accepts only files that follow one
    // another without gaps.
    m_bytesLeft = m_totalLength;
    return kOk;
}

int Torrent::DeselectAllFiles() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    for (TorrentFile& file : m_files) {
        file.m_selected = 0;
        file.m_bytesLeft = 0;
    }
    m_bytesLeft = 0;
    return kOk;
}

// ---- running ----

int Torrent::Start() {
    // A trailing separator names no entry of its own, as the folder look-up treats it.
    if (m_savePath.empty() || m_savePath.back() == '/' || m_savePath.back() == '\\') {
        return kCreateFailed;
    }
    // The exchange lets one of several concurrent callers through. From here a failure has to
    // clear the flag again: directly below while no hold is taken, later through Release.
    if (m_running.exchange(1) == 1) {
        return kAlreadyRunning;
    }
    // Not running, so no disk task uses the descriptor. A path is reached once per run; a
    // held folder is the one given, whatever is at its name now.
    if (!m_saveFolderGiven) {
        m_saveFolder = Folder::Open(m_savePath);
    }
    struct stat st {};
    if (!m_saveFolder.Valid() || ::fstat(m_saveFolder.Fd(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_running.store(0);
        return kCreateFailed;
    }
    // The run's own reference, dropped by the Release that makes the torrent idle. It keeps the
    // torrent alive if the owner drops its reference during the run.
    AddReference();
    {
        std::lock_guard<std::mutex> lock(m_errorLock);
        m_firstError = 0;
        m_errorDetail.reset();
    }
    uint32_t now = Now();
    m_lastAnnounceResult.store(0);
    {
        std::lock_guard<std::mutex> lock(m_countersLock);
        m_uploadMeter.Reset(now);
        m_downloadMeter.Reset(now);
        m_webSeedMeter.Reset(now);
    }
    {
        std::lock_guard<std::mutex> lock(m_announceLock);
        m_startedAnnounced = 0;
        m_completedAnnounced = 0;
        m_lastAnnounceTick = now;
        m_failedAnnounces = 0;
        m_announceInterval = 0;
    }
    {
        // The verification rebuilds the map from what is on disk now; a bit kept from the
        // last run would make its piece's bytes count twice.
        std::lock_guard<std::mutex> lock(m_torrentLock);
        m_have.ClearAll();
    }
    // Arms Stop again. The count is 1 in a new torrent, so a Stop before the first Start does
    // nothing.
    m_stopCount.store(0);
    m_nextPieceToVerify.store(-1);
    {
        std::lock_guard<std::mutex> lock(m_verifyLookLock);
        m_verifyFolderAbsent = -1;
        m_verifyTopAbsent = -1;
        m_verifyFileAbsent.assign(m_files.size(), -1);
    }
    {
        std::lock_guard<std::mutex> lock(m_pieceFileLock);
        m_pieceFolderMayExist = true;
    }
    m_orderCursor = m_orderFirst;
    // Sets the running hold directly, as Acquire refuses an idle torrent. It comes after the
    // resets above because from this store on Acquire succeeds for others too.
    m_activityReferences.store(0);

    Acquire();  // the verification pass
    m_session->AddActiveTorrents(1);

    // Raised before there is a task, so that VerifyPassDone has a count to take back on the
    // failure paths as well.
    m_pendingVerifications.fetch_add(1);
    auto* buffer = new (std::nothrow) uint8_t[static_cast<std::size_t>(m_pieceLength)];
    if (buffer == nullptr) {
        // Gives back the verification hold, and Stop then gives back the running one. If nobody
        // else holds the torrent, that makes it idle, clears m_running and drops the run's
        // reference. Ready is not set, as the verify index is still below the piece count.
        VerifyPassDone();
        Stop();
        return kNoMemory;
    }
    // The index starts at -1, so the first piece handed out is 0.
    int32_t first = m_nextPieceToVerify.fetch_add(1) + 1;
    DiskManager* disk = m_session->GetDiskManager();
    // On success the buffer goes with the posted task; it is freed here only when posting failed.
    int rc = disk != nullptr ? disk->PostVerify(this, first, buffer) : kInconsistent;
    if (rc != kOk) {
        delete[] buffer;
        VerifyPassDone();
        Stop();
        return rc;
    }
    return kOk;
}

void Torrent::VerifyPassDone() {
    // Needs both the last outstanding verification and an index past the end. The index holds the
    // last number drawn, so with 3 pieces it must reach 3, one beyond the final piece 2. A pass
    // that ends earlier leaves the torrent not ready.
    if (m_pendingVerifications.fetch_sub(1) == 1 && m_nextPieceToVerify.load() >= m_pieceCount) {
        // The session's count goes up before the flag and down after it (Release), so a
        // tick that sees the torrent ready has counted it: its queue quota is never 0.
        // This call's activity hold keeps Release from clearing the flag meanwhile.
        if (m_ready.load() == 0) {
            m_session->AddReadyTorrents(1);
            m_ready.store(1);
        }
    }
    // Must stay last: this may be the final hold, and the torrent may be deleted inside.
    Release();
}

int Torrent::Stop() {
    // Later calls only raise the count, so the running hold is given back once per run. The
    // announce and the disconnect come before Release, while that hold still keeps the torrent
    // from going idle and resetting its bytes left.
    if (m_stopCount.fetch_add(1) == 0) {
        m_session->AddActiveTorrents(-1);
        m_session->PostStoppedAnnounce(this);
        DisconnectPeers();
        Release();
    }
    return kOk;
}

int Torrent::Acquire() {
    int32_t current = m_activityReferences.load();
    // A plain increment could turn -1 into 0 and revive a torrent that is already winding down.
    // The exchange succeeds only if the value tested is still there; otherwise current is reloaded
    // and tested again.
    do {
        if (current == -1) {
            return -1;
        }
    } while (!m_activityReferences.compare_exchange_weak(current, current + 1));
    return 0;
}

void Torrent::Release() {
    // A previous value of 0 means this was the last hold and the count is now -1. Right after
    // Start it is 1, for the running state and the verification pass, so the first release returns
    // here and the second goes on.
    if (m_activityReferences.fetch_sub(1) != 0) {
        return;
    }
    {
        // The next start verifies every selected file again.
        std::lock_guard<std::mutex> lock(m_countersLock);
        for (TorrentFile& file : m_files) {
            if (file.m_selected != 0) {
                // Adds back what the run had completed: a file of 100 with 30 left raises the
                // total by 70. Unselected files keep 0.
                m_bytesLeft += file.m_size - file.m_bytesLeft;
                file.m_bytesLeft = file.m_size;
            }
        }
    }
    // The exchange takes the session's count down only if VerifyPassDone had put it up; a run
    // stopped before it was ready leaves the count alone.
    if (m_ready.exchange(0) == 1) {
        m_session->AddReadyTorrents(-1);
    }
    // No disk task runs any more: nothing holds a file.
    m_openFiles.CloseAll();
    // Another Start can get in as soon as this is 0, so all clearing up of the old run comes
    // before it. Dropping the reference comes last, as it may delete the torrent.
    m_running.store(0);
    DropReference();
}

// ---- counters, errors, lists ----

uint64_t Torrent::GetUploadedBytes() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_uploaded;
}

uint64_t Torrent::GetDownloadedBytes() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_downloaded;
}

uint64_t Torrent::GetBytesLeft() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_bytesLeft;
}

uint64_t Torrent::GetWebSeedBytes() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_webSeedBytes;
}

int32_t Torrent::GetUploadRate() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_uploadMeter.Rate();
}

int32_t Torrent::GetDownloadRate() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_downloadMeter.Rate();
}

int32_t Torrent::GetWebSeedRate() {
    std::lock_guard<std::mutex> lock(m_countersLock);
    return m_webSeedMeter.Rate();
}

void Torrent::AddUploadedBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_countersLock);
    // Start resets the meters but not these totals, so they carry on over a stop and a new start.
    m_uploaded += bytes;
}

void Torrent::AddDownloadedBytes(uint64_t bytes, bool fromWebSeed) {
    std::lock_guard<std::mutex> lock(m_countersLock);
    m_downloaded += bytes;
    // Web-seed bytes are part of the downloaded total, not an addition to it.
    if (fromWebSeed) {
        m_webSeedBytes += bytes;
    }
}

int Torrent::GetError(std::unique_ptr<TorrentErrorDetail>* detail) {
    std::lock_guard<std::mutex> lock(m_errorLock);
    // Without a stored detail the caller's pointer is left as it was.
    if (detail != nullptr && m_errorDetail) {
        *detail = m_errorDetail->Copy();
    }
    return m_firstError;
}

void Torrent::SetError(int code, const TorrentErrorDetail* detail) {
    std::lock_guard<std::mutex> lock(m_errorLock);
    // The code and its detail stay until the next Start clears them, so follow-on errors of the
    // same run do not hide the first.
    if (m_firstError != 0) {
        return;
    }
    m_firstError = code;
    if (!m_errorDetail && detail != nullptr) {
        m_errorDetail = detail->Copy();
    }
}

int Torrent::GetFileList(TorrentFileInfoList* list) {
    if (list == nullptr) {
        return kBadArgument;
    }
    list->Clear();
    for (const TorrentFile& file : m_files) {
        std::unique_ptr<TorrentFileInfo> entry(new (std::nothrow) TorrentFileInfo);
        if (!entry) {
            list->Clear();
            return kNoMemory;
        }
        try {
            entry->m_path = RelativeFilePath(file);
        } catch (const std::bad_alloc&) {
            list->Clear();
            return kNoMemory;
        }
        entry->m_size = file.m_size;
        {
            // Taken per file, so no allocation happens under the counters lock. Each entry is
            // consistent in itself, but the list as a whole may span changes made between two
            // files.
            std::lock_guard<std::mutex> lock(m_countersLock);
            entry->m_done = file.m_size - file.m_bytesLeft;
            entry->m_selected = file.m_selected != 0;
        }
        entry->m_piecesSpanned = file.m_piecesSpanned;
        if (!list->Append(std::move(entry))) {
            list->Clear();
            return kNoMemory;
        }
    }
    return kOk;
}

// ---- pieces ----

int32_t Torrent::PieceLength(int32_t index) const {
    if (!ValidIndex(index)) {
        return 0;
    }
    if (index < m_pieceCount - 1) {
        return m_pieceLength;
    }
    // Only the last piece gets here. 1000 bytes in pieces of 300 leave 100; 900 bytes leave 0,
    // which means a full last piece of 300.
    auto rest = static_cast<int32_t>(m_totalLength % static_cast<uint64_t>(m_pieceLength));
    return rest == 0 ? m_pieceLength : rest;
}

int Torrent::IsPieceWanted(int32_t index, int32_t* wanted) const {
    if (!ValidIndex(index) || wanted == nullptr) {
        return kBadArgument;
    }
    // One past the piece's last byte. For a shorter last piece this lies beyond the torrent's end,
    // and the walk stops at the null m_next instead.
    uint64_t end = PieceStart(index + 1);
    *wanted = 0;
    for (const TorrentFile* file = Piece(index)->m_firstFile; file != nullptr; file = file->m_next) {
        if (file->m_selected != 0) {
            *wanted = 1;
            break;
        }
        // A file that reaches the piece's end is the last one in it. With pieces of 100, piece 1
        // ends at 200; a file ending at 200 stops the walk, since the next file starts in piece 2.
        if (file->End() >= end) {
            break;
        }
    }
    return kOk;
}

int Torrent::TouchesUnselectedFile(int32_t index, int32_t* touches) const {
    if (!ValidIndex(index) || touches == nullptr) {
        return kBadArgument;
    }
    uint64_t end = PieceStart(index + 1);
    *touches = 0;
    // The same walk as IsPieceWanted, looking for the opposite. A piece across a selected and an
    // unselected file gets 1 from both.
    for (const TorrentFile* file = Piece(index)->m_firstFile; file != nullptr; file = file->m_next) {
        if (file->m_selected == 0) {
            *touches = 1;
            break;
        }
        if (file->End() >= end) {
            break;
        }
    }
    return kOk;
}

int Torrent::HasPiece(int32_t index, int32_t* present) {
    if (!ValidIndex(index) || present == nullptr) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> lock(m_torrentLock);
    return m_have.Test(index, present) == 0 ? kOk : kBitfieldFailed;
}

int32_t Torrent::PresentPieceCount() {
    std::lock_guard<std::mutex> lock(m_torrentLock);
    return m_have.SetCount();
}

void Torrent::MovePieceToOrderEnd(TorrentPiece* piece) {
    // This return also guarantees that the piece has a successor, which the relinking below
    // dereferences without a test.
    if (piece == nullptr || piece == m_orderLast) {
        return;  // already last: the cursor may stay on it
    }
    // Done before unlinking, while m_next still names the successor. With the order A, B, C and
    // the cursor on B, the result is A, C, B with the cursor on C, so the walk skips no piece.
    if (m_orderCursor == piece) {
        m_orderCursor = piece->m_next;
    }
    (piece->m_previous != nullptr ? piece->m_previous->m_next : m_orderFirst) = piece->m_next;
    piece->m_next->m_previous = piece->m_previous;
    piece->m_previous = m_orderLast;
    piece->m_next = nullptr;
    m_orderLast->m_next = piece;
    m_orderLast = piece;
}

}  // namespace qv
