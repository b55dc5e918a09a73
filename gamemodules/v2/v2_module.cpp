// QVV2Updater.so: the second game's updater module. The update server leads the session
// over the patch packet protocol (patch_packet.h): it announces its version, asks for the
// state of files, sends file commands with their raw data, and ends with a completion. The
// module answers, stores and applies what arrives (the file commands are v2_downloads.cpp:
// whole files, zlib streams, the game's new executable checked by its trailer CRC, patches
// applied by patchw32.so), and keeps the game's versions in the registry store (HKLM
// "SOFTWARE\Quelvar\V2Client"). This file holds the exports, the worker and the packets.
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
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/interface/write_failure.h"
#include "gamemodules/v2/v2_session.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/library_loader.h"
#include "platform/registry_store.h"
#include "platform/sockets.h"
#include "platform/text_codec.h"

// The progress callback handed to the patch library: the same empty text for every id,
// which lets the library go on.
extern "C" QVGAMEMODULE_EXPORT void* PatchCallBack(unsigned int, void*) {
    static char empty[2] = {0, 0};
    return empty;
}

namespace qv::v2 {

namespace {

constexpr const char* kGameRegistryKey = "HKLM\\SOFTWARE\\Quelvar\\V2Client";
// How long a packet may wait for room in the socket before the connection counts as dead.
constexpr std::chrono::seconds kSendLimit{30};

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

int OpenInGame(PatchUpdater& u, const std::string& path) {
    std::string relative;
    if (!u.BelowGame(path, relative)) return -1;
    const int fd = qv::gamemodule::OpenGameFile(u.game, relative);
    if (fd < 0 && errno != ENOENT) {
        const qv::gamemodule::ReadRefusal refusal = qv::gamemodule::DescribeReadRefusal(u.game, relative, errno);
        Status(u, refusal.file);
        std::u16string text;
        qv::Utf8ToUtf16(refusal.text, text);
        Event(u, kGameUpdaterErrorText, text.c_str());
    }
    return fd;
}

uint32_t FixedFileCrc(PatchUpdater& u, uint32_t index) {
    const int fd = OpenInGame(u, u.gameFolder + "/" + kFixedFiles[index]);
    const uint32_t crc = FileCrc32(fd, 0);
    if (fd >= 0) ::close(fd);
    return crc;
}

void CloseSocket(PatchUpdater& u) {
    const int fd = u.socket.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    u.connected = false;
    u.shut = true;
}

bool Send(PatchUpdater& u, PacketBuilder& builder) {
    std::string packet;
    const int fd = u.socket.load();
    if (fd < 0 || u.shut || !builder.Finish(packet)) {
        return false;  // nothing is sent on a closed socket
    }
    if (!SendAll(fd, packet.data(), packet.size(), std::chrono::steady_clock::now() + kSendLimit)) {
        CloseSocket(u);
        return false;
    }
    return true;
}

void SendResult(PatchUpdater& u, uint8_t type, uint32_t a, uint32_t b) {
    PacketBuilder p(type);
    p.d(a).d(b);
    Send(u, p);
}

void SendHello(PatchUpdater& u) {
    PacketBuilder p(0);
    p.d(u.exeVersion).d(u.globalVersion);
    Send(u, p);
}

int32_t Percent(uint32_t done, int32_t total) {
    return total <= 0 ? 0 : static_cast<int32_t>(static_cast<uint64_t>(done) * 100 / static_cast<uint32_t>(total));
}

namespace {

void CountQuery(PatchUpdater& u, std::u16string& previous, const std::u16string& path) {
    if (path != previous) {
        previous = path;
        const int32_t done = GameUpdaterLoad(u.info.m_head.m_done) + 1;
        GameUpdaterStore(u.info.m_head.m_done, done);
        Progress(u, 2, 2, Percent(static_cast<uint32_t>(done), GameUpdaterLoad(u.info.m_head.m_total)));
    }
}

// Answers a file query with the size, trailer and check value of the open file fd (zeros
// when it has none, or fd is -1).
void AnswerFileState(PatchUpdater& u, uint8_t type, const std::u16string& path, int fd) {
    ExeTrailer t;
    uint64_t size = 0;
    PacketBuilder p(type);
    p.S(path);
    if (fd >= 0 && ReadExeTrailer(fd, t, &size)) {
        p.d(static_cast<uint32_t>(size)).d(t.t0).d(t.t1).d(u.quickCheck ? t.t2 : FileCrc32(fd, 20));
    } else {
        p.d(0).d(0).d(0).d(0);
    }
    Send(u, p);
}

// The staged file query: the staged copy's state, made first from the file in place when
// none is staged yet. Both are read below the held game folder as its writes reach them;
// one refused (another user's link, a pipe) counts as absent, and the copy is private until
// it is put in place.
void AnswerStagedFileState(PatchUpdater& u, const std::u16string& path) {
    std::string inPlace, staged, stagedBelow;
    int fd = -1;
    if (ServerPathToLocal(u.gameFolder, path, inPlace) && ServerPathToLocal(u.gameFolder, u"Patch/" + path, staged) &&
        u.BelowGame(staged, stagedBelow)) {
        fd = OpenInGame(u, staged);
        if (fd < 0 && (fd = OpenInGame(u, inPlace)) >= 0) {
            std::string bytes;
            if (qv::gamemodule::ReadOpenGameFile(fd, bytes, u.maxFileBytes) &&
                qv::OpenParentIn(u.game, stagedBelow, nullptr, /*make=*/true).Valid()) {
                qv::AtomicWriteFileIn(u.game, stagedBelow, bytes, nullptr, 0600);
            }
        }
    }
    AnswerFileState(u, 6, path, fd);
    if (fd >= 0) ::close(fd);
}

// Merges the tree from into to (both below the game folder; to empty: the game folder
// itself), replacing files. At the top (the staging folder itself) only folders move: files
// lying directly in it are deleted with it. Only folders and plain files are taken: a link
// in the staging tree is neither followed nor moved in.
void MoveTreeInto(const PatchUpdater& u, const std::string& from, const std::string& to, bool top) {
    const qv::Folder folder = qv::Folder::OpenBelow(u.game, from);
    if (!folder.Valid()) return;
    const int fd = ::dup(folder.Fd());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string source = from + "/" + name, target = to.empty() ? name : to + "/" + name;
        struct stat st {};
        if (!qv::StatIn(u.game, source, st)) continue;
        if (S_ISDIR(st.st_mode)) {
            qv::MakeFolderIn(u.game, target);
            MoveTreeInto(u, source, target, false);
        } else if (!top && S_ISREG(st.st_mode)) {
            PutInPlace(u, u.gameFolder + "/" + source, u.gameFolder + "/" + target);
        }
    }
    ::closedir(dir);
}

void CompleteUpdate(PatchUpdater& u) {
    qv::RegistryStore registry;
    registry.SetDword(kGameRegistryKey, "global_version", u.globalVersion);
    registry.SetDword(kGameRegistryKey, "separate_version", u.separateVersion);
    GameUpdaterStore(u.info.m_head.m_done, GameUpdaterLoad(u.info.m_head.m_total));
    Progress(u, 2, 2, 100);
    u.quickCheck = u.connected = u.fullCheck = false;
    u.completed = true;
    Status(u, std::string("업데이트가 완료되었습니다."));
    CloseSocket(u);
    Event(u, kGameUpdaterFinished, nullptr);
}

void HandlePacket(PatchUpdater& u, const std::string& packet) {
    if (u.shut) return;  // the session ended: what the server sent after that does not count
    const uint8_t type = static_cast<uint8_t>(packet[2]);
    PacketParser in(reinterpret_cast<const uint8_t*>(packet.data()) + 3, packet.size() - 3);
    std::u16string path;
    uint32_t a = 0, b = 0, c = 0;
    switch (type) {
    case 1: {
        if (!in.S(path, 259)) { CloseSocket(u); return; }
        CountQuery(u, u.previousQuery1, path);
        std::string local;
        const bool ok = ServerPathToLocal(u.gameFolder, path, local);
        std::u16string shown;
        qv::Utf8ToUtf16(ok ? local : std::string(), shown);
        shown.resize(std::min<size_t>(shown.size(), 259));
        std::memset(u.info.m_currentFile, 0, sizeof u.info.m_currentFile);
        std::memcpy(u.info.m_currentFile, shown.data(), shown.size() * 2);
        if (!shown.empty()) Status(u, shown);
        GameUpdaterStore(u.info.m_head.m_fileSize, int64_t{0});
        GameUpdaterStore(u.info.m_head.m_fileReceived, int64_t{0});
        Progress(u, 1, 1, 0);
        const int fd = ok ? OpenInGame(u, local) : -1;
        AnswerFileState(u, 2, path, fd);
        if (fd >= 0) ::close(fd);
        return;
    }
    case 2:
        if (in.d(a) && a >= 2 && a <= 8) CloseSocket(u);
        return;
    case 3: {
        if (!in.d(a) || !in.d(b) || !in.d(c) || !in.S(path, 259)) { CloseSocket(u); return; }
        const int32_t id = static_cast<int32_t>(a), kind = static_cast<int32_t>(b);
        if (static_cast<int32_t>(c) < 0) { CloseSocket(u); return; }  // a negative size
        if (kind == 2) {
            std::string local;
            const bool allowed = ServerPathToLocal(u.gameFolder, path, local);
            if (allowed) u.RemoveInGame(local);
            SendResult(u, 3, id, allowed ? 0 : 1);
        } else if (kind == 8) {
            SendResult(u, 7, id, 0);
        } else if (kind >= 0 && kind <= 7) {
            BeginDownload(u, id, kind, c, path);
        }
        return;
    }
    case 4:
        if (!in.d(a) || !in.d(b)) { CloseSocket(u); return; }
        u.globalVersion = a;
        u.separateVersion = b;
        CompleteUpdate(u);
        return;
    case 5: {
        if (!in.d(a) || !in.d(b)) { CloseSocket(u); return; }
        qv::MakeFolderIn(u.game, "Patch");
        u.quickCheck = true;
        PacketBuilder p(1);
        if (static_cast<int32_t>(u.globalVersion) < static_cast<int32_t>(a) && b == 0) {
            MoveTreeInto(u, "Patch", "", true);
            qv::RemoveTreeIn(u.game, "Patch");
            p.d(u.exeVersion).d(u.globalVersion).d(0);
        } else if (u.fullCheck) {
            p.d(u.exeVersion).d(0).d(0);
            u.fullCheck = u.quickCheck = false;
        } else {
            p.d(u.exeVersion).d(u.globalVersion).d(u.separateVersion);
        }
        Send(u, p);
        return;
    }
    case 6:
        if (!in.d(a)) { CloseSocket(u); return; }
        if (a <= 9) SendResult(u, 4, a, FixedFileCrc(u, a));
        else if (a == 10) SendResult(u, 4, 10, 0);
        return;
    case 7: {
        if (!in.S(path, 259)) { CloseSocket(u); return; }
        CountQuery(u, u.previousQuery7, path);
        AnswerStagedFileState(u, path);
        return;
    }
    case 8:
        if (!in.d(a)) { CloseSocket(u); return; }
        GameUpdaterStore(u.info.m_head.m_total, static_cast<int32_t>(a));
        GameUpdaterStore(u.info.m_head.m_done, 0);
        Progress(u, 2, 1, 0);
        return;
    default:
        return;  // type 0 and unknown types are ignored
    }
}

void RunSession(PatchUpdater& u) {
    using Clock = std::chrono::steady_clock;
    auto lastKeepAlive = Clock::now();
    bool connecting = true;
    std::string packet;
    while (!u.stopping.load()) {
        const int fd = u.socket.load();
        if (fd < 0) break;
        int timeout = -1;
        if (u.connected) {
            const auto due = lastKeepAlive + u.keepAlive;
            if (Clock::now() >= due) {
                PacketBuilder p(5);
                Send(u, p);
                lastKeepAlive = Clock::now();
                continue;
            }
            timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count()) + 1;
        }
        pollfd p[2] = {{fd, static_cast<short>(connecting ? POLLOUT : POLLIN), 0}, {u.wakeFd, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
        if ((p[1].revents & POLLIN) != 0 || u.stopping.load()) break;
        if (p[0].revents == 0) continue;
        if (connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
                Failed(u, kGameUpdaterErrorConnect);
                break;
            }
            connecting = false;
            Status(u, std::string("업데이트 서버에 연결되었습니다."));
            SendHello(u);
            u.connected = true;
            lastKeepAlive = Clock::now() - u.keepAlive;  // the first keep-alive goes out at once
            continue;
        }
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (!u.completed) Failed(u, u.failure != 0 ? u.failure : kGameUpdaterErrorConnectionLost);
            break;
        }
        size_t at = 0;
        while (at < static_cast<size_t>(n) && !u.completed) {
            if (u.download.mode != Mode::Packets) {
                at += TakeDownloadData(u, buffer + at, static_cast<size_t>(n) - at);
                continue;
            }
            u.receiver.Feed(buffer + at, static_cast<size_t>(n) - at);
            at = static_cast<size_t>(n);
            while (true) {
                while (u.download.mode == Mode::Packets && u.receiver.Next(packet)) {
                    HandlePacket(u, packet);
                }
                if (u.download.mode == Mode::Packets) break;
                // Raw data that came with the command belong to the download; what follows
                // its end is packets again, which may begin the next download.
                const std::string rest = u.receiver.TakeRest();
                size_t used = 0;
                while (used < rest.size() && u.download.mode != Mode::Packets) {
                    used += TakeDownloadData(u, rest.data() + used, rest.size() - used);
                }
                if (used == rest.size()) break;
                u.receiver.Feed(rest.data() + used, rest.size() - used);
            }
            if (!u.receiver.Feed("", 0)) {  // a packet over the buffer or under the header
                CloseSocket(u);
                break;
            }
        }
        if (u.shut) {  // a failed file, a broken exchange or the completion ended the session
            if (!u.completed) Failed(u, u.failure != 0 ? u.failure : kGameUpdaterErrorConnectionLost);
            break;
        }
        if (u.socket.load() < 0) break;
    }
}

// No exception leaves the worker: the run ends with a failure event instead.
void Worker(PatchUpdater* up) {
    try {
        RunSession(*up);
    } catch (...) {
        up->AbandonDownload();
        Status(*up, std::string("The update stopped on an internal error."));
        Failed(*up, kGameUpdaterErrorInternal);
    }
}

bool MakeSocket(PatchUpdater& u) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    const int old = u.socket.exchange(fd);
    if (old >= 0) ::close(old);
    return true;
}

