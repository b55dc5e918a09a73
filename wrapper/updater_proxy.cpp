/*
 * Runs an updater module, loaded as a dynamic library, on a worker thread and reports its state to
 * a polling caller. Create checks the caller's settings, StartWorker launches one run at a time,
 * and WorkerMain publishes the result that IsCompleted later hands back. A check run compares
 * versions with the server for method 5 and binds the module, which a patch or verify run then
 * needs. Module events arrive through OnGameUpdaterEvent, which fills the file list, progress and
 * error state and wakes the waiting worker. Separate mutexes guard the messages, progress, file
 * list and wake-up condition, while atomic values carry the stop, done and result signals.
 */
#include "wrapper/updater_proxy.h"


#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "common/util/exported_text.h"
#include "common/util/names.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "updater/result_text.h"
#include "platform/text_codec.h"

namespace qv::wrapper {

namespace {

constexpr size_t kMaxEventTextUnits = 4096;  // bound on a module's zero-terminated text

// Guards both test overrides below, which are shared by the whole process rather than held per
// proxy.
std::mutex g_testLock;
std::string g_testFolder;
std::map<int, std::string> g_testFiles;

// A module's zero-terminated UTF-16 text as UTF-8; false when it is unterminated within
// the bound or holds a broken surrogate.
bool ReadModuleText(const char16_t* text, std::string& out) {
    // The text must end before the bound: 4095 units followed by a zero pass, while 4096 non-zero
    // units are refused, even if a zero comes next.
    size_t n = 0;
    while (n < kMaxEventTextUnits && text[n] != 0) {
        ++n;
    }
    if (n == kMaxEventTextUnits) {
        return false;
    }
    return Utf16ToUtf8(std::u16string_view(text, n), out);
}

// UTF-8 into a zeroed UTF-16 field of `units` + 1 elements; false when it does not fit.
bool PutWide(const std::string& text, char16_t* field, size_t units) {
    // No terminator is copied. The text ends correctly because the field was zeroed beforehand and
    // has one element more than `units`, so a text of exactly `units` units still fits.
    std::u16string wide;
    if (!Utf8ToUtf16(text, wide) || wide.size() > units) {
        return false;
    }
    std::memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
    return true;
}

// Like PutWide it writes no terminator and relies on the block having been zeroed; a text of
// exactly `bytes` bytes is accepted.
bool PutNarrow(const std::string& text, char* field, size_t bytes) {
    if (text.size() > bytes) {
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    return true;
}

std::chrono::milliseconds LimitSetting(const IniFile& ini, const char* key) {
    // Zero and negative settings fall back to 60000 ms just as an absent key does, so no limit is
    // ever zero or negative.
    const int value = ini.GetInt("UpdateServer", key, 60000);
    return std::chrono::milliseconds(value > 0 ? value : 60000);
}

}  // namespace

// Null marks a method without a module; BindGameUpdater turns it into kQVUpdaterBadArgument.
// SetMethodCode accepts the same three codes, so a new method has to be added in both places and
// in CreateGameUpdater.
const char* ModuleFileForMethod(int methodCode) {
    switch (methodCode) {
    case 2: return "QVV2Updater.dll";
    case 4: return "VarnethIntUpdater.dll";
    case 5: return "QVUniUpdater2.dll";
    default: return nullptr;
    }
}

std::string WrapperFolder() {
    {
        // The test folder is returned as a copy made under the lock, so a later override cannot
        // change it while the caller reads it.
        std::lock_guard<std::mutex> guard(g_testLock);
        if (!g_testFolder.empty()) {
            return g_testFolder;
        }
    }
    // This function's own address identifies the binary that holds the code, so modules and
    // settings are looked for beside the wrapper and not beside the host program.
    return FolderOfAddress(reinterpret_cast<const void*>(&WrapperFolder));
}

void SetModuleFolderForTest(const std::string& folder) {
    // An empty folder removes the override, because WrapperFolder tests for emptiness.
    std::lock_guard<std::mutex> guard(g_testLock);
    g_testFolder = folder;
}

void SetModuleFileForTest(int methodCode, const std::string& dllName) {
    // Overrides are kept per method code, and an empty name brings back the built-in one.
    // BindGameUpdater reads them at binding time, so a change does not affect a module that is
    // already bound.
    std::lock_guard<std::mutex> guard(g_testLock);
    if (dllName.empty()) {
        g_testFiles.erase(methodCode);
    } else {
        g_testFiles[methodCode] = dllName;
    }
}

namespace {

// The words for a run's result: the two module codes that reach the caller as they are
// have their own, the rest are the updater library's.
const char* RunResultText(int result) {
    switch (result) {
    case kGameUpdaterErrorGameMissing: return "the game's files are missing";
    case kGameUpdaterErrorConnectionLost: return "the connection to the update server broke during an exchange";
    default: return ResultText(result);
    }
}

}  // namespace

// Several module codes share one result: 3 and 4 both become kQVUpdaterRequestFailed, and a
// refused link becomes a write failure. RunModule sets a separate message for the link case, since
// the result alone no longer tells it apart. Unknown codes become kQVUpdaterBadArgument.
int MapGameUpdaterError(int moduleCode) {
    switch (moduleCode) {
    case 0: return kQVUpdaterOk;
    case kGameUpdaterErrorInternal: return kQVUpdaterThreadFailure;
    case kGameUpdaterErrorConnect: return kQVUpdaterConnectFailed;
    case 3: return kQVUpdaterRequestFailed;
    case 4: return kQVUpdaterRequestFailed;
    case 5: return kQVUpdaterCreateFailed;
    case 6: return kQVUpdaterOpenFailed;
    case kGameUpdaterErrorWriteFailed: return kQVUpdaterWriteFailed;
    case 8: return kQVUpdaterFetchFailed;
    case 9: return kQVUpdaterStopped;
    case 10: return kQVUpdaterDeltaFailed;
    case 11: return kQVUpdaterSharingViolation;
    case kGameUpdaterErrorLinkRefused: return kQVUpdaterWriteFailed;
    // The launcher tells these two apart itself, so they reach it as they are.
    case kGameUpdaterErrorGameMissing: return kGameUpdaterErrorGameMissing;
    case kGameUpdaterErrorConnectionLost: return kGameUpdaterErrorConnectionLost;
    default: return kQVUpdaterBadArgument;
    }
}

int UpdaterProxy::Create(const QVUpdaterCreateInfo* info, UpdaterProxy** out) {
    // `out` is written only on success. Every failure return leaves it untouched, and the
    // unique_ptr destroys the half-built proxy.
    if (info == nullptr || out == nullptr || info->m_gameId == nullptr ||
        info->m_installDir == nullptr || info->m_updateServer == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::unique_ptr<UpdaterProxy> proxy(new (std::nothrow) UpdaterProxy());
    if (!proxy) {
        return kQVUpdaterNoMemory;
    }
    try {
        proxy->m_gameId = info->m_gameId;
        proxy->m_installDir = info->m_installDir;
        size_t dirUnits = 0;
        // Lengths are checked here against the limits of the creation block, so names that cannot
        // fit are refused before a run starts instead of in CreateGameUpdater.
        if (!IsPlainName(proxy->m_gameId, kBlockGameIdUnits) || !Utf16Length(proxy->m_installDir, dirUnits) ||
            dirUnits > kBlockGameDirUnits) {
            return kQVUpdaterBadArgument;
        }
        // "host[:port]": the host ends at the last ':'; the port is the decimal number
        // behind it, cut to 16 bits as the original reads it; no ':' gives 27500.
        std::string server = info->m_updateServer;
        if (const size_t colon = server.rfind(':'); colon != std::string::npos) {
            const std::string digits = server.substr(colon + 1);
            // The cast keeps the low 16 bits: a parsed 70000 becomes 70000 - 65536 = 4464. Text
            // without a leading number gives port 0, not the default port.
            proxy->m_serverPort = static_cast<uint16_t>(IniFile::ParseLeadingInt(digits, 0));
            server.resize(colon);
        } else {
            proxy->m_serverPort = kWrapperDefaultPort;
        }
        // The length is tested after the port was cut off, so only the host part counts against
        // the block's field.
        if (server.size() > kBlockHostBytes) {
            return kQVUpdaterBadArgument;
        }
        proxy->m_serverHost = server;
        IniFile settings;
        // path-text: the wrapper's settings beside it; no game folder
        settings.Load(WrapperFolder() + "/" + kWrapperSettingsFile);
        proxy->m_limits.connect = LimitSetting(settings, "ConnectTimeoutMs");
        proxy->m_limits.answer = LimitSetting(settings, "AnswerTimeoutMs");
        proxy->m_limits.send = LimitSetting(settings, "SendTimeoutMs");
        proxy->m_limits.receive = LimitSetting(settings, "ReceiveTimeoutMs");
    } catch (const std::bad_alloc&) {
        // Copying strings and reading settings can throw; the exception is turned into a result
        // code here.
        return kQVUpdaterNoMemory;
    }
    *out = proxy.release();
    return kQVUpdaterOk;
}

UpdaterProxy::~UpdaterProxy() {
    // The order matters: the flag is set before the wake-up so that the woken worker sees it, and
    // the join comes before the clean-up because the worker still calls through the module binding
    // and uses the file list.
    m_stopFlag.store(1);
    Wake();
    if (m_worker.joinable()) {
        m_worker.join();
    }
    ResetFileList();
    UnbindGameUpdater();
}

// Later steps depend on this code: it selects the module, decides whether a check asks the server,
// and picks the addresses handed to the module.
int UpdaterProxy::SetMethodCode(int code) {
    if (code != 2 && code != 4 && code != 5) {
        return kQVUpdaterBadArgument;
    }
    m_methodCode = code;
    return kQVUpdaterOk;
}

int UpdaterProxy::StartWorker(Run run, int fullCheck) {
    ClearMessage();
    // A finished thread stays joinable until it is joined, and assigning to a joinable std::thread
    // terminates the process. The old one is therefore joined here, which is quick because its
    // last act was to clear m_workerRunning.
    if (m_worker.joinable()) {
        if (m_workerRunning.load()) {
            return kQVUpdaterBusy;
        }
        m_worker.join();
    }
    // Kept for RunModule, which looks at it only in a verify run, so a patch run may leave the old
    // value in place.
    if (run == Run::Verify) {
        m_fullCheck = fullCheck;
    }
    // A check moves no files, so it leaves the progress of the previous run readable.
    if (run != Run::Check) {
        std::lock_guard<std::mutex> guard(m_progressLock);
        m_progressTotal = 0;
        m_progressDone = 0;
    }
    m_errorTrace.Clear();
    // Cleared only after the old worker was joined; clearing it earlier could take a stop request
    // away from a run that is still going.
    m_stopFlag.store(0);
    m_result.store(7);
    // Set before the thread exists. Set afterwards, it could overwrite the `false` of a worker
    // that had already finished, and the proxy would stay busy for good.
    m_workerRunning.store(true);
    try {
        m_worker = std::thread(&UpdaterProxy::WorkerMain, this, run);
    } catch (...) {
        m_workerRunning.store(false);
        return kQVUpdaterThreadFailure;
    }
    m_workerStarted = true;
    return kQVUpdaterOk;
}

int UpdaterProxy::LockInstallFolder(FolderLock& lock, GameFolderLock& taken) {
    // Lets the lock attempt wait between tries while still answering a stop: the wait returns true
    // as soon as Stopping() holds, and false when the time runs out first.
    const auto pause = [this](int ms) {
        std::unique_lock<std::mutex> guard(m_wakeLock);
        return m_wakeCond.wait_for(guard, std::chrono::milliseconds(ms), [this] { return Stopping(); });
    };
    // The lock object belongs to WorkerMain, so it outlives this call and covers the module's
    // whole run. m_game receives the opened folder and is closed at once when the run does not go
    // on.
    taken = LockGameFolder(m_installDir, lock, pause, &m_game);
    if (!taken.GoesOn()) m_game.Close();
    const int result = taken.Result();
    // A stop was asked for by the caller, so it leaves no lock failure in the trace or the
    // message.
    if (result != kQVUpdaterOk && result != kQVUpdaterStopped) {
        SayLock(taken);
    }
    return result;
}

void UpdaterProxy::SayLock(const GameFolderLock& taken) {
    // The text goes to m_runMessage, not m_message: the caller sees it only once IsCompleted
    // reports the end of the run.
    m_errorTrace.Push(steps::LCK);
    m_errorTrace.SetDetail("%s", taken.detail.c_str());
    m_errorTrace.SetFileName(taken.path.c_str());
    std::lock_guard<std::mutex> guard(m_messageLock);
    m_runMessage = taken.message;
}

void UpdaterProxy::WorkerMain(Run run) {
    int result = kQVUpdaterBadArgument;
    {
        std::lock_guard<std::mutex> guard(m_messageLock);
        m_runMessage.clear();
    }
    // Declared outside the try block because the closing message below still needs it. The
    // FolderLock is declared inside, so it is destroyed before the result is published.
    GameFolderLock taken;
    try {
        FolderLock lock;
        switch (run) {
        case Run::Check: result = RunCheck(); break;
        case Run::Patch:
        case Run::Verify:
            result = LockInstallFolder(lock, taken);
            // The module runs only if the lock step returned kQVUpdaterOk, which includes the case
            // where the file system offers no locks.
            if (result == kQVUpdaterOk) result = RunModule(run == Run::Verify);
            m_heldPath.clear();
            m_game.Close();
            // A module that ran without the lock (the file system refuses locks) and
            // succeeded: the trace and the message say so.
            if (result == kQVUpdaterOk && taken.result == LockResult::Unsupported) {
                m_errorTrace.Clear();
                SayLock(taken);
            }
            break;
        case Run::Download: result = kQVUpdaterOk; break;  // the wrapper has no download phase
        case Run::Seed: result = RunSeed(); break;
        }
    } catch (const std::bad_alloc&) {
        // Nothing may escape from a thread function, since an uncaught exception there ends the
        // process. Exceptions become results instead.
        result = kQVUpdaterNoMemory;
    } catch (...) {
        result = kQVUpdaterBadArgument;
    }
    if (result != kQVUpdaterOk) {
        std::lock_guard<std::mutex> guard(m_messageLock);
        // A message set during the run, such as the one for a lock or a refused link, is more
        // precise than the general words for the result and is kept.
        if (m_runMessage.empty()) m_runMessage = RunResultText(result);
        // A failed run that went without the lock says so too.
        m_runMessage = taken.EndMessage(m_runMessage);
    }
    // The result is stored before the running flag falls. IsCompleted reads them in the opposite
    // order, so once it sees the run ended it also sees the final result.
    m_result.store(result);
    m_workerRunning.store(false);
}

int UpdaterProxy::Stop() {
    ClearMessage();
    // Stop only asks: it returns without waiting for the worker. The caller learns of the end
    // through IsCompleted, and the thread is joined by the next StartWorker or the destructor.
    if (!m_workerStarted || !m_workerRunning.load()) {
        return kQVUpdaterNoWorker;
    }
    m_stopFlag.store(1);
    Wake();
    return kQVUpdaterOk;
}

int UpdaterProxy::IsCompleted(int* result) {
    // Each poll first drops the message of the call before it, so a busy answer carries no old
    // text.
    ClearMessage();
    if (!m_workerStarted) {
        return kQVUpdaterNoWorker;
    }
    if (m_workerRunning.load()) {
        return kQVUpdaterBusy;
    }
    if (result != nullptr) {
        *result = m_result.load();
    }
    // A failed run's cause is the message of the poll that reports its end, and of no later
    // call (as the updater library's).
    std::lock_guard<std::mutex> guard(m_messageLock);
    if (!m_runMessage.empty()) {
        m_message = std::move(m_runMessage);
        // A moved-from string has an unspecified value, so it is cleared explicitly; otherwise a
        // later poll might report leftover text.
        m_runMessage.clear();
    }
    return kQVUpdaterOk;
}

void UpdaterProxy::ClearMessage() {
    std::lock_guard<std::mutex> guard(m_messageLock);
    m_message.clear();
}

int UpdaterProxy::CheckUpdate(int* needPatch, int* needDownload) const {
    *needPatch = 0;
    *needDownload = 0;
    // Only method 5 compares versions, using what the last check stored. The other methods always
    // report that nothing is needed, and no method asks for a separate download. Both pointers
    // must be valid.
    if (m_methodCode != 5) {
        return kQVUpdaterOk;
    }
    // With server version 8, a forwarding installation at 9 needs no patch and one at 8 does. The
    // addition is done unsigned because a signed one would be undefined at the largest int.
    if (m_forwarding != 0) {
        // Forwarding: the installation is one version ahead of the release on purpose.
        *needPatch = m_currentVersion != static_cast<int>(static_cast<uint32_t>(m_serverGlobalVersion) + 1u);
    } else if (m_currentVersion != m_serverGlobalVersion) {
        *needPatch = 1;
    } else {
        *needPatch = m_separateStatus != m_serverStepNo;
    }
    return kQVUpdaterOk;
}

int UpdaterProxy::GetUpdateSize(uint64_t* total, uint64_t* done) {
    // Progress is put on a fixed scale of 10000, with the first 100 given from the start. With 50
    // of 200 done the answer is 100 + 50 * 9900 / 200 = 2575.
    std::lock_guard<std::mutex> guard(m_progressLock);
    *total = 10000;
    // No total is known yet; this also keeps the division below from dividing by zero.
    if (m_progressTotal == 0) {
        *done = 100;
    } else {
        // Capped at the total so that `done` never exceeds 10000. Both values come from 32-bit
        // numbers, so the product with 9900 cannot overflow 64 bits.
        const uint64_t part = m_progressDone < m_progressTotal ? m_progressDone : m_progressTotal;
        *done = 100 + (part * 9900) / m_progressTotal;
    }
    return kQVUpdaterOk;
}

int UpdaterProxy::CopyFileList(QVUpdaterFileList* out) {
    // The caller gets a deep copy, made under the lock, because the module's events may change or
    // clear the list meanwhile. The copy is given back through FreeFileList.
    std::lock_guard<std::mutex> guard(m_fileListLock);
    const size_t count = m_fileList.size();
    // An empty list still gets one slot: calloc with a count of zero may return null, which would
    // look like a lack of memory.
    auto** items = static_cast<QVUpdaterFileInfo**>(std::calloc(count == 0 ? 1 : count, sizeof(void*)));
    if (items == nullptr) {
        out->m_count = 0;
        out->m_items = nullptr;
        return kQVUpdaterNoMemory;
    }
    for (size_t i = 0; i < count; ++i) {
        auto* entry = static_cast<QVUpdaterFileInfo*>(std::calloc(1, sizeof(QVUpdaterFileInfo)));
        char* path = entry != nullptr ? CopyText(m_fileList[i].m_path) : nullptr;
        if (path == nullptr) {
            std::free(entry);
            // Only the first i entries are complete, so a list of that length is freed together
            // with the array; the unfinished entry was released just above.
            QVUpdaterFileList partial{static_cast<int32_t>(i), items};
            FreeFileList(&partial);
            out->m_count = 0;
            out->m_items = nullptr;
            return kQVUpdaterNoMemory;
        }
        entry->m_path = path;
        entry->m_size = m_fileList[i].m_size;
        entry->m_done = m_fileList[i].m_done;
        entry->m_extra = 0;
        items[i] = entry;
    }
    out->m_count = static_cast<int32_t>(count);
    out->m_items = items;
    return kQVUpdaterOk;
}

int UpdaterProxy::FreeFileList(QVUpdaterFileList* list) {
    // Accepts null items and a null array. The list is left empty, so a second call finds nothing
    // to free.
    for (int32_t i = 0; i < list->m_count && list->m_items != nullptr; ++i) {
        if (list->m_items[i] != nullptr) {
            std::free(list->m_items[i]->m_path);
            std::free(list->m_items[i]);
        }
    }
    std::free(list->m_items);
    list->m_items = nullptr;
    list->m_count = 0;
    return kQVUpdaterOk;
}

// These readers do not call ClearMessage, so the text of the last IsCompleted poll can still be
// fetched after it.
const char* UpdaterProxy::ErrorLog() { return HandOut(m_errorLogOut, m_errorTrace.Text()); }
const char* UpdaterProxy::ErrorFileName() { return HandOut(m_errorFileOut, m_errorTrace.FileName()); }
const char* UpdaterProxy::ErrorMessage() {
    std::lock_guard<std::mutex> guard(m_messageLock);
    return HandOut(m_messageOut, m_message);
}

// ---- runs -------------------------------------------------------------------------------

int UpdaterProxy::RunCheck() {
    // Method 5 reads the installed version and asks the server before binding; the other methods
    // only bind. The module stays bound after the first success, so later checks skip that step.
    if (m_methodCode == 5) {
        ReadVersionInfo();
        const int opened = GetGameInfo::Open(m_serverHost, m_serverPort, &m_stopFlag, m_limits);
        if (opened != kQueryOk) {
            return opened == kQueryStopped ? kQVUpdaterStopped : kQVUpdaterConnectFailed;
        }
        // The addresses are asked for once per proxy, the version on every check. Each path after
        // a successful Open closes the connection before returning.
        if (!m_addressesKnown) {
            const int queried = QueryGameInfo();
            if (queried != kQVUpdaterOk) {
                GetGameInfo::Close();
                return queried;
            }
        }
        const int queried = QueryVersionInfo();
        GetGameInfo::Close();
        if (queried != kQVUpdaterOk) {
            return queried;
        }
    }
    if (m_module == nullptr) {
        return BindGameUpdater();
    }
    return kQVUpdaterOk;
}

void UpdaterProxy::ReadVersionInfo() {
    // Read as every file below the game folder is: from the folder held (every link on its way
    // judged), by the one reader's open, so a pipe at the name never holds the check and
    // another user's link is never read through. What cannot be read counts as no version.
    IniFile ini;
    std::string refused;
    const Folder game = Folder::OpenJudged(m_installDir, false, &refused);
    if (!game.Valid() || !ini.LoadIn(game, "VersionInfo_" + m_gameId + ".ini")) {
        ini.Parse("");
    }
    m_currentVersion = ini.GetInt("UpdInfo", "CurrentVersion", 0);
    m_separateStatus = ini.GetInt("UpdInfo", "SeparateStatus", 0);
    m_forwarding = ini.GetInt("UpdInfo", "Forwarding", 0);
    // A negative version voids the step with it: -3 with step 5 becomes 0 and 0, whereas version 7
    // with step -1 becomes 7 and 0.
    if (m_currentVersion < 0) {
        m_currentVersion = 0;
        m_separateStatus = 0;
    } else if (m_separateStatus < 0) {
        m_separateStatus = 0;
    }
}

namespace {

// One question of the check over the open query connection, for the proxy's game id:
// kQVUpdaterOk with the server's answer in record, or what the failure comes to.
template <class Record>
int askServer(bool stopping, const std::string& gameId,
              int (*request)(const std::shared_ptr<Record>&), std::shared_ptr<Record>& record) {
    // Three outcomes are kept apart: a stop, a failed exchange (kQVUpdaterRequestFailed), and an
    // answer that arrived but carries a non-zero m_result (kQVUpdaterAnswerRefused).
    if (stopping) {
        return kQVUpdaterStopped;
    }
    record = std::make_shared<Record>();
    record->m_gameId = gameId;
    const int r = request(record);
    if (r == kQueryStopped) {
        return kQVUpdaterStopped;
    }
    if (r != kQueryOk) {
        return kQVUpdaterRequestFailed;
    }
    return record->m_result != 0 ? kQVUpdaterAnswerRefused : kQVUpdaterOk;
}

}  // namespace

int UpdaterProxy::QueryGameInfo() {
    std::shared_ptr<GameInfoResult> record;
    const int asked = askServer(Stopping(), m_gameId, &GetGameInfo::RequestGameInfo, record);
    if (asked != kQVUpdaterOk) {
        return asked;
    }
    // The server must name method 5 as well. m_addressesKnown is set only after this test, so a
    // refused or failed query is repeated by the next check.
    if (record->m_updateMethodCode != 5) {
        return kQVUpdaterAnswerRefused;
    }
    m_repositoryAddress = record->m_repositoryServerAddress;
    m_updateServerAddress2 = record->m_updateServerAddress2;
    m_addressesKnown = true;
    return kQVUpdaterOk;
}

int UpdaterProxy::QueryVersionInfo() {
    std::shared_ptr<VersionInfoResult> record;
    const int asked = askServer(Stopping(), m_gameId, &GetGameInfo::RequestVersionInfo, record);
    if (asked != kQVUpdaterOk) {
        return asked;
    }
    m_serverGlobalVersion = static_cast<int>(record->m_globalVersion);
    m_serverStepNo = static_cast<int>(record->m_currentSeparateStepNo);
    // A usable answer has a version of at least 1; step 0 is valid.
    return m_serverGlobalVersion > 0 && m_serverStepNo >= 0 ? kQVUpdaterOk : kQVUpdaterAnswerRefused;
}

int UpdaterProxy::BindGameUpdater() {
    const char* file = ModuleFileForMethod(m_methodCode);
    if (file == nullptr) {
        return kQVUpdaterBadArgument;
    }
    std::string name = file;
    {
        // The override is looked up under the lock and copied, so the load below runs without
        // holding it.
        std::lock_guard<std::mutex> guard(g_testLock);
        if (auto it = g_testFiles.find(m_methodCode); it != g_testFiles.end()) {
            name = it->second;
        }
    }
    std::string error;
    auto module = LoadedLibrary::Load(WrapperFolder(), name, error);
    if (!module) {
        return kQVUpdaterNoComponent;
    }
    GameUpdaterBinding b;
    if (!b.Bind(*module)) {
        return kQVUpdaterNoComponent;  // the module is unloaded with `module`
    }
    // Stored only after loading and binding both succeeded, so a non-null m_module means the
    // binding is filled. The module must be kept as long as the binding, whose functions live in
    // it.
    m_binding = b;
    m_module = std::move(module);
    return kQVUpdaterOk;
}

void UpdaterProxy::UnbindGameUpdater() {
    // The functions are forgotten before the library that contains them is released.
    m_binding = GameUpdaterBinding{};
    m_module.reset();
}

int UpdaterProxy::CreateGameUpdater() {
    // The module is bound by a check run, so a patch or verify run without an earlier successful
    // check ends here.
    if (m_module == nullptr) {
        return kQVUpdaterNoComponent;
    }
    if (m_methodCode != 2 && m_methodCode != 4 && m_methodCode != 5) {
        return kQVUpdaterBadArgument;
    }
    auto block = std::make_unique<GameUpdaterCreateBlock>();
    // Zeroing supplies the terminators that PutWide and PutNarrow leave out.
    std::memset(block.get(), 0, sizeof *block);
    block->m_header0 = 0;
    block->m_header1 = 1;
    // Comes back as the first argument of every event, which is how the static callback finds its
    // proxy.
    block->m_context = this;
    block->m_callback = &UpdaterProxy::OnGameUpdaterEvent;
    block->m_serverPort = m_serverPort;
    const bool method5 = m_methodCode == 5;
    // The module is given the path of the folder held open when there is one, otherwise the
    // installation path. ShownPath later turns the held path back into the installation path in
    // the module's texts.
    m_heldPath = m_game.HeldPath();
    if (!PutWide(m_gameId, block->m_gameId, kBlockGameIdUnits) ||
        !PutWide(m_heldPath.empty() ? m_installDir : m_heldPath, block->m_gameDir, kBlockGameDirUnits) ||
        !PutNarrow(method5 ? m_repositoryAddress : m_serverHost, block->m_serverHost, kBlockHostBytes) ||
        (method5 && !PutNarrow(m_updateServerAddress2, block->m_serverHost2, kBlockHostBytes))) {
        return kQVUpdaterBadArgument;
    }
    void* instance = m_binding.create(block.get());
    m_instance.store(instance);
    return instance == nullptr ? kQVUpdaterNoComponent : kQVUpdaterOk;
}

int UpdaterProxy::RunModule(bool verify) {
    // Cleared before creation, since the module may already report its end from inside the create
    // call; clearing it later would lose that event.
    m_doneFlag.store(0);
    const int created = CreateGameUpdater();
    if (created != kQVUpdaterOk) {
        return created;
    }
    void* instance = m_instance.load();
    if (m_doneFlag.load() != 0) {
        // The module ended its work while it was being created (the first game's files
        // are missing): it is removed at once, and its code is the run's result, not
        // whatever its removal reports afterwards.
        const int code = m_gameUpdaterError.load();
        m_binding.remove(instance);
        m_instance.store(nullptr);
        return MapGameUpdaterError(code);
    }
    // A verify run with m_fullCheck at 0 uses the ordinary start, exactly as a patch run does.
    const int started = verify && m_fullCheck != 0 ? m_binding.fullCheck(instance) : m_binding.start(instance);
    // For method 4 a non-zero return is not taken as a failure; the run goes on and waits for the
    // module's own events.
    if (started != 0 && m_methodCode != 4) {
        m_binding.remove(instance);
        m_instance.store(nullptr);
        return kQVUpdaterNoWorker;
    }
    while (true) {
        // The stop is tested first, so a run that was stopped and finished in the same moment
        // reports kQVUpdaterStopped.
        if (Stopping()) {
            break;
        }
        if (m_doneFlag.load() != 0) {
            const int code = m_gameUpdaterError.load();  // before the removal's own events
            ResetFileList();
            m_binding.remove(instance);
            m_instance.store(nullptr);
            if (code == kGameUpdaterErrorLinkRefused) {
                // A write failure in the result, a link in the words (the file names it).
                std::lock_guard<std::mutex> guard(m_messageLock);
                m_runMessage = kRefusedLinkText;
            }
            return MapGameUpdaterError(code);
        }
        Nap();
    }
    // The instance is told to stop before it is removed, and m_instance is cleared last so that
    // events sent during the removal still find it.
    m_binding.stop(instance);
    if (m_methodCode == 2) {
        // The second game's module ends its worker when the closed socket wakes it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ResetFileList();
    m_binding.remove(instance);
    m_instance.store(nullptr);
    return kQVUpdaterStopped;
}

int UpdaterProxy::RunSeed() {
    // Does no work of its own: the run stays busy until a stop is asked for and therefore always
    // ends as stopped.
    while (!Stopping()) {
        Nap();
    }
    return kQVUpdaterStopped;
}

void UpdaterProxy::Nap() {
    // Wakes early on a stop or on the module's end, and after 100 ms at the latest, so RunModule
    // looks at its flags regularly.
    std::unique_lock<std::mutex> guard(m_wakeLock);
    m_wakeCond.wait_for(guard, std::chrono::milliseconds(100),
                        [this] { return Stopping() || m_doneFlag.load() != 0; });
}

void UpdaterProxy::Wake() {
    { std::lock_guard<std::mutex> guard(m_wakeLock); }
    // The lock taken and released just before closes a gap: without it, the notification could
    // fall between a waiter's test of the flags and its going to sleep, and be missed until the
    // wait times out.
    m_wakeCond.notify_all();
}

// ---- events -----------------------------------------------------------------------------

void UpdaterProxy::ResetFileList() {
    std::lock_guard<std::mutex> guard(m_fileListLock);
    // Each entry owns its path as C memory, which clearing the vector alone would not release.
    for (QVUpdaterFileInfo& entry : m_fileList) {
        std::free(entry.m_path);
    }
    m_fileList.clear();
}

int UpdaterProxy::OnGameUpdaterEvent(void* context, int type, const void* data) {
    if (context == nullptr) {
        return 1;
    }
    auto* proxy = static_cast<UpdaterProxy*>(context);
    // The return value is 0 for an event that was handled and 1 otherwise. Exceptions are caught
    // here because they must not travel into the module's code.
    try {
        switch (type) {
        case kGameUpdaterFinished: proxy->OnFinished(0); return 0;
        case kGameUpdaterStatusLine:
            return data == nullptr ? 1 : proxy->OnStatusLine(static_cast<const char16_t*>(data));
        case kGameUpdaterProgress:
            return data == nullptr ? 1 : proxy->OnProgress(static_cast<const GameUpdaterProgress*>(data));
        case kGameUpdaterReserved15:
        case kGameUpdaterReserved18: return 0;
        case kGameUpdaterFailed: {
            int code = 1;
            if (data != nullptr) {
                int32_t raw = 0;
                // Copied bytewise, so the data need not be aligned. Only the low 16 bits form the
                // code: 0x00030007 gives 7.
                std::memcpy(&raw, data, sizeof raw);
                code = static_cast<uint16_t>(raw & 0xFFFF);
            }
            proxy->OnFinished(code);
            return 0;
        }
        case kGameUpdaterErrorText:
            return data == nullptr ? 1 : proxy->OnErrorText(static_cast<const char16_t*>(data));
        default: return 1;
        }
    } catch (...) {
        return 1;  // out of memory: the event is dropped
    }
}

void UpdaterProxy::OnFinished(int code) {
    // The code is stored before the flag, so whoever sees the flag set reads the matching code.
    m_gameUpdaterError.store(code);
    m_doneFlag.store(1);
    Wake();
}

std::string UpdaterProxy::ShownPath(std::string text) const {
    if (m_heldPath.empty()) return text;
    for (std::size_t at = text.find(m_heldPath); at != std::string::npos; at = text.find(m_heldPath, at)) {
        const std::size_t end = at + m_heldPath.size();
        // With a held path ending in 7, a text that continues with 1 names descriptor 71 and must
        // stay as it is.
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            at = end;  // another descriptor's number that starts alike
            continue;
        }
        text.replace(at, m_heldPath.size(), m_installDir);
        // The search resumes behind the inserted path, so an installation path that itself
        // contains the held path cannot cause an endless loop.
        at += m_installDir.size();
    }
    return text;
}

int UpdaterProxy::OnStatusLine(const char16_t* text) {
    std::string line;
    if (!ReadModuleText(text, line)) {
        return 1;
    }
    line = ShownPath(std::move(line));
    std::lock_guard<std::mutex> guard(m_fileListLock);
    // The last entry stands for the current file, and repeated lines for it add nothing. Only that
    // entry is compared, so a file named again after another one gets a new entry.
    if (!m_fileList.empty() && line == m_fileList.back().m_path) {
        return 0;
    }
    QVUpdaterFileInfo entry{};
    entry.m_path = CopyText(line);
    if (entry.m_path == nullptr) {
        return 1;
    }
    try {
        m_fileList.push_back(entry);
    } catch (...) {
        // The vector did not take the entry, so its path is still owned here.
        std::free(entry.m_path);
        return 1;
    }
    return 0;
}

int UpdaterProxy::OnProgress(const GameUpdaterProgress* progress) {
    const GameUpdaterBinding binding = m_binding;
    if (binding.downloadInfo == nullptr) {
        return 1;
    }
    // The event tells only the kind of progress; the numbers are fetched from the module's
    // instance.
    const GameUpdaterDownloadInfo* info = binding.downloadInfo(m_instance.load());
    if (info == nullptr) {
        return 1;
    }
    if (progress->m_kind == kGameUpdaterProgressFile) {
        const int64_t size = GameUpdaterLoad(info->m_fileSize);
        const int64_t received = GameUpdaterLoad(info->m_fileReceived);
        std::lock_guard<std::mutex> guard(m_fileListLock);
        if (!m_fileList.empty()) {
            // Negative values become 0, since a direct cast to unsigned would turn -1 into an
            // enormous size. The figures belong to the file of the latest status line.
            m_fileList.back().m_size = static_cast<uint64_t>(size < 0 ? 0 : size);
            m_fileList.back().m_done = static_cast<uint64_t>(received < 0 ? 0 : received);
        }
        return 0;
    }
    if (progress->m_kind == kGameUpdaterProgressOverall) {
        const int32_t total = GameUpdaterLoad(info->m_total);
        const int32_t done = GameUpdaterLoad(info->m_done);
        std::lock_guard<std::mutex> guard(m_progressLock);
        m_progressTotal = static_cast<uint64_t>(total < 0 ? 0 : total);
        m_progressDone = static_cast<uint64_t>(done < 0 ? 0 : done);
        return 0;
    }
    return 1;
}

int UpdaterProxy::OnErrorText(const char16_t* text) {
    std::string detail;
    if (!ReadModuleText(text, detail)) {
        return 1;
    }
    detail = ShownPath(std::move(detail));
    // The text is passed as an argument to "%s", so percent signs in it are not read as format
    // directives.
    m_errorTrace.SetDetail("%s", detail.c_str());
    std::string last;
    {
        std::lock_guard<std::mutex> guard(m_fileListLock);
        if (m_fileList.empty()) {
            return 0;
        }
        // Copied while the lock is held, because ResetFileList may free the path afterwards. The
        // error is attributed to the most recently listed file; with an empty list only the detail
        // is recorded.
        last = m_fileList.back().m_path;
    }
    m_errorTrace.SetFileName(last.c_str());
    return 0;
}

}  // namespace qv::wrapper
