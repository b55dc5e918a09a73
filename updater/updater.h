// Updater: the object behind every handle of QVUpdater.so. It owns the components the
// phases use (the update-server link, the step trace; the peer-to-peer session, the HTTP
// object and the language manager plug in here as they are built), keeps what one check
// leaves for the later phases, and runs at most one phase at a time on a worker thread
// that the caller polls.
//
// Threads and locks:
// - the caller's thread runs the exports; the worker runs one phase;
// - m_workerLock guards the worker's life (started, ended) and is what Stop, IsCompleted
//   and Teardown wait on: the worker signals its end, nobody polls;
// - the progress lock guards m_progress; the transfer lock guards m_transferActive,
//   m_status and the running phase's transfer view (its torrents stay alive while held);
// - the version, level and stage fields, the stop flag and the result are atomics read
//   without a lock (relaxed: each is one value on its own; the worker's end is published
//   through m_workerLock before the caller reads the result).
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_downloader.h"
#include "platform/files.h"
#include "updater/folder_lock.h"
#include "updater/error_trace.h"
#include "updater/progress_slots.h"
#include "updater/qvupdater_api.h"
#include "updater/result_text.h"
#include "updater/update_server_link.h"

namespace qv {

class LanguageManager;

enum class PhaseKind : int { Check, Patch, Verify, Download, Seed, LevelDownload, LevelInstall };

// The work area's folder name inside the install folder.
inline constexpr const char* kWorkAreaName = "$Patch$";

// Device, inode, size and change time of the file name below the held folder game (the
// player's own link at its name followed as Folder holds it); zeros when it is missing.
std::array<int64_t, 4> FileStamp(const Folder& game, const std::string& name);

// Weighted progress of a phase: eight slots (ProgressSlot, progress_slots.h), each with a
// total, a done count and a weight, plus the file counters of the level install. The weights
// of one phase sum to 10000, so the weighted progress runs from 0 to 10000.
struct UpdaterProgress {
    static constexpr int kSlots = kProgressSlots;
    struct Slot {
        uint64_t total = 0;
        uint64_t done = 0;
        uint64_t weight = 0;
    };
    std::array<Slot, kSlots> slots{};
    uint32_t fileTotal = 0;
    uint32_t fileDone = 0;

    void Clear() { *this = UpdaterProgress{}; }
    void SetWeights(PhaseKind phase);
    void AddTotal(int slot, uint64_t amount);
    void AddDone(int slot, uint64_t amount);
    // Feeds a download slot from a torrent's bytes left: only a decrease since the last
    // reading counts, so a piece that is fetched again never moves progress backwards.
    void AddBytesLeftDecrease(int slot, uint64_t& lastLeft, uint64_t nowLeft);
    // total: the sum of the weights; done: weight x done / total over the slots with a
    // total, done clamped to total.
    void Weighted(uint64_t& total, uint64_t& done) const;
};

// One file of the running phase's torrents, as the file list reports it.
struct TransferFileEntry {
    std::string path;  // "$Patch$/<version>/<torrent name>/<path>"
    uint64_t size = 0;
    uint64_t done = 0;
    int32_t pieces = 0;
};

// One peer address with the counters of every torrent summed.
struct TransferPeerEntry {
    std::string address;  // "a.b.c.d:port"
    uint64_t downloaded = 0;
    uint64_t uploaded = 0;
    int32_t receiveRate = 0;
    int32_t sendRate = 0;
};

// The running phase's torrents as the status and list exports see them. A phase installs
// its view with SetTransferActive and removes it with ClearTransferActive before it frees
// its torrents; the exports call it only under the transfer lock.
class TransferView {
public:
    virtual ~TransferView() = default;
    // Adds the counters and rates of every torrent to status.
    virtual void AddStatus(QVUpdaterStatus& status) = 0;
    // Appends entries; 0 or an engine code.
    virtual int AddFiles(std::vector<TransferFileEntry>& files) = 0;
    virtual int AddPeers(std::vector<TransferPeerEntry>& peers) = 0;
};

// The bandwidth settings the exports hand to the peer-to-peer session.
class PeerSession {
public:
    virtual ~PeerSession() = default;
    virtual void SetUploadLimit(int bytesPerSecond) = 0;
    virtual void SetDownloadLimit(int bytesPerSecond) = 0;
    virtual void SetHttpDownloadLimit(int bytesPerSecond) = 0;
    virtual void Stop() = 0;
};

class Updater final : private HttpDownloaderProcessHandler {
public:
    // Texts of the handle: 64 UTF-16 units for the message, terminator included.
    static constexpr size_t kMessageUnits = 64;
    static constexpr size_t kPathUnits = 1024;

