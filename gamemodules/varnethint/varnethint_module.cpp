// VarnethIntUpdater.so: the first game's updater module. It brings the game's files up to
// date over the channel feed (channel_feed.h), swaps in a new game executable and launcher
// pack after the first channel, writes the version files after every channel, and packs
// the received resources into the game's archives (pack_archive.h). The wrapper drives it
// through the module interface (gamemodules/interface/game_updater_module.h).
//
// One updater per process: the state below is process-wide. The worker thread sends every
// event of a run; stop, pause and remove set the abort flag, shut the session's socket down
// so a waiting receive ends at once, and join the worker.
//
// Settings ("VarnethIntUpdater.ini" beside the module):
//   [Channel] Port (2003), ReceiveTimeoutMs (15000000), TrailerWaitMs (3500),
//             LaterReceiveTimeoutMs (30000)
//   [Files]   MaxFileBytes (268435456): the largest file received or decompressed
//   [Pack]    Key: the text the archives' DES key is made from (the game's own); never
//             logged. Without it the encrypted archives (Text, Kesa/KStext) are not
//             packed; the other groups are.
// Only the file beside the module is read: tests copy the module into a folder of their own
// with their settings beside it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/interface/write_failure.h"
#include "gamemodules/interface/game_updater_module.h"
#include "gamemodules/varnethint/channel_feed.h"
#include "gamemodules/varnethint/pack_archive.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "platform/text_codec.h"

namespace {

using namespace qv::varnethint;

// The instance qvCreateUpdater returns: copies of the creation values and a state.
struct ChannelUpdater {
    GameUpdaterCallback callback = nullptr;
    std::string host;  // resolved dotted address
    uint16_t port = 0;
    void* context = nullptr;
    std::string gameId;
    int32_t option = 0;
    std::string gameFolder;
    enum : int { kCreated = 0, kRunning = 1, kStopped = 2, kPaused = 3 };
    std::atomic<int> state{kCreated};
};

// Status texts of the module (the Korean column, which the module shows).
constexpr const char* kRowPressRun = "바르네스를 실행 하려면 '게임시작'을 누르십시오.";
constexpr const char* kRowAborted = "업데이트가 취소되었습니다.";
constexpr const char* kConnecting = "업데이트 서버에 접속합니다.";
constexpr const char* kStopped = "업데이트가 중단되었습니다.";

struct PackGroup {
    const char* status;
    const char* base;
    const char* folder;
    bool encrypted;
    bool bucketed;
    PackWriterKind writer;
};
constexpr PackGroup kGroups[] = {
    {"바르네스 Text 파일들을 묶고 있습니다.", "Text", "Text", true, false, PackWriterKind::Base},
    {"바르네스 Sprite 파일들을 묶고 있습니다.", "Sprite", "Sprite", false, true, PackWriterKind::Base},
    {"바르네스 Surf 파일들을 묶고 있습니다.", "Sprite", "Surf", false, true, PackWriterKind::Base},
    {"바르네스 Icon 파일들을 묶고 있습니다.", "Sprite", "Icon", false, true, PackWriterKind::Base},
    {"바르네스 Tile 파일들을 묶고 있습니다.", "Tile", "Tile", false, false, PackWriterKind::Base},
    {"케사 Text 파일들을 묶고 있습니다.", "Kesa/KStext", "Kesa/KStext", true, false, PackWriterKind::ContentSet},
    {"케사 Sprite 파일들을 묶고 있습니다.", "Kesa/KSsprite", "Kesa/KSsprite", false, false, PackWriterKind::ContentSet},
    {"케사 Surf 파일들을 묶고 있습니다.", "Kesa/KSsurf", "Kesa/KSsurf", false, false, PackWriterKind::ContentSet},
    {"케사 Icon 파일들을 묶고 있습니다.", "Kesa/KSicon", "Kesa/KSicon", false, false, PackWriterKind::ContentSet},
    {"케사 Tile 파일들을 묶고 있습니다.", "Kesa/KStile", "Kesa/KStile", false, false, PackWriterKind::ContentSet},
};

// Process-wide state (one updater per process).
struct ModuleState {
    std::mutex lock;  // guards worker start, stop and the client pointer
    GameUpdaterCallback callback = nullptr;
    void* context = nullptr;
    std::string serverAddress;  // dotted
    std::string workFolder;
    // The game folder held open since the module's creation: the module's own writes reach
    // their files from it without following a link.
    qv::Folder folder;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<bool> abort{false};
    VarnethIntDownloadInfo info{};
    ChannelRecord channels[4] = {{"time.dat"}, {"restime.dat"}, {"Kesa/KStime.dat"}, {"Kesa/KSrestime.dat"}};
    ChannelSession session;
    PackCipher cipher;
    ChannelSettings settings;
    ChannelFeedClient* client = nullptr;  // the running session's, for Shutdown

