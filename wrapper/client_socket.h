// The wrapper's own small TCP client for the older update server: it connects to a dotted
// IPv4 address, sends whole frames and runs one event thread that reports the connection,
// each received frame and the end of the connection through a callback.
//
// Frames are length-prefixed (a little-endian 16-bit total length first, header included).
// A frame is delivered only when it is whole and its announced length lies between the
// minimum the owner gives (the answer header) and the frame buffer (8192 bytes); any other
// announced length, a peer that closes in the middle of a frame, a read error or a frame
// that does not complete within the receive limit ends the connection with event 2, so the
// owner never waits for a frame that cannot come.
//
// Threads: the owner's thread constructs, connects, sends, closes and destroys; the event
// thread waits, receives and calls back. Close shuts the socket down and wakes the event
// thread; the destructor joins it and only then closes the descriptor, so no callback runs
// after the object is gone and no descriptor is reused under a running receive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qv::wrapper {

// Events of the callback, called on the event thread; the result is not read.
enum SocketEvent : int {
    kSocketConnected = 1,  // data null
    kSocketClosed = 2,     // the connection failed, was closed, or broke mid-frame
    kSocketFrame = 3,      // data: the frame buffer, the frame at its first byte
};
using SocketEventCallback = int (*)(void* context, int event, void* data);

class ClientSocket {
public:
    static constexpr size_t kFrameBufferSize = 8192;

    ClientSocket();
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    void SetCallback(SocketEventCallback callback, void* context) {
        m_callback = callback;
        m_callbackContext = context;
    }
    // Smallest announced length accepted as a frame (the owner's header size).
    void SetMinimumFrame(size_t bytes) { m_minimumFrame = bytes; }
    // How long the rest of a frame may take once its first bytes arrived, and how long a
    // send may wait for room in the socket.
    void SetReceiveLimit(std::chrono::milliseconds limit) { m_receiveLimit = limit; }
    void SetSendLimit(std::chrono::milliseconds limit) { m_sendLimit = limit; }

    // Starts a connection to a dotted IPv4 address and the event thread. 0 under way, 1 on
    // failure (null address, port 0, a text that is no dotted address, no socket, no thread).
    int ConnectTo(const char* address, uint16_t port);

    // Sends the whole frame; the number of bytes sent, 0 when the frame is empty or larger
    // than the frame buffer, the socket is not connected, or the send failed or did not
    // complete within the send limit.
    int Send(const void* frame, size_t length);

    // Ends the connection: the socket is shut down and the event thread wakes and ends.
    // 0 always (nothing to close is not a failure).
    int Close();

private:
    void EventThread();
    // Reads one frame into buffer; false when the connection must end.
    bool ReceiveFrame(uint8_t* buffer);
    // Reads exactly n bytes, waiting at most until deadline and never past a close.
    bool ReadExactly(uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline);
    void Signal(int event, void* data);

    int m_socket = -1;
    int m_wakeFd = -1;  // eventfd written by Close
    char m_address[16] = {};
    uint16_t m_port = 0;
    SocketEventCallback m_callback = nullptr;
    void* m_callbackContext = nullptr;
    size_t m_minimumFrame = 4;
    std::chrono::milliseconds m_receiveLimit{std::chrono::seconds(60)};
    std::chrono::milliseconds m_sendLimit{std::chrono::seconds(60)};
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_connected{false};
    std::mutex m_sendLock;  // one send at a time
};

}  // namespace qv::wrapper
