#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <system_error>

#include "common/util/string_format.h"
#include "updater/language_manager.h"

namespace qv {

namespace {

// Weights of the eight progress slots for each phase; a row sums to 10000 (seed: none).
constexpr std::array<std::array<uint64_t, UpdaterProgress::kSlots>, 7> kWeights{{
    {0, 0, 0, 0, 0, 0, 0, 0},                      // check: leaves the record as it is
    {500, 500, 500, 4000, 2000, 1000, 500, 1000},  // patch
    {500, 500, 500, 0, 0, 1000, 500, 7000},        // verify
    {0, 0, 500, 9500, 0, 0, 0, 0},                 // download
    {0, 0, 0, 0, 0, 0, 0, 0},                      // seed
    {0, 0, 500, 9500, 0, 0, 0, 0},                 // level download
    {0, 0, 0, 500, 0, 0, 9500, 0},                 // level install
}};

// Messages of a thread start that failed, by phase.
constexpr std::array<const char*, 7> kStartMessages{
    "\nsc_%d", "\nsp_%d", "\nsv_%d", "\nsd_%d", "\nss_%d", "\nsdnl_%d", "\nsinl_%d"};

bool validSlot(int slot) { return slot >= 0 && slot < UpdaterProgress::kSlots; }

}  // namespace

namespace {

// Identity of the version file as the check read it: a rewrite (always a rename) gives a
// new inode, so any change by another process shows.
struct stat StatOf(const Folder& game, const std::string& name) {
    struct stat st {};
    const int fd = game.Valid() ? OpenPlainFileIn(game, name).fd : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        st = {};
    }
    if (fd >= 0) ::close(fd);
    return st;
}

}  // namespace

std::array<int64_t, 4> FileStamp(const Folder& game, const std::string& name) {
    const struct stat st = StatOf(game, name);
    return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
            static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

}  // namespace

// ---- progress ----

void UpdaterProgress::SetWeights(PhaseKind phase) {
    const auto& row = kWeights[static_cast<size_t>(phase)];
    for (int i = 0; i < kSlots; ++i) {
        slots[i].weight = row[i];
    }
}

void UpdaterProgress::AddTotal(int slot, uint64_t amount) {
    if (validSlot(slot)) {
        slots[slot].total += amount;
    }
}

void UpdaterProgress::AddDone(int slot, uint64_t amount) {
    if (validSlot(slot)) {
        slots[slot].done += amount;
    }
}

void UpdaterProgress::AddBytesLeftDecrease(int slot, uint64_t& lastLeft, uint64_t nowLeft) {
    if (nowLeft < lastLeft) {
        AddDone(slot, lastLeft - nowLeft);
        lastLeft = nowLeft;
    }
}

void UpdaterProgress::Weighted(uint64_t& total, uint64_t& done) const {
    total = 0;
    done = 0;
    for (const Slot& s : slots) {
        total += s.weight;
        if (s.total == 0) {
            continue;
        }
        const uint64_t clamped = s.done < s.total ? s.done : s.total;
        // 128-bit product: byte counts times weights must not wrap.
        done += static_cast<uint64_t>(static_cast<unsigned __int128>(s.weight) * clamped / s.total);
    }
}

// ---- life ----

Updater::Updater() = default;

Updater::~Updater() { Teardown(); }

int Updater::Create(uint16_t listenPort, int allowIncoming,
                    std::function<std::unique_ptr<UpdateServerLink>(int&)> linkFactory) {
    ClearMessage();
    m_listenPort = listenPort;
    m_allowIncoming = allowIncoming;
    try {
        m_http = std::make_unique<HttpDownloader>();
        const int httpResult = m_http->Initialize();
        if (httpResult != kHttpOk) {
            const int detail = m_http->LastResult();
            Teardown();
            SetMessage("\nhi%d_%d", httpResult, detail);
            return kQVUpdaterNoComponent;
        }
        m_http->SetProcessHandler(this);
        int clientResult = 0;
        m_client = linkFactory ? linkFactory(clientResult) : MakeUpdateServerLink(clientResult);
        if (!m_client) {
            if (clientResult == 2) {  // the link's own code for no memory
                Teardown();
                return kQVUpdaterNoMemory;
            }
            Teardown();
            SetMessage("\nni%d", clientResult);
            return kQVUpdaterNoComponent;
        }
        m_progress = std::make_unique<UpdaterProgress>();
        m_status = std::make_unique<QVUpdaterStatus>();
        *m_status = QVUpdaterStatus{};
        m_languages = std::make_unique<LanguageManager>();
    } catch (const std::bad_alloc&) {
        Teardown();
        return kQVUpdaterNoMemory;
    }
    return kQVUpdaterOk;
}