    // Unloading the module ends a run that is still going.
    ~ModuleState() {
        abort.store(true);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (client != nullptr) {
                client->Shutdown();
            }
        }
        if (worker.joinable()) {
            worker.join();
        }
    }
};

ModuleState& State() {
    static ModuleState state;
    return state;
}

void SendEvent(int type, const void* data) {
    ModuleState& s = State();
    if (s.callback != nullptr) {
        s.callback(s.context, type, data);
    }
}

void SendStatusLine(const std::string& utf8) {
    std::u16string line;
    if (utf8.empty() || !qv::Utf8ToUtf16(utf8, line)) {
        return;
    }
    if (line.size() > 259) {
        line.resize(259);
    }
    SendEvent(kGameUpdaterStatusLine, line.c_str());
}

void SendProgressEvent(int32_t kind, int32_t a, int32_t b) {
    const GameUpdaterProgress progress{kind, a, b};
    SendEvent(kGameUpdaterProgress, &progress);
}

void SendFailed(int32_t code) { SendEvent(kGameUpdaterFailed, &code); }

void SendErrorText(const std::string& utf8) {
    std::u16string text;
    if (!utf8.empty() && qv::Utf8ToUtf16(utf8, text)) {
        SendEvent(kGameUpdaterErrorText, text.c_str());
    }
}

// The failure code of a pack that cannot be read as an archive: the wrapper says a file could
// not be opened.
constexpr int32_t kPackUnreadable = 6;

std::string ModuleFolder() {
    return qv::FolderOfAddress(reinterpret_cast<const void*>(&ModuleFolder));
}

void LoadSettings(ModuleState& s) {
    qv::IniFile ini;
    // path-text: the module's settings beside it; no game folder
    ini.Load(ModuleFolder() + "/VarnethIntUpdater.ini");
    const int port = ini.GetInt("Channel", "Port", 2003);
    s.settings.port = static_cast<uint16_t>(port > 0 && port < 65536 ? port : 2003);
    auto ms = [&](const char* key, long long fallback) {
        const int v = ini.GetInt("Channel", key, 0);
        return std::chrono::milliseconds(v > 0 ? v : fallback);
    };
    s.settings.receiveTimeout = ms("ReceiveTimeoutMs", 15000000);
    s.settings.trailerWait = ms("TrailerWaitMs", 3500);
    s.settings.laterReceiveTimeout = ms("LaterReceiveTimeoutMs", 30000);
    const int maxFile = ini.GetInt("Files", "MaxFileBytes", static_cast<int>(kDefaultMaxFileBytes));
    s.settings.maxFileBytes = maxFile > 0 ? static_cast<uint64_t>(maxFile) : kDefaultMaxFileBytes;
    s.cipher.SetKey(ini.GetString("Pack", "Key"));
}

// Another descriptor of the game folder the module holds: the same folder, no path walked again.
qv::Folder HeldGameFolder() {
    const ModuleState& s = State();
    return s.folder.Duplicate();
}

