// The second game's packets and their answers: sending a packet (a connection that takes
// none for kSendLimit counts as dead), the server's queries (file states, the staged file,
// the fixed files), the version exchange with the move of the staged folders, and the
// completion. Every game file read here is opened below the held game folder (OpenInGame).
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/v2/v2_session.h"
#include "platform/files.h"
#include "platform/registry_store.h"
#include "platform/sockets.h"
#include "platform/text_codec.h"

namespace qv::v2 {

namespace {

// How long a packet may wait for room in the socket before the connection counts as dead.
constexpr std::chrono::seconds kSendLimit{30};

}  // namespace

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

}  // namespace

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

}  // namespace qv::v2