int Updater::Teardown() {
    Stop();
    JoinWorker();
    {
        std::lock_guard<std::mutex> hold(m_progressLock);
        m_progress.reset();
    }
    {
        std::lock_guard<std::mutex> hold(m_transferLock);
        m_transferActive = false;
        m_transferView = nullptr;
        m_status.reset();
    }
    m_client.reset();
    if (m_http) {
        m_http->Uninitialize();
        m_http.reset();
    }
    if (m_session) {
        if (m_sessionStarted) {
            m_session->Stop();
            m_sessionStarted = 0;
        }
        m_session.reset();
    }
    return kQVUpdaterOk;
}

void Updater::SetIdentity(std::string gameId, std::string installDir, std::string updateServer) {
    m_gameId = std::move(gameId);
    m_installDir = std::move(installDir);
    m_updateServer = std::move(updateServer);
}

void Updater::SetLevels(int levelEnabled, uint32_t levelCount) {
    m_levelEnabled = levelEnabled;
    m_levelCount = levelCount;
}

// ---- worker ----

bool Updater::WorkerRunning() const { return m_workerExists && !m_workerEnded; }

void Updater::JoinWorker() {
    // Joining is the wait: the worker ends within one step of the stop request.
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        worker = std::move(m_worker);
    }
    if (worker.joinable()) {
        worker.join();
    }
}

void Updater::SetPhaseFunction(PhaseKind kind, PhaseFunction body) {
    m_phaseBodies[static_cast<size_t>(kind)] = std::move(body);
}

int Updater::RunPhase(PhaseKind kind) {
    const PhaseFunction& body = m_phaseBodies[static_cast<size_t>(kind)];
    if (body) {
        return body(*this);
    }
    switch (kind) {
    case PhaseKind::Check:
        return RunCheckPhase();
    default:
        // The transfer phases need the peer-to-peer session and the repository fetch,
        // which this build does not have: a missing component, never a success.
        return kQVUpdaterNoComponent;
    }
}

bool Updater::ChangesFolder(PhaseKind kind) const {
    switch (kind) {
    case PhaseKind::Check: return false;
    case PhaseKind::Verify: return m_checkOnly == 0;  // a check-only verify only reads
    default: return true;
    }
}

int Updater::LockInstallFolder(FolderLock& lock, GameFolderLock& taken) {
    const int depth = m_trace.Push(steps::LCK);
    std::string path;
    if (!FormatPath(path, "%s/%s", m_installDir.c_str(), kFolderLockName)) {
        return kQVUpdaterBadArgument;
    }
    // The folder is opened once, and the lock taken through it: the phase, the leftovers'
    // removal and the version file all reach their files below this very descriptor.
    Folder game;
    taken = LockGameFolder(m_installDir, lock, [this](int ms) { return PauseOrStop(ms); }, &game);
    if (taken.GoesOn()) {
        game.HoldOwnLinks(kWorkAreaName);
        std::lock_guard<std::mutex> hold(m_versionFileLock);
        m_game = std::move(game);
    }
    const int result = taken.Result();
    if (result != kQVUpdaterOk) {
        if (result != kQVUpdaterStopped) SayLockRefusal(taken);
        return result;
    }
    m_trace.PopTo(depth);
    if (taken.result == LockResult::NotWriter) {
        return kQVUpdaterOk;  // this user changes nothing here, so there is nothing to tidy or reread
    }
    m_writesFolder = true;  // from here the phase is the folder's writer (it rereads as one)
    // Only the holder tidies: without the lock another writer's file may be in the making.
    if (taken.result == LockResult::Taken) {
        RemoveStateFileLeftovers(m_game);
    }
    // What another process did to the folder while this one waited (or between the check
    // and now) is the truth the phase starts from: the version file is read again when it
    // is no longer the one the check read.
    if (m_versionStamp.has_value()) {
        if (FileStamp(m_game, VersionInfoName()) != *m_versionStamp || m_legacyVersionFile) {
            const int r = ReadVersionInfo();
            if (r != kQVUpdaterOk) {
                return r;
            }
        }
    }
    return kQVUpdaterOk;
}