// A version file read below the held game folder as its writes reach it. One that cannot
// be read as a plain file of the game (another user's link, a pipe, a device) counts as
// none, as a missing one does, and the run says which and why.
bool ReadVersionFile(const std::string& relative, uint32_t& value, bool& shortFile) {
    std::string bytes;
    shortFile = false;
    const int fd = qv::gamemodule::OpenGameFile(State().folder, relative);
    if (fd < 0) {
        if (errno != ENOENT) {
            const qv::gamemodule::ReadRefusal refusal =
                qv::gamemodule::DescribeReadRefusal(State().folder, relative, errno);
            SendStatusLine(refusal.file);
            SendErrorText(refusal.text);
        }
        return false;
    }
    const bool read = qv::gamemodule::ReadOpenGameFile(fd, bytes, 1 << 20);
    ::close(fd);
    if (!read) {
        return false;
    }
    if (bytes.size() < 4) {
        shortFile = true;
        return true;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    value = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

std::string LittleEndian(uint32_t v) {
    std::string out(4, '\0');
    for (int b = 0; b < 4; ++b) {
        out[b] = static_cast<char>(v >> (8 * b));
    }
    return out;
}

// False when the game's state is missing (time.dat or restime.dat missing or zero).
bool ReadVersionFiles() {
    ModuleState& s = State();
    for (int i = 0; i < 4; ++i) {
        uint32_t v = 0;
        bool isShort = false;
        s.channels[i].m_version = ReadVersionFile(s.channels[i].m_fileName, v, isShort) && !isShort ? v : 0;
        if (i == 1 && (s.channels[0].m_version == 0 || s.channels[1].m_version == 0)) {
            return false;
        }
    }
    uint32_t id = 0;
    bool isShort = false;
    if (ReadVersionFile("serverid.dat", id, isShort)) {
        s.session.m_serverId = isShort ? -1 : static_cast<int32_t>(id);
    }
    return true;
}

void WriteVersionFiles() {
    ModuleState& s = State();
    for (const ChannelRecord& record : s.channels) {
        if (record.m_version != 0) {
            qv::AtomicWriteFileIn(s.folder, record.m_fileName, LittleEndian(record.m_version));
        }
    }
    if (s.session.m_channelCount > 1) {
        qv::AtomicWriteFileIn(s.folder, "serverid.dat", LittleEndian(static_cast<uint32_t>(s.session.m_serverId)));
    }
}

// After channel 1: a new game executable and a new launcher pack take the old ones' places.
// The old executable is kept when the swap fails.
void SwapDeliveredFiles() {
    const qv::Folder& f = State().folder;
    struct stat st {};
    if (qv::StatIn(f, "varneth.new", st)) {
        qv::ChangeModeIn(f, "varneth.old", 0644);
        qv::RemoveFileIn(f, "varneth.old");
        const bool hadExe = qv::StatIn(f, "varneth.exe", st);
        qv::SetPlacedModeIn(f, "varneth.exe", "varneth.new", -1);  // the new program keeps the old one's execute bits
        if (hadExe && !qv::RenameIn(f, "varneth.exe", f, "varneth.old")) {
            SendStatusLine("Cannot replace varneth.exe: the old program stays.");
        } else if (!qv::RenameIn(f, "varneth.new", f, "varneth.exe")) {
            if (hadExe) {
                qv::RenameIn(f, "varneth.old", f, "varneth.exe");
            }
            SendStatusLine("Cannot replace varneth.exe: the old program stays.");
        }
    }
    if (qv::StatIn(f, "launcher.new", st)) {
        qv::ChangeModeIn(f, "launcher.pak", 0644);
        if (!qv::RenameIn(f, "launcher.new", f, "launcher.pak")) {
            SendStatusLine("Cannot replace launcher.pak.");
        }
    }
}

// Packs the groups' loose files. A group that cannot be packed (its pack or index not
// written, a damaged pack refused, its files unreadable) ends the run with a failure naming
// the file and why: false. Only the encrypted archives waiting for the pack key let the run go
// on without them.
bool PackAllGroups() {
    ModuleState& s = State();
    GameUpdaterStore(s.info.m_packing, 1);
    GameUpdaterStore(s.info.m_head.m_done, 0);
    GameUpdaterStore(s.info.m_head.m_total, s.session.m_extendedContent ? 10 : 5);
    SendProgressEvent(1, 0, 0);
    SendProgressEvent(2, 2, 1);
    PackWriter writer(HeldGameFolder(), s.cipher, [](const std::string& message) { SendStatusLine(message); });
    const size_t groups = s.session.m_extendedContent ? 10 : 5;
    for (size_t i = 0; i < groups && !s.abort.load(); ++i) {
        const PackGroup& g = kGroups[i];
        SendStatusLine(g.status);
        const bool ok = g.bucketed ? writer.PackFolderByBucket(g.folder)
                                   : writer.PackFolder(g.base, g.folder, g.encrypted, g.writer);
        if (!ok && writer.WaitsForKey()) {
            continue;  // without the key only the encrypted archive waits; its files stay
        }
        if (!ok && !writer.DamagedPack().empty()) {
            // A pack whose index does not fit it ends the run with its name and cause: it is
            // never written through, and its group's files wait for a repaired pack.
            SendStatusLine(writer.DamagedPack());
            SendErrorText(writer.DamagedText());
            SendFailed(kPackUnreadable);
            return false;
        }
        if (!ok) {
            // Never a run said done without its pack: the file that failed and why.
            const qv::gamemodule::WriteFailure failure = qv::gamemodule::DescribeWriteFailure(
                s.folder, writer.FailedFile().empty() ? std::string(g.base) + ".pak" : writer.FailedFile(),
                writer.FailedErr());
            SendStatusLine(failure.file);
            SendErrorText(failure.text);
            SendFailed(failure.code);
            return false;
        }
        GameUpdaterStore(s.info.m_head.m_done, GameUpdaterLoad(s.info.m_head.m_done) + 1);
        SendProgressEvent(2, 2, 1);
    }
    return true;
}

// Puts back the channels' versions the run started from: the release the game stands at is
// not advanced by a run whose files did not all reach their archives (they are fetched again).
void KeepStartingVersions(const uint32_t (&started)[4]) {
    ModuleState& s = State();
    for (int i = 0; i < 4; ++i) {
        ChannelRecord& record = s.channels[i];
        if (started[i] != 0 && record.m_version != started[i]) {
            record.m_version = started[i];
            qv::AtomicWriteFileIn(s.folder, record.m_fileName, LittleEndian(started[i]));
        }
    }
}

bool RunChannelUpdate() {
    ModuleState& s = State();
    s.session.m_extendedContent = false;
    uint32_t started[4] = {};
    for (int i = 0; i < 4; ++i) started[i] = s.channels[i].m_version;
    ChannelHooks hooks;
    hooks.status = SendStatusLine;
    hooks.progress = SendProgressEvent;
    hooks.failed = SendFailed;
    hooks.errorText = SendErrorText;
    ChannelFeedClient client(HeldGameFolder(), s.settings, hooks, s.info, s.abort);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.client = &client;
    }
    struct Forget {
        ModuleState& s;
        ~Forget() {
            std::lock_guard<std::mutex> guard(s.lock);
            s.client = nullptr;
        }
    } forget{s};
    if (s.abort.load()) {
        return false;  // stopped before it began: no connection failure to report
    }
    if (!client.Connect(s.serverAddress)) {
        SendFailed(2);
        return false;
    }
    client.ExchangeChannels(s.channels, s.session, [](int channel) {
        if (channel == 1) {
            SwapDeliveredFiles();
        }
        WriteVersionFiles();
    });
    client.Close();
    struct stat st {};
    if (!qv::StatIn(s.folder, "varneth.exe", st)) {
        SendFailed(100);
        s.abort.store(true);
    }
    if (!s.abort.load() && !PackAllGroups()) {
        KeepStartingVersions(started);
        s.abort.store(true);
    }
    if (s.abort.load()) {
        SendStatusLine(kRowAborted);
        return false;
    }
    SendStatusLine(kRowPressRun);
    SendEvent(kGameUpdaterFinished, nullptr);
    return true;
}

// No exception leaves the worker: the run ends with a failure event instead.
void ChannelUpdateThread() {
    bool ok = false;
    try {
        SendStatusLine(kConnecting);
        ok = RunChannelUpdate();
    } catch (...) {
        SendFailed(kGameUpdaterErrorInternal);
    }
    if (!ok) {
        SendStatusLine(kStopped);
    }
    State().running.store(false);
}

// 0 started; 4 a worker runs already, or none could be started. The caller of the first
// game's module does not look at the result and waits for the run's end event, so a worker
// that cannot be started ends the run itself (event 17 {1}).
int StartWorker(ChannelUpdater* updater) {
    ModuleState& s = State();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.running.load()) {
            return 4;
        }
        if (s.worker.joinable()) {
            s.worker.join();  // the last run has ended; take its thread back
        }
        s.abort.store(false);
        s.running.store(true);
        try {
            s.worker = std::thread(ChannelUpdateThread);
            updater->state.store(ChannelUpdater::kRunning);
            return 0;
        } catch (...) {
            s.running.store(false);
        }
    }
    SendStatusLine(kStopped);
    SendFailed(kGameUpdaterErrorInternal);
    return 4;
}

