// The second game's session state, shared by the module's parts: the exports and events
// (v2_module.cpp), the worker (v2_worker.cpp), the packets and their answers
// (v2_packets.cpp), and the file commands (v2_downloads.cpp: receiving a command's raw data
// beside its target, applying it: whole files, zlib files, patches, the game's new
// executable, fixed files).
//
// Threads: everything here runs on the module's one worker, except the exports' create,
// stop and remove, which run on the caller's thread and join the worker first.
#pragma once

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "gamemodules/interface/game_updater_module.h"
#include "gamemodules/v2/patch_packet.h"
#include "gamemodules/v2/patchw32.h"
#include "platform/files.h"

// The progress callback handed to the patch library (exported by name).
extern "C" QVGAMEMODULE_EXPORT void* PatchCallBack(unsigned int id, void* param);

namespace qv::v2 {

inline constexpr const char* kFixedFiles[10] = {
    "Notice/Notice-k.txt", "system/Ext1.dll",  "system/Varneth2.ini", "system/Ext2.dll",
    "system/Ext3.dll",     "system/Ext4.dll",  "system/Microsoft.VC80.OpenMP.manifest",
    "system/V2.bin",       "system/Core.dll",  "system/Engine.dll",
};

enum class Mode { Packets, ToFile, Drop };

struct Download {
    Mode mode = Mode::Packets;
    int32_t id = 0;
    int32_t kind = 0;
    uint32_t size = 0;
    uint32_t received = 0;
    FILE* file = nullptr;
    std::string target;       // where the file belongs
    std::string receivePath;  // where its bytes are written meanwhile
    // True from the receive file's creation until the download ended in order: a session
    // that ends before (a stop, a failure, an exception) removes the receive file.
    bool working = false;
};

inline constexpr uint64_t kDefaultMaxFileBytes = 256u << 20;
inline constexpr size_t kInflateBuffer = 1u << 20;

struct PatchUpdater {
    GameUpdaterCallback callback = nullptr;
    void* context = nullptr;
    std::string host;
    uint16_t port = 2009;
    std::chrono::milliseconds keepAlive{60000};
    uint64_t maxFileBytes = kDefaultMaxFileBytes;
    std::string gameFolder;
    // The game folder held open from the start with the player's own links: every write
    // below it is reached from here without following any other link, so a link swapped in
    // after a check is refused.
    qv::Folder game;
    uint32_t exeVersion = 0, globalVersion = 0, separateVersion = 0;
    bool connected = false, quickCheck = false, fullCheck = false, shut = false;
    int32_t failure = 0;  // the module result of the first write that failed, 0 for none
    std::atomic<bool> completed{false};
    QVV2DownloadInfo info{};
    std::atomic<int> socket{-1};
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
    Download download;
    PacketReceiver receiver;
    std::u16string previousQuery1, previousQuery7;
    void* patchLibrary = nullptr;
    qvPatchApplyFn patchApply = nullptr;

    ~PatchUpdater() {
        Stop();
        if (wakeFd >= 0) ::close(wakeFd);
        AbandonDownload();
        if (patchLibrary != nullptr) ::dlclose(patchLibrary);
    }
    // The part of path (made from gameFolder) below the held game folder; false for the
    // folder itself or a path outside it.
    bool BelowGame(const std::string& path, std::string& relative) const {
        return game.Valid() && game.Below(path, relative) && !relative.empty();
    }
    bool RemoveInGame(const std::string& path) const {
        std::string relative;
        return BelowGame(path, relative) && qv::RemoveFileIn(game, relative);
    }
    // A download the session did not finish leaves no work file behind.
    void AbandonDownload() {
        if (download.file != nullptr) std::fclose(download.file);
        if (download.working && !download.receivePath.empty()) RemoveInGame(download.receivePath);
        download = Download{};
    }
    // A stop leaves the wake-up counter set; the next worker must not see it.
    void ClearWake() {
        uint64_t count = 0;
        if (wakeFd >= 0) [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
    }
    void Stop() {
        stopping.store(true);
        const int fd = socket.load();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
        }
        if (worker.joinable()) worker.join();
        const int old = socket.exchange(-1);
        if (old >= 0) ::close(old);
    }
};

// Where the game's versions and folder are kept (the registry store).
inline constexpr const char* kGameRegistryKey = "HKLM\\SOFTWARE\\Quelvar\\V2Client";

// The events (v2_module.cpp).
void Event(PatchUpdater& u, int type, const void* data);
void Status(PatchUpdater& u, const std::u16string& line);
void Status(PatchUpdater& u, const std::string& utf8);
void Progress(PatchUpdater& u, int32_t kind, int32_t a, int32_t b);
void Failed(PatchUpdater& u, int32_t code);
std::string ModuleFolder();

// The worker (v2_worker.cpp).
// A new socket for the next session (the old one closed); false when none can be had.
bool MakeSocket(PatchUpdater& u);
// Connects and starts the worker: 0, or 4 when a worker runs or none can be started.
int StartWorker(PatchUpdater& u);

// The packets (v2_packets.cpp).
// Sends the finished packet; false (the connection shut down) when it cannot go.
bool Send(PatchUpdater& u, PacketBuilder& builder);
// One whole packet from the server, answered.
void HandlePacket(PatchUpdater& u, const std::string& packet);
// Shuts the connection down: the worker sees the close and ends the session.
void CloseSocket(PatchUpdater& u);
// A write of relative (below the game folder) failed with err: the file (or the link in its
// way) in a status line and the error text, once; the run then ends with its code.
void SayWriteFailure(PatchUpdater& u, const std::string& relative, int err);
void SendResult(PatchUpdater& u, uint8_t type, uint32_t a, uint32_t b);
void SendHello(PatchUpdater& u);
int32_t Percent(uint32_t done, int32_t total);
// The plain file at path (made from gameFolder) opened for reading below the held game
// folder as its writes reach it (see OpenGameFile); -1 when it is missing or refused, a
// refusal (another user's link, a pipe, a device) said in a status line naming it.
int OpenInGame(PatchUpdater& u, const std::string& path);
// The check value of the fixed file kFixedFiles[index] (0 when it is missing or refused).
uint32_t FixedFileCrc(PatchUpdater& u, uint32_t index);

// The file commands (v2_downloads.cpp).
// Sets up the download of a command (kinds 0, 1, 3 to 7); its raw data follow.
void BeginDownload(PatchUpdater& u, int32_t id, int32_t kind, uint32_t size, const std::u16string& name);
// Raw data of the download in hand; returns the bytes consumed.
size_t TakeDownloadData(PatchUpdater& u, const char* data, size_t n);
// A whole received file takes its target's place and the target's permission bits. 0, or
// the errno of the failed step (the received file is then removed, the target kept).
int PutInPlace(const PatchUpdater& u, const std::string& received, const std::string& target);

}  // namespace qv::v2