void Updater::SayLockRefusal(const GameFolderLock& taken) {
    m_trace.SetDetail("%s", taken.detail.c_str());
    m_trace.SetCause(taken.error);
    m_trace.SetFileName(taken.path.c_str());
    SetPhaseMessage(taken.message);
}

void Updater::RemoveStateFileLeftovers(const Folder& game) {
    std::lock_guard<std::mutex> hold(m_versionFileLock);
    for (const std::string& name : {"VersionInfo_" + m_gameId + ".ini", "FileInfoMap_" + m_gameId + ".dat"}) {
        RemoveLeftoverTempsIn(game, name);
    }
}

void Updater::SetFailureMessage(int result) {
    {
        std::lock_guard<std::mutex> hold(m_messageLock);
        if (result == kQVUpdaterOk || !m_phaseMessage.empty()) {
            return;
        }
    }
    const int cause = m_trace.Cause();
    // Every link the updater meets and does not follow is refused with ELOOP, whose system
    // text ("Too many levels of symbolic links") hides that it was a link.
    SetPhaseMessage(cause == ELOOP ? std::string(kRefusedLinkText)
                    : cause != 0   ? std::generic_category().message(cause)
                                   : std::string(ResultText(result)));
}

void Updater::SetPhaseMessage(std::string text) {
    CutToUtf16Units(text, kMessageUnits - 1);
    std::lock_guard<std::mutex> hold(m_messageLock);
    m_phaseMessage = std::move(text);
}

void Updater::WorkerMain(PhaseKind kind) {
    int result = kQVUpdaterThreadFailure;
    try {
        FolderLock lock;
        // However the phase ends, it stops being the writer before its lock goes (declared
        // after the lock, so undone before it), and a version-file write of the API's thread
        // that saw it as the writer ends first.
        struct WriterEnd {
            Updater& u;
            ~WriterEnd() {
                std::lock_guard<std::mutex> hold(u.m_versionFileLock);
                u.m_writesFolder = false;
                u.m_game.Close();
            }
        } writerEnd{*this};
        GameFolderLock taken;
        taken.result = LockResult::Taken;
        m_notWriterCause = EACCES;
        if (ChangesFolder(kind)) {
            result = LockInstallFolder(lock, taken);
            m_writesFolder = result == kQVUpdaterOk &&
                             (taken.result == LockResult::Taken || taken.result == LockResult::Unsupported);
            if (taken.result == LockResult::NotWriter && lock.Error() != 0) m_notWriterCause = lock.Error();
        } else {
            result = kQVUpdaterOk;
        }
        if (result == kQVUpdaterOk) {
            result = RunPhase(kind);
        }
        const bool endedWell = result == kQVUpdaterOk || result == kQVUpdaterStopped;
        if (endedWell && taken.result == LockResult::Unsupported) {
            // The run went on without the lock: its trace and message say so.
            m_trace.Clear();
            m_trace.Push(steps::LCK);
            m_trace.SetDetail("%s", taken.detail.c_str());
            m_trace.SetFileName(taken.path.c_str());
        }
        if (result == kQVUpdaterOk && kind != PhaseKind::Check) {
            std::lock_guard<std::mutex> hold(m_progressLock);
            m_progressComplete = true;
        }
        SetFailureMessage(result);
        if (taken.result == LockResult::Unsupported) {
            // Said by every run that went without the lock, also one that failed.
            std::string own;
            {
                std::lock_guard<std::mutex> hold(m_messageLock);
                own = endedWell ? std::string() : m_phaseMessage;
            }
            SetPhaseMessage(taken.EndMessage(own));
        }
    } catch (const std::bad_alloc&) {
        result = kQVUpdaterNoMemory;
    } catch (...) {
        result = kQVUpdaterBadArgument;
    }
    m_result.store(result, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        m_workerEnded = true;
    }
    m_workerChanged.notify_all();
}