// Aborts a running worker and waits for it. False when none ran.
bool AbortWorker() {
    ModuleState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    const bool wasRunning = s.running.load();
    s.abort.store(true);
    if (s.client != nullptr) {
        s.client->Shutdown();
    }
    std::thread worker = std::move(s.worker);
    if (worker.joinable()) {
        // The worker takes the lock only to forget its client; let it.
        guard.unlock();
        worker.join();
    }
    return wasRunning;
}

// Stop and pause: the running worker ends and the instance keeps `state`; notRunning is
// the call's code when no worker ran.
int HaltWorker(void* handle, int notRunning, int state) {
    if (handle == nullptr) {
        return 2;
    }
    if (!AbortWorker()) {
        return notRunning;
    }
    static_cast<ChannelUpdater*>(handle)->state.store(state);
    return 0;
}

}  // namespace

extern "C" {

QVGAMEMODULE_EXPORT void* qvCreateUpdater(const GameUpdaterCreateBlock* block) {
    if (block == nullptr) {
        return nullptr;
    }
    ModuleState& s = State();
    auto updater = std::make_unique<ChannelUpdater>();
    updater->callback = block->m_callback;
    updater->context = block->m_context;
    s.callback = block->m_callback;
    s.context = block->m_context;
    updater->host.assign(block->m_serverHost, strnlen(block->m_serverHost, sizeof block->m_serverHost));
    updater->port = block->m_serverPort;
    size_t n = 0;
    while (n < 128 && block->m_gameId[n] != 0) ++n;
    qv::Utf16ToUtf8(std::u16string_view(block->m_gameId, n), updater->gameId);
    n = 0;
    while (n < 260 && block->m_gameDir[n] != 0) ++n;
    qv::Utf16ToUtf8(std::u16string_view(block->m_gameDir, n), updater->gameFolder);
    updater->option = block->m_option;
    std::string folder = updater->gameFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    s.workFolder = folder;
    // Held with the player's own links from here on (see Folder): what the run writes
    // through a link goes where the player meant it, or is refused and named.
    s.folder = qv::Folder::OpenHoldingOwnLinks(folder);
    LoadSettings(s);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (updater->host.empty() || ::getaddrinfo(updater->host.c_str(), nullptr, &hints, &list) != 0 ||
        list == nullptr) {
        return updater.release();  // cannot update: its start fails to connect
    }
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, dotted, sizeof dotted);
    ::freeaddrinfo(list);
    updater->host = dotted;
    s.serverAddress = dotted;

    if (!ReadVersionFiles()) {
        SendFailed(100);
        return updater.release();
    }
    std::memset(&s.info, 0, sizeof s.info);
    return updater.release();
}

