/*
 * Speaks the channel feed's protocol over a blocking socket and turns what arrives into files of
 * the game folder. ExchangeChannels picks the channels and runs Exchange for each; Exchange sends
 * the version, reads counts and calls ReceiveFile, which stages the data as a ".gz" and hands it
 * to DecompressReceivedFile. Connect has to succeed first. A failed read or file comes back to
 * Exchange, which reports one code and sets the shared m_abort flag; the receive loops test that
 * flag before each read. m_writeFailure carries the code of a failed write to that report.
 */
#include "gamemodules/varnethint/channel_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gamemodules/interface/game_file_reading.h"
#include "gamemodules/interface/write_failure.h"
#include "gamemodules/varnethint/gzip_reader.h"
#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv::varnethint {

namespace {

// The first byte is the highest: 00 00 01 02 gives 258. The casts come before the shifts because a
// uint8_t is promoted to signed int, where 0x80 shifted by 24 does not fit.
uint32_t BigEndian(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The format must hold one %s and then one %lld, to match the arguments. A line longer than 1023
// bytes is cut to fit the buffer.
std::string Format(const char* format, const std::string& text, long long number) {
    char line[1024];
    std::snprintf(line, sizeof line, format, text.c_str(), number);
    return line;
}

std::string FormatNumber(const char* format, long long number) {
    char line[512];
    std::snprintf(line, sizeof line, format, number);
    return line;
}

// The ".gz" a file is received into: made private, and read back for decompression
// through the descriptor it was written through, so whatever is put at its name meanwhile is
// never read. Closed and removed however the receipt ends (done, refused, a stop, a broken
// connection, an exception), so no work file stays in the game.
struct ReceiveFileGuard {
    // Held by reference: the Folder given to the guard must outlive it.
    const qv::Folder& folder;
    std::string relative;
    // Built from the member relative, since r has been moved from by then. Members are initialised
    // in declaration order, so relative has to stay above path.
    std::string path;
    FILE* file = nullptr;
    ReceiveFileGuard(const qv::Folder& f, std::string r) : folder(f), relative(std::move(r)), path(f.Path() + "/" + relative) {}
    ReceiveFileGuard(const ReceiveFileGuard&) = delete;
    ReceiveFileGuard& operator=(const ReceiveFileGuard&) = delete;
    ~ReceiveFileGuard() {
        if (file != nullptr) std::fclose(file);
        qv::RemoveFileIn(folder, relative);
    }
    // False when the data did not all reach the file.
    bool Flush() { return file != nullptr && std::fflush(file) == 0; }
};

}  // namespace

bool ReceivedNameToPath(const std::string& cp949Name, std::string& relative) {
    std::string utf8;
    if (!Cp949ToUtf8(cp949Name, utf8)) {
        return false;
    }
    // Replacing single bytes works because in UTF-8 a backslash byte is never part of a longer
    // character. It is done before SafeJoin so that "a\..\b" is judged by its components, as
    // "a/../b". The caller's relative is written only on success.
    for (char& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::string joined;
    if (!SafeJoin("", utf8, joined)) {
        return false;
    }
    relative = joined;
    return true;
}

// Splits the time into timeval's two fields: 3500 ms becomes 3 s and 500000 microseconds. Zero
// would mean no time limit. When the time runs out, recv fails and ReceiveExactly returns
// Read::Failed.
bool ChannelFeedClient::SetReceiveTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(m_socket.load(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool ChannelFeedClient::Connect(const std::string& host) {
    Close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Status(FormatNumber("Cannot craete socket: %lld", errno));
        return false;
    }
    // Stored before connect, so that Shutdown can reach the descriptor while connect is still
    // waiting.
    m_socket.store(fd);
    if (!SetReceiveTimeout(m_settings.receiveTimeout)) {
        // The status line reads errno before Close runs, because closing may change it. The
        // connect failure below keeps the same order.
        Status(FormatNumber("Failed to set recv timeout: %lld", errno));
        Close();
        return false;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(m_settings.port);
    if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        Status(FormatNumber("업데이트 서버에 접속할 수 없습니다. 에러코드 : %lld", errno));
        Close();
        return false;
    }
    return true;
}

// Leaves the descriptor open and in m_socket, since the worker may be inside recv on it; giving
// the number back is left to Close.
void ChannelFeedClient::Shutdown() {
    std::lock_guard<std::mutex> guard(m_closeLock);
    const int fd = m_socket.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

void ChannelFeedClient::Close() {
    std::lock_guard<std::mutex> guard(m_closeLock);
    // Swapping in -1 makes a second call do nothing, so Connect and the destructor can both call
    // Close whatever the state.
    const int fd = m_socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

// Loops because recv may deliver less than asked: a 4-byte count can come as 1 byte and then 3. An
// interrupted call is retried. On Closed or Failed, bytes already taken are lost to the caller, so
// the stream can't be resumed at a known place. With n of 0 it returns Ok without touching the
// socket.
ChannelFeedClient::Read ChannelFeedClient::ReceiveExactly(void* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (m_abort.load()) {
            return Read::Failed;
        }
        const ssize_t r = ::recv(m_socket.load(), static_cast<char*>(out) + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return Read::Closed;
        } else if (errno != EINTR) {
            return Read::Failed;  // error or receive time-out
        }
    }
    return Read::Ok;
}

// Takes one file off the wire in this order: a length byte (1 to 127), the name, a 4-byte size,
// the data, a 4-byte version. A return of true means the file is in place and its version is in
// the record. After false the stream may stand anywhere inside the file, so the caller must not
// read another one.
bool ChannelFeedClient::ReceiveFile(ChannelRecord& record, int32_t& processed) {
    uint8_t length = 0;
    if (ReceiveExactly(&length, 1) != Read::Ok || length == 0 || length > 127) {
        return false;
    }
    std::string name(length, '\0');
    if (ReceiveExactly(name.data(), length) != Read::Ok) {
        return false;
    }
    std::string relative;
    // A zero byte is refused because C string calls would end the name there and act on a shorter
    // one.
    if (name.find('\0') != std::string::npos || !ReceivedNameToPath(name, relative)) {
        Status("Refused file name from the server.");
        return false;
    }
    // The folders of the name, made below the held game folder.
    if (const size_t slash = relative.rfind('/'); slash != std::string::npos &&
                                                  !qv::MakeFolderIn(m_folder, relative.substr(0, slash))) {
        // This failure is only reported. What ends the exchange is MakeStagedFile failing below,
        // which goes through WriteFailed.
        const std::string folder = m_workFolder + "/" + relative.substr(0, slash);
        Status(Format("%s 폴더를 만들 수 없습니다. errno = %lld", folder, errno));
    }
    // For "data/a.dat" the data go to "data/a.dat.gz". The guard exists before the file does, so
    // each return from here on cleans up.
    ReceiveFileGuard gz{m_folder, relative + ".gz"};
    std::vector<char> piece(kPiece);  // before the file: memory that runs out leaves no file
    gz.file = gamemodule::MakeStagedFile(m_folder, gz.relative);
    if (gz.file == nullptr) {
        // Said now with its cause (a link in the way among others); the file is still read
        // off the connection, then ends the exchange.
        WriteFailed(gz.relative, errno);
    }

    uint8_t sizeBytes[4];
    if (ReceiveExactly(sizeBytes, 4) != Read::Ok) {
        return false;
    }
    const uint32_t size = BigEndian(sizeBytes);
    // Bounds the compressed size before any data are read. The decompressed size is held to the
    // same maxFileBytes later, in DecompressReceivedFile.
    if (size == 0 || size > 0x7FFFFFFFu || size > m_settings.maxFileBytes) {
        return false;
    }
    // Converted again to show the name as the server wrote it, with its own separators. The result
    // needs no test: the same bytes already passed in ReceivedNameToPath.
    std::string shown;
    Cp949ToUtf8(name, shown);
    Status(Format("파일받는중... %s %lld 바이트.", shown, size));
    GameUpdaterStore(m_info.m_head.m_fileSize, static_cast<int64_t>(size));
    GameUpdaterStore(m_info.m_head.m_fileReceived, int64_t{0});
    uint32_t received = 0;
    bool writeOk = gz.file != nullptr;
    while (received < size) {
        if (m_abort.load()) {
            return false;
        }
        // Never asks for more than the file has left, because the version follows directly in the
        // stream. With a size of 40000 and a full first piece of 32768, the second request is for
        // 7232.
        const size_t want = std::min<size_t>(kPiece, size - received);
        const ssize_t r = ::recv(m_socket.load(), piece.data(), want, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        if (writeOk && std::fwrite(piece.data(), 1, static_cast<size_t>(r), gz.file) != static_cast<size_t>(r)) {
            writeOk = false;
            WriteFailed(gz.relative, errno);  // a file-size limit, a full disk
        }
        received += static_cast<uint32_t>(r);
        GameUpdaterStore(m_info.m_head.m_fileReceived, static_cast<int64_t>(received));
        Progress(1, 0, 0);
    }
    // DecompressReceivedFile reads through the descriptor and does not see bytes still in the
    // FILE's buffer, so they must be flushed first.
    if (gz.file != nullptr && !gz.Flush()) {
        if (writeOk) WriteFailed(gz.relative, errno);  // what was buffered did not reach the disk
        writeOk = false;
    }
    ++processed;
    if (m_abort.load()) {
        return false;  // a stop: the received file is not made part of the game
    }
    // Stays 0 when the stream itself is bad and is set when writing the output fails; only the
    // second case has a write error to report.
    int writeError = 0;
    // The test of writeOk must come first: it is false when gz.file is null, and fileno is then
    // not reached.
    if (!writeOk ||
        DecompressReceivedFile(gz.path, m_settings.maxFileBytes, &m_folder, &writeError, ::fileno(gz.file)) != 0) {
        if (writeOk && writeError != 0) WriteFailed(relative, writeError);
        // The version sent after this file would skip it for good: the exchange ends here,
        // the channel keeps the version of its last good file, and nothing of it is packed.
        Status("Cannot decompress " + gz.path);
        return false;
    }
    ++record.m_received;
    // The version follows the data whatever became of them: read it to stay in step.
    uint8_t version[4];
    if (ReceiveExactly(version, 4) != Read::Ok) {
        return false;
    }
    // Set per file, after the file is in place. If the third of five files fails, the record holds
    // the second one's version.
    record.m_version = BigEndian(version);
    GameUpdaterStore(m_info.m_head.m_done, record.m_received);
    Progress(2, 2, 1);
    return true;
}

// One round is the version sent, then a count: negative is an announcement and another count
// follows, 0 means no files, positive is the number of files. Channels 2 and 4 end with a trailer.
// Each early way out of the loop leaves done false, which the last block turns into the failure
// event.
void ChannelFeedClient::Exchange(int channel, ChannelRecord& record, ChannelSession& session) {
    const bool hasTrailer = channel == 2 || channel == 4;
    uint8_t version[4] = {static_cast<uint8_t>(record.m_version >> 24), static_cast<uint8_t>(record.m_version >> 16),
                          static_cast<uint8_t>(record.m_version >> 8), static_cast<uint8_t>(record.m_version)};
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would by default end the process.
    if (::send(m_socket.load(), version, 4, MSG_NOSIGNAL) != 4) {
        Status(FormatNumber("업데이트 서버에 데이터를 보낼 수 없습니다. 에러코드 : %lld", errno));
        return;
    }
    bool done = false;
    bool readTrailer = false;
    while (!done && !m_abort.load()) {
        uint8_t countBytes[4];
        if (ReceiveExactly(countBytes, 4) != Read::Ok) {
            break;
        }
        const int32_t count = static_cast<int32_t>(BigEndian(countBytes));
        record.m_received = 0;
        if (count < 0) {
            // The negated count packs two numbers: -0x00030004 gives channel count 4 and server id
            // 3. Negating in 64 bits keeps the lowest int32_t value from overflowing.
            const uint32_t v = static_cast<uint32_t>(-static_cast<int64_t>(count));
            session.m_channelCount = static_cast<int32_t>(v & 0xFFFF);
            session.m_serverId = static_cast<int32_t>(v >> 16);
            continue;
        }
        bool broken = false;
        if (count > 0) {
            record.m_announced = count;
            GameUpdaterStore(m_info.m_head.m_total, count);
            int32_t processed = 0;
            while (processed < count) {
                if (!ReceiveFile(record, processed)) {
                    broken = true;
                    break;
                }
            }
        }
        if (broken) {
            break;
        }
        if (hasTrailer) {
            readTrailer = true;
        }
        done = true;
    }
    if (readTrailer && !m_abort.load()) {
        // The files alone no longer complete the exchange: done becomes true again only when the
        // trailer has been read too.
        done = false;
        uint8_t countBytes[4];
        Read read;
        if (channel == 2) {
            // The short wait is for this one read. Afterwards laterReceiveTimeout applies to the
            // socket, not the receiveTimeout set by Connect.
            SetReceiveTimeout(m_settings.trailerWait);
            read = ReceiveExactly(countBytes, 4);
            SetReceiveTimeout(m_settings.laterReceiveTimeout);
            if (read != Read::Ok && !m_abort.load()) {
                session.m_extendedContent = true;  // no trailer: the content set follows
                return;
            }
        } else {
            read = ReceiveExactly(countBytes, 4);
        }
        if (read == Read::Ok) {
            const uint32_t n = static_cast<uint32_t>(countBytes[0]) | (static_cast<uint32_t>(countBytes[1]) << 8) |
                               (static_cast<uint32_t>(countBytes[2]) << 16) |
                               (static_cast<uint32_t>(countBytes[3]) << 24);
            // The values, two bytes each, are read only to clear them from the stream: a count of
            // 3 takes 6 bytes. A count above kMaxTrailer allocates nothing and leaves done false.
            std::vector<uint8_t> values(2 * static_cast<size_t>(n <= kMaxTrailer ? n : 0));
            done = n <= kMaxTrailer && (n == 0 || ReceiveExactly(values.data(), values.size()) == Read::Ok);
        }
    }
    // A stop requested from outside has already set m_abort and is not reported as a failure. A
    // write failure's code goes before the general connection code.
    if (!done && !m_abort.load()) {
        if (m_hooks.failed) {
            m_hooks.failed(m_writeFailure != 0 ? m_writeFailure : kGameUpdaterErrorConnectionLost);
        }
        m_abort.store(true);
    }
}

// With no channels announced the order is 1, 3. With channels announced it is 1, 2, and 3, 4
// follow only if channel 2 set m_extendedContent. The announcement can arrive during channel 1, so
// the count is tested at each step and not once at the start.
void ChannelFeedClient::ExchangeChannels(ChannelRecord (&records)[4], ChannelSession& session,
                                         const std::function<void(int channel)>& afterChannel) {
    int channel = 1;
    while (channel != 0 && !m_abort.load()) {
        const int next = channel == 4 ? 0 : channel + 1;
        if ((channel == 2 || channel == 4) && session.m_channelCount <= 0) {
            channel = next;
            continue;
        }
        Exchange(channel, records[channel - 1], session);
        // Runs after a broken exchange as well, before the loop looks at m_abort again.
        if (afterChannel) afterChannel(channel);
        channel = channel == 2 && !session.m_extendedContent ? 0 : next;
    }
}

// Only the first failure is kept and told, so later errors that follow from it can't replace its
// code. The error comes as a parameter because errno may change before it is used.
void ChannelFeedClient::WriteFailed(const std::string& relative, int err) {
    if (m_writeFailure != 0) {
        return;
    }
    const gamemodule::WriteFailure failure = gamemodule::DescribeWriteFailure(m_folder, relative, err);
    m_writeFailure = failure.code;
    Status(failure.file);  // the caller names the file of the last status line
    if (m_hooks.errorText) {
        m_hooks.errorText(failure.text);
    }
}

}  // namespace qv::varnethint