int StartWorker(PatchUpdater& u) {
    if (u.worker.joinable()) {
        if (!u.stopping.load() && u.socket.load() >= 0 && !u.completed) return 4;
        u.worker.join();
    }
    const int fd = u.socket.load();
    if (fd < 0) return 4;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(u.host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 4;
    sockaddr_in target = *reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    ::freeaddrinfo(list);
    target.sin_port = htons(u.port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
        return 4;
    }
    u.connected = false;
    u.shut = false;
    u.failure = 0;
    u.completed = false;
    u.stopping.store(false);
    u.receiver = PacketReceiver();
    u.AbandonDownload();
    u.ClearWake();
    try {
        u.worker = std::thread(Worker, &u);
    } catch (...) {  // no thread to be had (memory, a thread limit): the start fails
        return 4;
    }
    return 0;
}

std::unique_ptr<PatchUpdater> Init(const GameUpdaterCreateBlock* block) {
    auto u = std::make_unique<PatchUpdater>();
    u->callback = block->m_callback;
    u->context = block->m_context;
    u->host.assign(block->m_serverHost, strnlen(block->m_serverHost, sizeof block->m_serverHost));
    qv::IniFile ini;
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
    if (folder.empty() || folder[0] != '/' || !qv::MakeDirectories(folder)) return nullptr;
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