int Updater::StartPhase(PhaseKind kind, int first, int second) {
    ClearMessage();
    {
        std::unique_lock<std::mutex> hold(m_workerLock);
        if (WorkerRunning()) {
            return kQVUpdaterBusy;
        }
    }
    JoinWorker();  // an ended worker: release its thread before the next

    switch (kind) {
    case PhaseKind::Check:
        break;
    case PhaseKind::Patch:
    case PhaseKind::Verify:
    case PhaseKind::Download:
    case PhaseKind::Seed:
    case PhaseKind::LevelDownload:
    case PhaseKind::LevelInstall: {
        if (kind == PhaseKind::Patch) {
            m_patchMode = first;
            m_checkOnly = 0;  // an earlier check-only verify's flag is no patch's
        } else if (kind == PhaseKind::Verify) {
            m_fullCheck = first;
            m_checkOnly = second;
        }
        {
            std::lock_guard<std::mutex> hold(m_transferLock);
            if (m_status) {
                *m_status = QVUpdaterStatus{};
            }
            m_statusCarried = QVUpdaterStatus{};
            m_lastView = nullptr;
        }
        std::lock_guard<std::mutex> hold(m_progressLock);
        if (m_progress) {
            m_progress->Clear();
            m_progress->SetWeights(kind);
        }
        m_progressMark = 0;
        m_progressComplete = false;
        break;
    }
    }
    m_trace.Clear();
    SetPhaseMessage({});
    if (m_client) {
        m_client->Rearm();
    }
    m_stopFlag.store(0, std::memory_order_relaxed);
    m_result.store(kQVUpdaterThreadFailure, std::memory_order_relaxed);

    std::lock_guard<std::mutex> hold(m_workerLock);
    try {
        m_workerExists = true;
        m_workerEnded = false;
        m_worker = std::thread([this, kind] { WorkerMain(kind); });
    } catch (const std::system_error& e) {
        m_workerExists = false;
        SetMessage(kStartMessages[static_cast<size_t>(kind)], e.code().value());
        return kQVUpdaterThreadFailure;
    }
    return kQVUpdaterOk;
}

int Updater::Stop() {
    ClearMessage();
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        if (!WorkerRunning()) {
            return kQVUpdaterNoWorker;
        }
        m_stopFlag.store(1, std::memory_order_relaxed);
    }
    m_workerChanged.notify_all();
    if (m_client) {
        m_client->Interrupt();
    }
    return kQVUpdaterOk;
}

int Updater::IsCompleted(int* result) {
    ClearMessage();
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        if (!m_workerExists) {
            return kQVUpdaterNoWorker;
        }
        if (!m_workerEnded) {
            return kQVUpdaterBusy;
        }
        if (result != nullptr) {
            *result = m_result.load(std::memory_order_relaxed);
        }
    }
    // A failed phase's cause is the message of the poll that reports its end, and of no
    // later call: the next poll clears it as it clears every message, so a later failure
    // is never told with this one's cause.
    std::lock_guard<std::mutex> hold(m_messageLock);
    if (!m_phaseMessage.empty()) {
        m_message = std::move(m_phaseMessage);
        m_phaseMessage.clear();
    }
    return kQVUpdaterOk;
}

bool Updater::OnProcess(HttpDownloader*) { return !StopRequested(); }

bool Updater::PauseOrStop(int ms) {
    std::unique_lock<std::mutex> hold(m_workerLock);
    return m_workerChanged.wait_for(hold, std::chrono::milliseconds(ms),
                                    [this] { return StopRequested(); });
}

// ---- getters ----

int Updater::CheckUpdate(int* needPatch, int* needDownload) const {
    if (needPatch == nullptr || needDownload == nullptr) {
        return kQVUpdaterBadArgument;
    }
    const int localVersion = m_localVersion.load(std::memory_order_relaxed);
    const int localIndex = m_localIndex.load(std::memory_order_relaxed);
    const int serverVersion = m_serverVersion.load(std::memory_order_relaxed);
    const int serverIndex = m_serverIndex.load(std::memory_order_relaxed);
    *needPatch = 0;
    *needDownload = 0;
    if (localVersion == serverVersion) {
        *needDownload = localIndex < serverIndex ? 1 : 0;
    } else {
        *needPatch = 1;
        *needDownload = serverIndex > 0 ? 1 : 0;
    }
    return kQVUpdaterOk;
}

