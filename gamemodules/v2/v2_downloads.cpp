// The second game's file commands: each command's raw data are written beside the target
// (".part"; ".zip" for zlib files; ".rtp" for patches; "VarnethII.new" for the program) and
// take the target's place, with its permission bits, only when complete and applied. zlib
// files are inflated through two fixed 1 MiB buffers; no file, received or inflated, may
// exceed the module's MaxFileBytes. A file refused (its path, its size) answers its failure
// result; a write that fails, of any kind and in any step, ends the run through one place
// (EndOnWriteFailure) naming the file and its cause; a stream that cannot be inflated ends
// the session.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/v2/v2_session.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::v2 {

namespace {

bool LoadPatchLibrary(PatchUpdater& u) {
    if (u.patchApply != nullptr) return true;
    const std::string path = ModuleFolder() + "/patchw32.so";
    // path-text: the patch library beside the module; no game folder
    u.patchLibrary = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (u.patchLibrary == nullptr) return false;
    u.patchApply = reinterpret_cast<qvPatchApplyFn>(::dlsym(u.patchLibrary, "qvPatchApply"));
    return u.patchApply != nullptr;
}

// 0 when the patch library applied the patch file to its folder.
int ApplyPatch(PatchUpdater& u, const std::string& rtp) {
    if (!LoadPatchLibrary(u)) {
        Status(u, std::string("patchw32.so is missing: the patch is not applied."));
        return 1;
    }
    const std::string line = "\"" + rtp + "\" \"" + qv::ParentFolder(rtp) + "\" -q -notzcheck -nop";
    return u.patchApply(line.c_str(), &PatchCallBack, 0);
}

// A write of the game's files that failed: the file it went to (a full path below the game
// folder) and errno. err 0: nothing failed to be written.
struct WriteFault {
    int err = 0;
    std::string path;
    bool Set(std::string at, int cause) {
        path = std::move(at);
        err = cause != 0 ? cause : EIO;
        return false;
    }
};

// Inflates the zlib stream of the received file (input, open as `received`: read through
// that descriptor, never reopened by its name) into output through two fixed buffers. The
// output is written beside its target, private, and renamed into place (with the mode of
// the file it replaces, or a new file's) only when the stream ended within maxBytes;
// otherwise nothing changes and the result is false, with *fault set where a write failed
// (a full disk, a file-size limit, a link refused) rather than the stream (cut short,
// damaged, past maxBytes).
bool InflateZlibFile(const PatchUpdater& u, int received, const std::string& output, uint64_t maxBytes,
                     WriteFault* fault) {
    // The buffers come first: when memory runs out, no file is open and no work file made.
    std::vector<unsigned char> inBuffer(kInflateBuffer), outBuffer(kInflateBuffer);
    std::string outRel;
    if (received < 0 || !u.BelowGame(output, outRel)) return false;
    const std::string temp = outRel + ".part";
    FILE* out = qv::gamemodule::MakeStagedFile(u.game, temp);
    if (out == nullptr) return fault->Set(output + ".part", errno);
    off_t at = 0;
    z_stream s{};
    bool ok = inflateInit(&s) == Z_OK;
    const bool ready = ok;
    uint64_t total = 0;
    int r = Z_OK;
    while (ok && r != Z_STREAM_END) {
        if (s.avail_in == 0) {
            const ssize_t n = ::pread(received, inBuffer.data(), inBuffer.size(), at);
            if (n <= 0) {
                ok = false;  // the stream is cut short
                break;
            }
            at += n;
            s.next_in = inBuffer.data();
            s.avail_in = static_cast<uInt>(n);
        }
        s.next_out = outBuffer.data();
        s.avail_out = static_cast<uInt>(outBuffer.size());
        r = inflate(&s, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
            ok = false;
            break;
        }
        const size_t made = outBuffer.size() - s.avail_out;
        total += made;
        if (total > maxBytes) {
            ok = false;
        } else if (std::fwrite(outBuffer.data(), 1, made, out) != made) {
            ok = fault->Set(output + ".part", errno);
        }
    }
    if (ready) inflateEnd(&s);
    // Buffered bytes reach the disk only at the close: a close that fails is a failed write.
    if (std::fclose(out) != 0 && ok) ok = fault->Set(output + ".part", errno);
    if (ok) qv::gamemodule::ModeForPlacing(u.game, outRel, temp);
    if (ok && !qv::RenameIn(u.game, temp, u.game, outRel)) ok = fault->Set(output, errno);
    if (!ok) {
        qv::RemoveFileIn(u.game, temp);
        return false;
    }
    return true;
}

}  // namespace

