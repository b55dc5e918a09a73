// The client of the first game's channel feed: one TCP session per update run to the
// update server (port 2003 by default, a setting), over which each channel sends its
// version and receives the files that changed, each gzip-compressed and followed by the
// channel's new version. Integers on the wire are big-endian, except the trailer count of
// channels 2 and 4, which is little-endian.
//
// Received names are the game's code page (CP949), with '/' or '\' between folders; they
// become UTF-8 paths under the work folder and must stay there (no absolute path, no "."
// or ".." component). A name, size or trailer count that breaks those rules ends the
// exchange as a broken connection, as a read that fails does. So does a file announced
// over maxFileBytes, and a file that cannot be decompressed (a damaged stream, an output
// over maxFileBytes, a refused stored name): its ".gz" is deleted and the version sent
// after it is not kept, so the file is fetched again by the next run and never reaches
// an archive.
//
// Threads: the exchange runs on the module's worker. The caller's thread may call Shutdown
// at any time: it shuts the socket down, so a receive that is waiting returns at once
// (the long default receive time-out never holds a stop). Shutdown and Close take one
// lock, so a shutdown never reaches a descriptor number the close has given back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "gamemodules/interface/game_updater_module.h"
#include "gamemodules/varnethint/gzip_reader.h"
#include "platform/files.h"

namespace qv::varnethint {

struct ChannelRecord {
    std::string m_fileName;  // version file, relative to the work folder ('/' separated)
    uint32_t m_version = 0;
    int32_t m_received = 0;
    int32_t m_announced = 0;
};

// What the server's announcement and channel 2's trailer tell the run.
struct ChannelSession {
    int32_t m_serverId = 0;
    int32_t m_channelCount = 0;
    bool m_extendedContent = false;
};

struct ChannelSettings {
    uint16_t port = 2003;
    std::chrono::milliseconds receiveTimeout{15000000};
    std::chrono::milliseconds trailerWait{3500};      // channel 2's trailer count
    std::chrono::milliseconds laterReceiveTimeout{30000};  // after that read
    uint64_t maxFileBytes = kDefaultMaxFileBytes;  // a received file, compressed or not
};

struct ChannelHooks {
    std::function<void(const std::string&)> status;          // a status line (UTF-8)
    std::function<void(int32_t kind, int32_t a, int32_t b)> progress;
    std::function<void(int32_t code)> failed;                // event 17
    std::function<void(const std::string&)> errorText;       // event 19 (UTF-8)
};

class ChannelFeedClient {
public:
    static constexpr size_t kPiece = 32768;
    static constexpr uint32_t kMaxTrailer = 256;

    // folder: the game folder, held open by the caller.
    ChannelFeedClient(qv::Folder folder, ChannelSettings settings, ChannelHooks hooks,
                      VarnethIntDownloadInfo& info, std::atomic<bool>& abort)
        : m_workFolder(folder.Path()), m_folder(std::move(folder)), m_settings(settings),
          m_hooks(std::move(hooks)), m_info(info), m_abort(abort) {}
    ~ChannelFeedClient() { Close(); }

    // Connects to the dotted IPv4 host; false with a status line on failure.
    bool Connect(const std::string& host);
    // Runs one channel's exchange. A broken connection sends event 17 {101} and sets the
    // abort flag; so does a received file that cannot be written, with the write's own code
    // (a write failure, or a link refused) after a status line and an error text naming it.
    void Exchange(int channel, ChannelRecord& record, ChannelSession& session);
    // A run's channels in their order, each through Exchange with its record: 1, 2, 3 and 4
    // in turn, where 2 and 4 come only when the server announced its channels (a count above
    // 0), and nothing follows 2 unless it said the content set follows. afterChannel runs
    // after each exchange with the channel's number. A set abort flag ends the sequence.
    void ExchangeChannels(ChannelRecord (&records)[4], ChannelSession& session,
                          const std::function<void(int channel)>& afterChannel);
    void Shutdown();
    void Close();

private:
    enum class Read { Ok, Closed, Failed };
    Read ReceiveExactly(void* out, size_t n);
    bool SetReceiveTimeout(std::chrono::milliseconds timeout);
    // One file after its count was read; false when the connection must end.
    bool ReceiveFile(ChannelRecord& record, int32_t& processed);
    void Status(const std::string& line) const { if (m_hooks.status) m_hooks.status(line); }
    // A write of relative (below the game folder) failed with err: said once, and the
    // exchange then ends with its code.
    void WriteFailed(const std::string& relative, int err);
    void Progress(int32_t kind, int32_t a, int32_t b) const { if (m_hooks.progress) m_hooks.progress(kind, a, b); }

    std::string m_workFolder;
    // The game folder held open with the player's own links: received files are written
    // below it without following any other link, so a link put in place of one of its
    // folders is refused, never written through.
    qv::Folder m_folder;
    ChannelSettings m_settings;
    ChannelHooks m_hooks;
    VarnethIntDownloadInfo& m_info;
    std::atomic<bool>& m_abort;
    std::atomic<int> m_socket{-1};  // -1: closed
    int32_t m_writeFailure = 0;  // the module result of the first write that failed, 0 for none
    std::mutex m_closeLock;         // Shutdown against Close
};

// "a\b/c" in CP949 -> the UTF-8 path "a/b/c" relative to the work folder, refused (false)
// when it is not valid CP949 or would leave the folder.
bool ReceivedNameToPath(const std::string& cp949Name, std::string& relative);

}  // namespace qv::varnethint
