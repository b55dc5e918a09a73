// A fake update server for tests: listens on a loopback address, reads request frames with
// the project's own frame helpers and answers each request type the way the test told it
// to (an answer message with a result code, a delay, silence, a short frame, garbage,
// raw bytes or a dropped connection). It records every request it received.
//
// Plain blocking sockets: one thread accepts, one thread serves each connection.
//
// Linking: this library uses the generated messages and frame helpers but does not link
// them itself. Link it beside the static protocol component (qv_protocol, or qv_usclient
// which brings it) or beside libqvcore.so (qvcore), never both, so a process holds one
// copy of the generated descriptors. List this library before the one that brings them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace qvtest {

class FakeUpdateServer {
public:
    enum class Behaviour {
        Answer,      // one answer frame: answerType, resultCode, body
        Silence,     // read the request, send nothing
        Disconnect,  // close the connection on receipt
        Reset,       // reset the connection on receipt (close with a zero linger time)
        ShortFrame,  // a frame of 6 bytes: length, type and half a result code
        Garbage,     // a length field of 1, which no frame can have
        Raw,         // the bytes of raw, as they are
    };
    struct Reply {
        Behaviour behaviour = Behaviour::Answer;
        std::int32_t resultCode = 0;
        std::string body;                   // serialised answer message
        int answerType = -1;                // type in the answer frame; -1: the request's
        std::chrono::milliseconds delay{0};  // before anything is sent
        std::string raw;                    // Raw only
        size_t chunkSize = 0;               // > 0: written in pieces of this size
        bool hold = false;                  // wait for releaseHeld() before sending
        bool closeAfter = false;            // close the connection once the bytes are sent
    };
    struct Request {
        std::uint16_t type = 0;
        std::string body;   // the bytes behind the 4-byte header
        std::string frame;  // the whole frame as received
    };

    // Listens on address:port (port 0: a free one the system picks). Check listening().
    explicit FakeUpdateServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                              int backlog = 16);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    bool listening() const { return m_listenFd >= 0; }
    std::uint16_t port() const { return m_port; }
    // "address:port", as UpdateClientConnect takes it.
    std::string endpoint() const;

    // What to do for requests of a type; without a reply a request gets an empty answer
    // with result 0.
    void setReply(int type, Reply reply);
    void setAnswer(int type, const google::protobuf::MessageLite& answer,
                   std::int32_t resultCode = 0);
    void setResult(int type, std::int32_t resultCode);
    void setBehaviour(int type, Behaviour behaviour);

    // Lets every held reply go, now and from now on.
    void releaseHeld();

    std::vector<Request> requests() const;
    size_t requestCount() const;
    int acceptedConnections() const { return m_accepted.load(); }
    int openConnections() const { return m_open.load(); }

    // Closes the listener and every connection and joins the threads. Idempotent.
    void stop();

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
    };
    void acceptLoop();
    void serve(int fd);
    bool answer(int fd, const Request& request);
    bool sendAll(int fd, const std::string& bytes, size_t chunkSize);

    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::string m_address;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_open{0};

    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_stopCond;
    std::map<int, Reply> m_replies;
    bool m_released = false;
    std::vector<Request> m_requests;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

}  // namespace qvtest