int PutInPlace(const PatchUpdater& u, const std::string& received, const std::string& target) {
    std::string from, to;
    if (!u.BelowGame(received, from) || !u.BelowGame(target, to)) return EINVAL;
    qv::gamemodule::ModeForPlacing(u.game, to, from);
    if (qv::RenameIn(u.game, from, u.game, to)) return 0;
    const int err = errno != 0 ? errno : EIO;
    qv::RemoveFileIn(u.game, from);
    return err;
}

namespace {

uint8_t ResultType(int32_t kind) { return kind == 6 || kind == 7 ? 7 : 3; }

// The one end of a file of the download in hand whose write failed (a full disk, a
// file-size limit, a link refused), whatever its kind and whether in receiving or in
// applying it: path (the file written, a full path below the game folder) and the cause
// are said, so the run ends with its write code, never as a broken connection. The game's
// own file stays as it was (every kind puts its file in place only when whole). The file is
// failed and the session ends, because the server would otherwise go on to its completion
// and the run would count as a success with a file missing.
void EndOnWriteFailure(PatchUpdater& u, const std::string& path, int err) {
    const Download& d = u.download;
    std::string relative;
    if (u.BelowGame(path, relative)) {
        SayWriteFailure(u, relative, err);
    } else if (u.failure == 0) {
        Status(u, "Cannot write " + path);
        u.failure = kGameUpdaterErrorWriteFailed;
    }
    SendResult(u, ResultType(d.kind), d.id, 1);
    CloseSocket(u);
}

// A write of the received bytes that failed: the partial file goes and the command's
// remaining data are dropped.
void FailWrite(PatchUpdater& u, int err) {
    Download& d = u.download;
    if (d.file != nullptr) std::fclose(d.file);
    d.file = nullptr;
    if (!d.receivePath.empty()) u.RemoveInGame(d.receivePath);
    d.working = false;
    const std::string path = std::move(d.receivePath);
    d.receivePath.clear();
    d.mode = Mode::Drop;
    EndOnWriteFailure(u, path, err);
}

// A file whose zlib stream could not be inflated (cut short, damaged, past the cap) ends
// the session: the server sent what cannot be a file of the game.
void EndOnBadStream(PatchUpdater& u, const std::string& target) {
    Status(u, "Cannot inflate " + target);
    CloseSocket(u);  // the session ends; the run fails
}

void EndDiscarded(PatchUpdater& u) {
    Download& d = u.download;
    d.mode = Mode::Packets;
    if (d.file != nullptr) std::fclose(d.file);
    d.file = nullptr;
    if (!d.receivePath.empty()) u.RemoveInGame(d.receivePath);  // the target stays as it was
    d.working = false;
    switch (d.kind) {
    case 0: case 1: case 4: SendResult(u, 3, d.id, 1); break;
    case 5: SendResult(u, 4, d.id + 1, 1); break;
    case 6: case 7: SendResult(u, 7, d.id, 1); break;
    default: break;
    }
}

void AnswerNextFixedFile(PatchUpdater& u, int32_t id) {
    if (id >= 0 && id <= 8) {
        SendResult(u, 4, id + 1, FixedFileCrc(u, static_cast<uint32_t>(id + 1)));
    } else if (id == 9) {
        SendResult(u, 4, 10, 0);
    }
}

void ApplyDownload(PatchUpdater& u) {
    Download& d = u.download;
    // Buffered bytes reach the file only at the flush: a flush that fails is a failed write.
    // The file stays open: what it holds is read back through it, never by its name.
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file(d.file);
    d.file = nullptr;
    if (file != nullptr && std::fflush(file.get()) != 0) {
        FailWrite(u, errno);
        EndDiscarded(u);
        return;
    }
    const int received = file != nullptr ? ::fileno(file.get()) : -1;
    d.mode = Mode::Packets;
    switch (d.kind) {
    case 0:
    case 7: {
        const int r = ApplyPatch(u, d.receivePath);
        SendResult(u, ResultType(d.kind), d.id, r == 0 ? 0 : 3);
        u.RemoveInGame(d.receivePath);
        break;
    }
    case 1: {
        const int err = PutInPlace(u, d.receivePath, d.target);
        if (err != 0) {
            EndOnWriteFailure(u, d.target, err);
            break;
        }
        SendResult(u, 3, d.id, 0);
        break;
    }
    case 3: {
        ExeTrailer t;
        if (!ReadExeTrailer(received, t) || FileCrc32(received, 20) != t.t2) {
            break;  // kept as VarnethII.new, not reported
        }
        if (const int err = PutInPlace(u, d.receivePath, d.target); err != 0) {
            EndOnWriteFailure(u, d.target, err);
            break;
        }
        u.exeVersion = t.t0;
        SendHello(u);
        break;
    }
    case 4:
    case 6: {
        WriteFault fault;
        const bool ok = InflateZlibFile(u, received, d.target, u.maxFileBytes, &fault);
        u.RemoveInGame(d.receivePath);
        if (fault.err != 0) {
            EndOnWriteFailure(u, fault.path, fault.err);
        } else if (!ok) {
            EndOnBadStream(u, d.target);
        } else {
            SendResult(u, ResultType(d.kind), d.id, 0);
        }
        break;
    }
    case 5: {
        WriteFault fault;
        bool ok = true;
        if (d.receivePath == d.target) {  // a ".zip": inflated beside itself
            ok = InflateZlibFile(u, received, d.target.substr(0, d.target.size() - 4), u.maxFileBytes, &fault);
            u.RemoveInGame(d.receivePath);
        } else if (const int err = PutInPlace(u, d.receivePath, d.target); err != 0) {
            fault.Set(d.target, err);
        }
        if (fault.err != 0) {
            EndOnWriteFailure(u, fault.path, fault.err);
        } else if (!ok) {
            EndOnBadStream(u, d.target);
        } else {
            AnswerNextFixedFile(u, d.id);
        }
        break;
    }
    default: break;
    }
    d.working = false;
}

void ReportDownloadProgress(PatchUpdater& u) {
    const Download& d = u.download;
    GameUpdaterStore(u.info.m_head.m_fileReceived, static_cast<int64_t>(d.received));
    GameUpdaterStore(u.info.m_head.m_fileSize, static_cast<int64_t>(d.size));
    if (d.size == 0) Progress(u, 1, 1, 0);
    else Progress(u, 1, 2, Percent(d.received, static_cast<int32_t>(d.size)));
}

}  // namespace

