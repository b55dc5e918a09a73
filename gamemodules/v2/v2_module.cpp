// QVV2Updater.so: the second game's updater module. The update server leads the session
// over the patch packet protocol (patch_packet.h): it announces its version, asks for the
// state of files, sends file commands with their raw data, and ends with a completion. The
// module answers, stores and applies what arrives (the file commands are v2_downloads.cpp:
// whole files, zlib streams, the game's new executable checked by its trailer CRC, patches
// applied by patchw32.so), and keeps the game's versions in the registry store (HKLM
// "SOFTWARE\Quelvar\V2Client"). This file holds the exports, the instance and its creation,
// and the events; the worker is v2_worker.cpp, the packets and their answers v2_packets.cpp.
//
// Every path is absolute under the game folder: the process's current folder is never
// changed, and server paths must stay in the game folder (staging in "Patch").
//
// Threads: one worker per process, which sends every event. Stop and remove shut the socket
// down, wake the worker and join it. A failed connect or a connection that closes before the
// completion ends the run with event 17 (code 2, or 101), so the wrapper never waits forever;
// a file that cannot be written ends it with its own code (7, or 12 for a refused link).
//
// Settings ("QVV2Updater.ini" beside the module, the only one read):
//   [Server] Port (2009), KeepAliveMs (60000)
//   [Files]  MaxFileBytes (268435456)
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/interface/write_failure.h"
#include "gamemodules/v2/v2_session.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "platform/registry_store.h"
#include "platform/text_codec.h"

// The progress callback handed to the patch library: the same empty text for every id,
// which lets the library go on.
extern "C" QVGAMEMODULE_EXPORT void* PatchCallBack(unsigned int, void*) {
    static char empty[2] = {0, 0};
    return empty;
}

namespace qv::v2 {

namespace {

std::mutex g_lock;  // guards g_instance against create and remove
std::atomic<PatchUpdater*> g_instance{nullptr};

}  // namespace

std::string ModuleFolder() {
    return qv::FolderOfAddress(reinterpret_cast<const void*>(&ModuleFolder));
}

void Event(PatchUpdater& u, int type, const void* data) {
    if (u.callback != nullptr) u.callback(u.context, type, data);
}
void Status(PatchUpdater& u, const std::u16string& line) { Event(u, kGameUpdaterStatusLine, line.c_str()); }
void Status(PatchUpdater& u, const std::string& utf8) {
    std::u16string line;
    qv::Utf8ToUtf16(utf8, line);
    Status(u, line);
}
void Progress(PatchUpdater& u, int32_t kind, int32_t a, int32_t b) {
    const GameUpdaterProgress p{kind, a, b};
    Event(u, kGameUpdaterProgress, &p);
}
void Failed(PatchUpdater& u, int32_t code) { Event(u, kGameUpdaterFailed, &code); }

void SayWriteFailure(PatchUpdater& u, const std::string& relative, int err) {
    if (u.failure != 0) return;
    const qv::gamemodule::WriteFailure failure = qv::gamemodule::DescribeWriteFailure(u.game, relative, err);
    u.failure = failure.code;
    Status(u, failure.file);  // the caller names the file of the last status line
    std::u16string text;
    qv::Utf8ToUtf16(failure.text, text);
    Event(u, kGameUpdaterErrorText, text.c_str());
}

namespace {

std::unique_ptr<PatchUpdater> Init(const GameUpdaterCreateBlock* block) {
    auto u = std::make_unique<PatchUpdater>();
    u->callback = block->m_callback;
    u->context = block->m_context;
    u->host.assign(block->m_serverHost, strnlen(block->m_serverHost, sizeof block->m_serverHost));
    qv::IniFile ini;
    // path-text: the module's settings beside it; no game folder
    ini.Load(ModuleFolder() + "/QVV2Updater.ini");
    const int port = ini.GetInt("Server", "Port", 2009);
    u->port = static_cast<uint16_t>(port > 0 && port < 65536 ? port : 2009);
    const int keepAlive = ini.GetInt("Server", "KeepAliveMs", 60000);
    u->keepAlive = std::chrono::milliseconds(keepAlive > 0 ? keepAlive : 60000);
    const int maxFile = ini.GetInt("Files", "MaxFileBytes", static_cast<int>(kDefaultMaxFileBytes));
    u->maxFileBytes = maxFile > 0 ? static_cast<uint64_t>(maxFile) : kDefaultMaxFileBytes;
    size_t n = 0;
    while (n < 260 && block->m_gameDir[n] != 0) ++n;
    std::string folder;
    if (!qv::Utf16ToUtf8(std::u16string_view(block->m_gameDir, n), folder)) return nullptr;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    qv::RegistryStore registry;
    if (registry.GetDword(kGameRegistryKey, "global_version", u->globalVersion) != qv::RegistryError::Ok) {
        u->globalVersion = 0;
        registry.SetDword(kGameRegistryKey, "global_version", 0);
    }
    if (registry.GetDword(kGameRegistryKey, "separate_version", u->separateVersion) != qv::RegistryError::Ok) {
        u->separateVersion = 0;
        registry.SetDword(kGameRegistryKey, "separate_version", 0);
    }
    std::string workingDir;
    if (registry.GetString(kGameRegistryKey, "workingdir", workingDir) == qv::RegistryError::Ok && !workingDir.empty()) {
        if (workingDir != folder && workingDir[0] == '/') folder = workingDir;
    } else {
        registry.SetString(kGameRegistryKey, "workingdir", folder);
    }
    // A missing game folder is made a level at a time from its held parent, every link on
    // the way judged as the player's own links are.
    std::string refused;
    if (folder.empty() || folder[0] != '/' || !qv::Folder::OpenJudged(folder, true, &refused).Valid()) return nullptr;
    u->gameFolder = folder;
    // Held with the player's own links from here on (see Folder): what the run writes
    // through a link goes where the player meant it, or is refused and named.
    u->game = qv::Folder::OpenHoldingOwnLinks(folder);
    if (!u->game.Valid()) return nullptr;
    ExeTrailer t;
    const int exe = qv::gamemodule::OpenGameFile(u->game, "VarnethII.exe");
    u->exeVersion = ReadExeTrailer(exe, t) ? t.t0 : 0;
    if (exe >= 0) ::close(exe);
    u->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (u->wakeFd < 0 || !MakeSocket(*u)) return nullptr;
    return u;
}

}  // namespace

}  // namespace qv::v2

