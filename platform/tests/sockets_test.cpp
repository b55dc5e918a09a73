/*
 * Drives SendAll over a local socket pair whose send buffer is far smaller than the message, so
 * one call has to stop and go on many times. The cases cover a reader draining from its own
 * thread, a reader that never reads or has closed, and a blocking sender cut short by signals.
 * Where the message is read back, the sender's end must be shut down for writing, because the
 * reader collects bytes until end of file.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

// A connected pair of local stream sockets with small buffers, so a message of a few hundred
// KiB fills them many times over.
struct Pair {
    explicit Pair(bool nonBlocking) {
        const int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
        // A constructor cannot use the ASSERT macros, so the result is kept in ok and each test
        // checks it before touching the descriptors.
        ok = ::socketpair(AF_UNIX, type, 0, fd) == 0;
        const int small = 4096;
        for (int end : fd) ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~Pair() {
        for (int end : fd) {
            if (end >= 0) ::close(end);
        }
    }
    void CloseReader() {
        ::close(fd[1]);
        // The -1 keeps the destructor from closing this number again, when it might already belong
        // to another descriptor.
        fd[1] = -1;
    }
    // Everything the reader end gets until the sender's end is shut down.
    std::string ReadAll() {
        std::string all;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd[1], buffer, sizeof buffer);
            if (n > 0) all.append(buffer, static_cast<std::size_t>(n));
            else if (n < 0 && (errno == EINTR || errno == EAGAIN)) std::this_thread::yield();
            else break;
        }
        return all;
    }
    int fd[2] = {-1, -1};
    bool ok = false;
};

std::string Message(std::size_t size) {
    std::string text(size, '\0');
    // The pattern repeats every 23 bytes, which does not divide a power of two: a 4096-byte piece
    // lost or sent twice shifts the letters by 4096 % 23 = 2 and the comparison fails.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

TEST(Sockets, SendAllWaitsForRoomAndSendsEveryByte) {
    Pair pair(true);
    ASSERT_TRUE(pair.ok);
    const std::string message = Message(512 * 1024);
    std::string received;
    std::thread reader([&] { received = pair.ReadAll(); });
    const bool sent = SendAll(pair.fd[0], message.data(), message.size(), Clock::now() + std::chrono::seconds(60));
    // Saved at once, since shutdown and join may change errno before it is printed.
    const int err = errno;
    ::shutdown(pair.fd[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(sent) << std::strerror(err);
    EXPECT_TRUE(received == message) << received.size() << " of " << message.size() << " bytes";
}

TEST(Sockets, SendAllFailsWithItsCause) {
    struct Case {
        const char* name;
        bool closeReader;
        int err;
    };
    constexpr std::array<Case, 2> kCases{{
        {"a reader that stops reading: the deadline ends the send", false, ETIMEDOUT},
        {"a reader that has gone: an error, no signal", true, EPIPE},
    }};
    for (const Case& c : kCases) {
        Pair pair(true);
        ASSERT_TRUE(pair.ok) << c.name;
        if (c.closeReader) pair.CloseReader();
        const std::string message = Message(512 * 1024);
        // Cleared so that a value left by an earlier call cannot pass for the expected cause.
        errno = 0;
        EXPECT_FALSE(SendAll(pair.fd[0], message.data(), message.size(), Clock::now() + std::chrono::milliseconds(50)))
            << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
    }
}

// Atomic because the handler counts in the sender's thread while the test's thread polls the
// value.
std::atomic<int> g_interrupts{0};
void CountInterrupt(int) { g_interrupts.fetch_add(1); }

// A blocking socket whose send is cut short by signals (no restart): every byte still goes,
// once and in order.
TEST(Sockets, SendAllGoesOnAfterInterruptedSends) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    g_interrupts = 0;

    Pair pair(false);
    ASSERT_TRUE(pair.ok);
    const std::string message = Message(512 * 1024);
    std::atomic<bool> done{false};
    bool sent = false;
    std::thread sender([&] {
        sent = SendAll(pair.fd[0], message.data(), message.size(), Clock::now() + std::chrono::seconds(60));
        ::shutdown(pair.fd[0], SHUT_WR);
        done = true;
    });
    // The reader waits until the sender has been interrupted a few times with the buffer full.
    for (int i = 1; i <= 3 && !done; ++i) {
        ::pthread_kill(sender.native_handle(), SIGUSR1);
        // Pending signals of the same number merge into one, so each must be counted before the
        // next is sent.
        EXPECT_TRUE(qvtest::waitFor([&] { return g_interrupts.load() >= i; }));
    }
    const std::string received = pair.ReadAll();
    sender.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_GE(g_interrupts.load(), 3);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received == message) << received.size() << " of " << message.size() << " bytes";
}

}  // namespace