size_t TakeDownloadData(PatchUpdater& u, const char* data, size_t n) {
    Download& d = u.download;
    const size_t take = std::min<size_t>(n, d.size - d.received);
    if (d.mode == Mode::ToFile && std::fwrite(data, 1, take, d.file) != take) FailWrite(u, errno);
    d.received += static_cast<uint32_t>(take);
    if (d.received == d.size) {
        if (d.mode == Mode::ToFile) ApplyDownload(u);
        else EndDiscarded(u);
    }
    ReportDownloadProgress(u);
    return take;
}

void BeginDownload(PatchUpdater& u, int32_t id, int32_t kind, uint32_t size, const std::u16string& name) {
    Download& d = u.download;
    d = Download{};
    d.id = id;
    d.kind = kind;
    d.size = size;
    d.mode = Mode::ToFile;
    std::string path;
    std::u16string relative = (kind == 6 || kind == 7) ? u"Patch/" + name : name;
    if (!ServerPathToLocal(u.gameFolder, relative, path) || size > u.maxFileBytes) {
        SendResult(u, ResultType(kind), id, 1);  // refused, or over the cap: its data are dropped
        d.mode = Mode::Drop;
    } else if (kind == 0 || kind == 7) {
        d.target = d.receivePath = qv::ParentFolder(path) + "/" + std::to_string(id) + ".rtp";
    } else if (kind == 3) {
        d.target = u.gameFolder + "/VarnethII.exe";
        d.receivePath = u.gameFolder + "/VarnethII.new";
        u.RemoveInGame(d.receivePath);
    } else if (kind == 4 || kind == 6) {
        d.target = path;
        d.receivePath = path + ".zip";
    } else {
        d.target = path;
        const bool zip = path.size() > 4 && qv::EqualsNoCaseAscii(path.substr(path.size() - 4), ".zip");
        d.receivePath = kind == 5 && zip ? path : path + ".part";
    }
    if (d.mode == Mode::ToFile) {
        std::string relative;
        if (!u.BelowGame(d.receivePath, relative)) {
            SendResult(u, ResultType(kind), id, 1);
            d.receivePath.clear();
            d.mode = Mode::Drop;
        } else {
            // The receive file that cannot be made (its folder, a link in the way, a full
            // disk) is a failed write as any other: the data are dropped and the run ends
            // with its cause.
            const bool folder = qv::OpenParentIn(u.game, relative, nullptr, /*make=*/true).Valid();
            int err = errno;
            d.file = folder ? qv::gamemodule::MakeStagedFile(u.game, relative) : nullptr;
            if (folder) err = errno;
            d.working = d.file != nullptr;
            if (d.file == nullptr) FailWrite(u, err);
        }
    }
    if (size == 0) {  // nothing follows: the download is complete at once
        if (d.mode == Mode::ToFile) ApplyDownload(u);
        else EndDiscarded(u);
    }
}

}  // namespace qv::v2