QVGAMEMODULE_EXPORT int qvRemoveUpdater(void* handle) {
    if (handle == nullptr) {
        return 2;
    }
    AbortWorker();
    delete static_cast<ChannelUpdater*>(handle);
    return 0;
}

QVGAMEMODULE_EXPORT int qvStartUpdater(void* handle) {
    return handle == nullptr ? 2 : StartWorker(static_cast<ChannelUpdater*>(handle));
}

QVGAMEMODULE_EXPORT int qvFullCheck(void* handle) { return qvStartUpdater(handle); }

QVGAMEMODULE_EXPORT int qvStopUpdater(void* handle) {
    return HaltWorker(handle, 4, ChannelUpdater::kStopped);
}

QVGAMEMODULE_EXPORT int qvPauseUpdater(void* handle) {
    return HaltWorker(handle, 9, ChannelUpdater::kPaused);
}

QVGAMEMODULE_EXPORT int qvResumeUpdater(void* handle) {
    if (handle == nullptr) {
        return 2;
    }
    return StartWorker(static_cast<ChannelUpdater*>(handle)) == 0 ? 0 : 10;
}

QVGAMEMODULE_EXPORT const GameUpdaterDownloadInfo* qvDownloadInfo(void* handle) {
    return handle == nullptr ? nullptr : &State().info.m_head;
}

}  // extern "C"