using namespace qv::v2;

extern "C" {

QVGAMEMODULE_EXPORT void* qvCreateUpdater(const GameUpdaterCreateBlock* block) {
    std::lock_guard<std::mutex> guard(g_lock);
    delete g_instance.exchange(nullptr);  // stops and joins a worker that still runs
    if (block == nullptr) return nullptr;
    PatchUpdater* instance = Init(block).release();
    g_instance.store(instance);
    return instance;
}

QVGAMEMODULE_EXPORT int qvRemoveUpdater(void*) {
    std::lock_guard<std::mutex> guard(g_lock);
    delete g_instance.exchange(nullptr);
    return 0;
}

QVGAMEMODULE_EXPORT int qvStartUpdater(void*) {
    std::lock_guard<std::mutex> guard(g_lock);
    PatchUpdater* u = g_instance.load();
    return u == nullptr ? 2 : StartWorker(*u);
}

QVGAMEMODULE_EXPORT int qvFullCheck(void*) {
    std::lock_guard<std::mutex> guard(g_lock);
    PatchUpdater* u = g_instance.load();
    if (u == nullptr) return 2;
    u->Stop();
    if (!MakeSocket(*u)) return 4;
    u->fullCheck = true;
    return StartWorker(*u);
}

QVGAMEMODULE_EXPORT int qvStopUpdater(void*) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (PatchUpdater* u = g_instance.load()) {
        u->Stop();
        u->AbandonDownload();  // the stopped session's work file goes at once
    }
    return 0;
}

QVGAMEMODULE_EXPORT int qvPauseUpdater(void*) { return 0; }
QVGAMEMODULE_EXPORT int qvResumeUpdater(void*) { return 0; }

QVGAMEMODULE_EXPORT const GameUpdaterDownloadInfo* qvDownloadInfo(void* handle) {
    PatchUpdater* current = g_instance.load();  // no lock: called from the events of the worker
    return handle != nullptr && handle == current ? &current->info.m_head : nullptr;
}

}  // extern "C"

// Unloading the library destroys the instance.
__attribute__((destructor)) static void DestroyAtUnload() {
    delete g_instance.exchange(nullptr);
}
