#include "updater/updater.h"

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
            return 3;
        }
        m_http->SetProcessHandler(this);
        int clientResult = 0;
        m_client = linkFactory ? linkFactory(clientResult) : MakeUpdateServerLink(clientResult);
        if (!m_client) {
            if (clientResult == 2) {
                Teardown();
                return 2;
            }
            Teardown();
            SetMessage("\nni%d", clientResult);
            return 3;
        }
        m_progress = std::make_unique<UpdaterProgress>();
        m_status = std::make_unique<QVUpdaterStatus>();
        *m_status = QVUpdaterStatus{};
        m_languages = std::make_unique<LanguageManager>();
    } catch (const std::bad_alloc&) {
        Teardown();
        return 2;
    }
    return 0;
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
    return 0;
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
        return 3;
    }
}

void Updater::WorkerMain(PhaseKind kind) {
    int result = 7;
    try {
        result = RunPhase(kind);
    } catch (const std::bad_alloc&) {
        result = 2;
    } catch (...) {
        result = 1;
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
            return 5;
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
        } else if (kind == PhaseKind::Verify) {
            m_fullCheck = first;
            m_checkOnly = second;
        }
        {
            std::lock_guard<std::mutex> hold(m_transferLock);
            if (m_status) {
                *m_status = QVUpdaterStatus{};
            }
        }
        std::lock_guard<std::mutex> hold(m_progressLock);
        if (m_progress) {
            m_progress->Clear();
            m_progress->SetWeights(kind);
        }
        break;
    }
    }
    m_trace.Clear();
    if (m_client) {
        m_client->Rearm();
    }
    m_stopFlag.store(0, std::memory_order_relaxed);
    m_result.store(7, std::memory_order_relaxed);

    std::lock_guard<std::mutex> hold(m_workerLock);
    try {
        m_workerExists = true;
        m_workerEnded = false;
        m_worker = std::thread([this, kind] { WorkerMain(kind); });
    } catch (const std::system_error& e) {
        m_workerExists = false;
        SetMessage(kStartMessages[static_cast<size_t>(kind)], e.code().value());
        return 7;
    }
    return 0;
}

int Updater::Stop() {
    ClearMessage();
    {
        std::lock_guard<std::mutex> hold(m_workerLock);
        if (!WorkerRunning()) {
            return 4;
        }
        m_stopFlag.store(1, std::memory_order_relaxed);
    }
    m_workerChanged.notify_all();
    if (m_client) {
        m_client->Interrupt();
    }
    return 0;
}

int Updater::IsCompleted(int* result) {
    ClearMessage();
    std::lock_guard<std::mutex> hold(m_workerLock);
    if (!m_workerExists) {
        return 4;
    }
    if (!m_workerEnded) {
        return 5;
    }
    if (result != nullptr) {
        *result = m_result.load(std::memory_order_relaxed);
    }
    return 0;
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
        return 1;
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
    return 0;
}

int Updater::GetUpdateSize(uint64_t* total, uint64_t* done) {
    if (total == nullptr || done == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> hold(m_progressLock);
    if (!m_progress) {
        return 3;
    }
    m_progress->Weighted(*total, *done);
    return 0;
}

int Updater::GetUpdateFileCount(int* total, int* done) {
    if (total == nullptr || done == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> hold(m_progressLock);
    if (!m_progress) {
        return 3;
    }
    const uint32_t fileTotal = m_progress->fileTotal;
    const uint32_t fileDone = m_progress->fileDone < fileTotal ? m_progress->fileDone : fileTotal;
    *total = static_cast<int>(fileTotal);
    *done = static_cast<int>(fileDone);
    return 0;
}

int Updater::GetStatus(QVUpdaterStatus* out) {
    if (out == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_status) {
        *out = QVUpdaterStatus{};
        return 0;
    }
    if (m_transferActive && m_transferView != nullptr) {
        *m_status = QVUpdaterStatus{};
        m_transferView->AddStatus(*m_status);
        m_status->m_reserved = 0;
    }
    *out = *m_status;
    return 0;
}

int Updater::CollectFiles(std::vector<TransferFileEntry>& files) {
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_transferActive || m_transferView == nullptr) {
        return 0;
    }
    return m_transferView->AddFiles(files);
}

int Updater::CollectPeers(std::vector<TransferPeerEntry>& peers) {
    std::lock_guard<std::mutex> hold(m_transferLock);
    if (!m_transferActive || m_transferView == nullptr) {
        return 0;
    }
    return m_transferView->AddPeers(peers);
}

void Updater::SetTransferActive(TransferView* view) {
    std::lock_guard<std::mutex> hold(m_transferLock);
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