template <class T, class Read>
int Updater::ReadProgress(T* total, T* done, const Read& read) {
    if (total == nullptr || done == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::lock_guard<std::mutex> hold(m_progressLock);
    if (!m_progress) {
        return kQVUpdaterNoComponent;
    }
    read(*m_progress, *total, *done);
    return kQVUpdaterOk;
}

int Updater::GetUpdateSize(uint64_t* total, uint64_t* done) {
    return ReadProgress(total, done, [this](const UpdaterProgress& progress, uint64_t& all, uint64_t& part) {
        progress.Weighted(all, part);
        // A part of the phase that adds work late (the pre-download after a patch) must not
        // move the figure back, and a phase that has ended well shows all of it done.
        if (m_progressComplete) {
            part = all;
        }
        m_progressMark = part = std::max(part, m_progressMark);
    });
}

int Updater::GetUpdateFileCount(int* total, int* done) {
    return ReadProgress(total, done, [](const UpdaterProgress& progress, int& all, int& part) {
        const uint32_t fileTotal = progress.fileTotal;
        const uint32_t fileDone = progress.fileDone < fileTotal ? progress.fileDone : fileTotal;
        all = static_cast<int>(fileTotal);
        part = static_cast<int>(fileDone);
    });
}

int Updater::GetStatus(QVUpdaterStatus* out) {
    if (out == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_status) {
        *out = QVUpdaterStatus{};
        return kQVUpdaterOk;
    }
    if (m_transferActive && m_transferView != nullptr) {
        QVUpdaterStatus sums{};
        m_transferView->AddStatus(sums);
        // The byte counters run over the phase: what torrents of an earlier part of it
        // brought stays counted, and a torrent released within a part never lowers them.
        const auto keep = [](uint64_t carried, uint64_t now, uint64_t shown) {
            return std::max(carried + now, shown);
        };
        sums.m_downloaded = keep(m_statusCarried.m_downloaded, sums.m_downloaded, m_status->m_downloaded);
        sums.m_uploaded = keep(m_statusCarried.m_uploaded, sums.m_uploaded, m_status->m_uploaded);
        sums.m_httpDownloaded =
            keep(m_statusCarried.m_httpDownloaded, sums.m_httpDownloaded, m_status->m_httpDownloaded);
        sums.m_reserved = 0;
        *m_status = sums;
    }
    *out = *m_status;
    return kQVUpdaterOk;
}

int Updater::CollectFiles(std::vector<TransferFileEntry>& files) {
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_transferActive || m_transferView == nullptr) {
        return kQVUpdaterOk;
    }
    return m_transferView->AddFiles(files);
}

int Updater::CollectPeers(std::vector<TransferPeerEntry>& peers) {
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_transferActive || m_transferView == nullptr) {
        return kQVUpdaterOk;
    }
    return m_transferView->AddPeers(peers);
}

void Updater::SetTransferActive(TransferView* view) {
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (view == nullptr && m_transferView != nullptr) {
        m_lastView = m_transferView;
    } else if (view != nullptr && m_lastView != nullptr && view != m_lastView) {
        // Another part of the phase with torrents of its own: its counters add to what the
        // last part showed (the torrents of that part are not walked again once it ended).
        if (m_status) {
            m_statusCarried.m_downloaded = m_status->m_downloaded;
            m_statusCarried.m_uploaded = m_status->m_uploaded;
            m_statusCarried.m_httpDownloaded = m_status->m_httpDownloaded;
        }
        m_lastView = nullptr;
    }
    m_transferActive = view != nullptr;
    m_transferView = view;
}

void Updater::ClearTransferActive() { SetTransferActive(nullptr); }

void Updater::UpdateProgress(const std::function<void(UpdaterProgress&)>& fn) {
    std::lock_guard<std::mutex> hold(m_progressLock);
    if (m_progress) {
        fn(*m_progress);
    }
}

// ---- texts ----

int Updater::SetMessage(const char* format, ...) {
    if (format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    std::string text = VStringPrintf(format, args);
    va_end(args);
    const bool cut = CutToUtf16Units(text, kMessageUnits - 1);
    std::lock_guard<std::mutex> hold(m_messageLock);
    m_message = std::move(text);
    return cut ? -1 : 0;
}

void Updater::ClearMessage() {
    std::lock_guard<std::mutex> hold(m_messageLock);
    m_message.clear();
}

std::string Updater::Message() const {
    std::lock_guard<std::mutex> hold(m_messageLock);
    return m_message;
}

bool Updater::FormatPath(std::string& out, const char* format, ...) {
    if (format == nullptr) {
        return false;
    }
    va_list args;
    va_start(args, format);
    std::string text = VStringPrintf(format, args);
    va_end(args);
    if (Utf16UnitsOf(text) > kPathUnits - 1) {
        return false;  // a cut path would name another file
    }
    out = std::move(text);
    return true;
}

std::string Updater::VersionInfoPath() const {
    std::string path;
    if (!FormatPath(path, "%s/VersionInfo_%s.ini", m_installDir.c_str(), m_gameId.c_str())) {
        return {};
    }
    return path;
}

}  // namespace qv