    // A phase body; returns its result code. Tests replace bodies to drive the worker.
    using PhaseFunction = std::function<int(Updater&)>;

    Updater();
    ~Updater();  // runs Teardown
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Creates the components. kQVUpdaterOk, kQVUpdaterNoMemory or kQVUpdaterNoComponent (a
    // component failed to start, with the message set). A failure has already torn down what existed. A link factory other
    // than null replaces the production update-server link (tests).
    int Create(uint16_t listenPort, int allowIncoming,
               std::function<std::unique_ptr<UpdateServerLink>(int&)> linkFactory = nullptr);
    // Stops and joins the worker, then frees the components. Always kQVUpdaterOk.
    int Teardown();

    // Settings copied from the creation record (validated by the caller).
    void SetIdentity(std::string gameId, std::string installDir, std::string updateServer);
    void SetLevels(int levelEnabled, uint32_t levelCount);

    // Start functions: kQVUpdaterOk started, kQVUpdaterBusy a worker still runs (nothing
    // changed), kQVUpdaterThreadFailure the thread could not be started (message set, and the
    // phase's result too).
    int StartPhase(PhaseKind kind, int first = 0, int second = 0);
    // kQVUpdaterOk asked to stop, kQVUpdaterNoWorker no worker or it has ended.
    int Stop();
    // kQVUpdaterOk with the worker's result once it has ended, kQVUpdaterBusy while it runs,
    // kQVUpdaterNoWorker without a worker.
    int IsCompleted(int* result);

    int CheckUpdate(int* needPatch, int* needDownload) const;
    int GetUpdateSize(uint64_t* total, uint64_t* done);
    int GetUpdateFileCount(int* total, int* done);
    int GetStatus(QVUpdaterStatus* out);
    // kQVUpdaterOk with the entries (maybe none), or an engine code mapped to a result.
    int CollectFiles(std::vector<TransferFileEntry>& files);
    int CollectPeers(std::vector<TransferPeerEntry>& peers);

    // Formats the handle's message, cut to 63 UTF-16 units; -1 for a null format or a cut.
    // Message() gives it: the export's own text, or after the poll that reported a failed
    // phase's end, that phase's cause.
    int SetMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ClearMessage();
    std::string Message() const;

    // --- for the phases (worker thread) ---

    bool StopRequested() const { return m_stopFlag.load(std::memory_order_relaxed) != 0; }
    // Pauses up to ms; returns early (true) when a stop is requested.
    bool PauseOrStop(int ms);
    // Installs or removes the running phase's torrents for the status and list exports.
    void SetTransferActive(TransferView* view);
    void ClearTransferActive();
    // Runs fn on the progress record under the progress lock (no-op without a record).
    void UpdateProgress(const std::function<void(UpdaterProgress&)>& fn);
    // Formats into a path of at most 1023 UTF-16 units; false when it does not fit.
    static bool FormatPath(std::string& out, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    // "<install folder>/VersionInfo_<game id>.ini", for messages: the file itself is reached
    // as VersionInfoName() below the held game folder.
    std::string VersionInfoPath() const;
    std::string VersionInfoName() const { return "VersionInfo_" + m_gameId + ".ini"; }

    // Check phase and version state (check_phase.cpp).
    int RunCheckPhase();
    int ReadVersionInfo();
    // anew: damage at the version file's name is replaced (a verify's repair, its files
    // proven); else such a file is never overwritten.
    int WriteVersionInfo(bool anew = false);
    // Ends a road at once on damage at the version file's name (m_versionDamage), naming it:
    // kQVUpdaterOpenFailed, the file (or the link on its way) and the cause in the message.
    int VersionFileDamaged();
    int ConnectUpdateServer();
    int RequestGameInfo();
    int RequestVersion(bool forward);
    int WriteLangFileCheck(const char* language, int flag);
    void ClearLangFileCheck();

    // Replaces the body of a phase (tests drive the worker with their own steps).
    void SetPhaseFunction(PhaseKind kind, PhaseFunction body);

    // --- state ---

    std::string m_gameId;
    std::string m_installDir;
    std::string m_updateServer;
    std::optional<std::string> m_repositoryAddress;
    std::optional<std::string> m_trackerAddress;
    int m_levelEnabled = 0;
    uint32_t m_levelCount = 0;
    std::atomic<uint32_t> m_localLevel{0};
    std::atomic<uint32_t> m_downloadLevel{0};
    std::atomic<uint32_t> m_forceLevel{0};

    std::unique_ptr<UpdateServerLink> m_client;
    // The repository fetch's transfer object; a stop request cancels a running transfer.
    std::unique_ptr<HttpDownloader> m_http;
    std::unique_ptr<PeerSession> m_session;  // plugged in with the peer-to-peer phases
    int m_sessionStarted = 0;
    uint16_t m_listenPort = 0;
    int m_allowIncoming = 0;

    // Not 0 when the version file read last was damage at its name (its cause, see
    // VersionInfoValues::damage): the check and the patch end on it, a verify's repair
    // writes the file anew.
    std::atomic<int> m_versionDamage{0};
    std::atomic<int> m_localVersion{0};
    std::atomic<int> m_localIndex{0};
    int m_forwarding = 0;
    int m_p2pFlag = 0;
    int m_peerCount = 0;
    std::atomic<int> m_serverVersion{0};
    std::atomic<int> m_serverIndex{0};
    int m_updateMode = 0;
    int m_threshold = 0;
    std::optional<std::string> m_fileInfoHash;

    int m_patchMode = 0;
    int m_fullCheck = 0;
    int m_checkOnly = 0;
    // Whether the running phase is the install folder's writer: it holds the folder's lock,
    // or the folder's file system refuses locks and it goes on without one (and says so).
    // Only the writer rewrites the version file or removes the work area; a phase that takes
    // no lock (the check, a check-only verify) and a run of a user who may not write the
    // folder are none. The worker sets it for each phase (tests that call a phase's steps
    // themselves set it as a phase that holds the lock would have it).
    // Set and cleared under m_versionFileLock, so a version-file write of the API's thread
    // that saw it set finishes before the lock goes.
    std::atomic<bool> m_writesFolder{false};
    // The install folder the running phase took its lock through, opened once with the
    // player's own links held (Folder::OpenHoldingOwnLinks); the phase and the version
    // file's writes reach every file below this one descriptor, never by the folder's path
    // again, so a folder put in its place during the run is never written. Not Valid()
    // outside a phase that holds the lock. Set and reset under m_versionFileLock.
    Folder m_game;
    // Why a phase is not the writer, as the errno its writes there meet: the refusal of a
    // user who may not write the folder, else EACCES.
    int m_notWriterCause = EACCES;
    std::atomic<int> m_patchStage{0};

    ErrorTrace m_trace;
    std::unique_ptr<LanguageManager> m_languages;

    // Copies of the three error texts handed out by the exports; fixed buffers, so a text
    // handed out stays readable for as long as the handle lives.
    std::array<char, ErrorTrace::kTextUnits * 3> m_logOut{};
    std::array<char, ErrorTrace::kFileNameUnits * 3> m_fileNameOut{};
    std::array<char, kMessageUnits * 3> m_messageOut{};

    // The lock for one write of the version file outside a phase that holds it: Taken when a
    // phase of this updater holds it (it stays the writer until the write ends) or when there
    // is no folder (the write fails on its own), else what the lock rule decided for lock,
    // taken here through game, waiting up to wait. m_versionFileLock held.
    GameFolderLock LockForVersionWrite(const Folder& game, FolderLock& lock, std::chrono::milliseconds wait);
    // The folder the version file is reached below: the running phase's (m_game) when it
    // holds one, else the install folder opened into opened, once, with the player's own
    // link at the file's name held. m_versionFileLock held.
    const Folder& VersionFolder(Folder& opened);
    // Sets the running phase's message (cut to what the message holds).
    void SetPhaseMessage(std::string text);

private:
    bool OnProcess(HttpDownloader* downloader) override;
    void WorkerMain(PhaseKind kind);
    int RunPhase(PhaseKind kind);
    // Whether a phase changes the install folder and so runs under its lock.
    bool ChangesFolder(PhaseKind kind) const;
    // Takes the folder's lock by the one rule of LockGameFolder (LCK on the trace while
    // waiting): kQVUpdaterOk (also where the file system refuses locks or this user may not
    // write the folder: taken says so),
    // kQVUpdaterSharingViolation with the message naming the holder, kQVUpdaterStopped, or
    // kQVUpdaterDiskFull / kQVUpdaterCreateFailed with the cause when the lock file cannot
    // be made, opened or replaced. Once held, removes what a
    // killed write of the version file or the manifest left and reads the version file again
    // when another process has rewritten it since the check.
    int LockInstallFolder(FolderLock& lock, GameFolderLock& taken);
    // Puts a lock that was refused on the trace (its detail, cause and lock file) and in the
    // phase's message; the lock step is open.
    void SayLockRefusal(const GameFolderLock& taken);
    // The temporary files a killed write of the version file or the manifest left in the
    // game folder (only with the lock held: no other writer's file in the making can be
    // there then), reached below the folder without following a link.
    void RemoveStateFileLeftovers(const Folder& game);
    // Names the cause of a failed phase in the message, unless a step has set one: the
    // system error the trace holds, else the result's own text.
    void SetFailureMessage(int result);
    bool WorkerRunning() const;  // m_workerLock held
    // The frame of the progress getters: both outputs given (else kQVUpdaterBadArgument)
    // and a progress record (else kQVUpdaterNoComponent), read under the progress lock.
    template <class T, class Read>
    int ReadProgress(T* total, T* done, const Read& read);
    void JoinWorker();

    // The version file as ReadVersionInfo or WriteVersionInfo last left it (none before).
    std::optional<std::array<int64_t, 4>> m_versionStamp;
    // The version file read last is an older updater's, not yet rewritten in our form (a
    // phase that only reads leaves that to the next writer).
    bool m_legacyVersionFile = false;

    std::atomic<int> m_stopFlag{0};
    std::atomic<int> m_result{7};

    mutable std::mutex m_workerLock;
    std::condition_variable m_workerChanged;
    std::thread m_worker;
    bool m_workerExists = false;
    bool m_workerEnded = false;

    std::mutex m_progressLock;
    std::unique_ptr<UpdaterProgress> m_progress;
    uint64_t m_progressMark = 0;      // the most done ever reported in this phase
    bool m_progressComplete = false;  // the phase ended well: everything counts as done

    std::mutex m_transferLock;
    bool m_transferActive = false;
    TransferView* m_transferView = nullptr;
    std::unique_ptr<QVUpdaterStatus> m_status;
    // The byte counters the earlier parts of the phase showed (their torrents are gone),
    // and the last view, to tell a new part from the same part installed again.
    QVUpdaterStatus m_statusCarried{};
    TransferView* m_lastView = nullptr;

    // Serialises the read-modify-write rewrites of the version state file: the language
    // exports write it from the caller's thread while a phase may write it too.
    std::mutex m_versionFileLock;

    mutable std::mutex m_messageLock;
    std::string m_message;
    // The cause of the running or ended phase's failure in words, until the poll that
    // reports the end hands it out as the message (or the next start drops it).
    std::string m_phaseMessage;

    std::array<PhaseFunction, 7> m_phaseBodies{};
};

}  // namespace qv
