// An IoBackend whose completions the test delivers by hand: every started operation is
// recorded, and the test decides when, with how many bytes and whether it succeeds.
// Closing a socket completes nothing by itself, so a test can let the abort of a pending
// operation arrive after the close, as a real system may.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net/completion_port.h"
#include "net/io_backend.h"
#include "tests/support/test_support.h"

namespace netcoretest {

enum class OpKind { Accept, Connect, Receive, Send };

// One started operation. Which fields are filled depends on the kind: a receive has its buffer and
// length, a send has its slices, and an accept or connect has neither.
struct ScriptedOp {
    ScriptedOp(OpKind k, qv::IoSocketId s, void* o) : kind(k), socket(s), overlapped(o) {}
    OpKind kind;
    qv::IoSocketId socket;
    void* overlapped;
    char* buffer = nullptr;                // receive
    std::size_t length = 0;                // receive
    std::vector<std::string> slices;       // send: copies of the gathered bytes
    bool done = false;
};

// Start calls and the test's own calls arrive on different threads, so the operation and close
// lists are touched only under m_lock. Operations are never removed, which keeps an index valid
// for the whole test.
class ScriptedBackend final : public qv::IoBackend {
public:
    bool Start(qv::CompletionPort* port) override
    {
        m_port = port;
        return true;
    }
    void Stop() override {}

    qv::IoSocketId CreateSocket() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Sockets and listeners share one counter that starts at 1, so no two of them get the same
        // id.
        return m_next++;
    }
    int CreateListener(const sockaddr_in&, int, qv::IoSocketId* out) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        *out = m_next++;
        return 0;
    }
    bool StartAccept(qv::IoSocketId, qv::IoSocketId target, void* overlapped) override
    {
        // The operation is filed under the socket that will carry the new connection, not under
        // the listener.
        return Record(ScriptedOp(OpKind::Accept, target, overlapped));
    }
    bool StartConnect(qv::IoSocketId socket, const sockaddr_in&, const sockaddr_in&,
                      void* overlapped) override
    {
        return Record(ScriptedOp(OpKind::Connect, socket, overlapped));
    }
    bool StartReceive(qv::IoSocketId socket, char* buffer, std::size_t length,
                      void* overlapped) override
    {
        ScriptedOp op(OpKind::Receive, socket, overlapped);
        // The pointer is kept, not the contents: Complete writes through it later, so the buffer
        // must live until the operation has been completed.
        op.buffer = buffer;
        op.length = length;
        return Record(op);
    }
    bool StartSend(qv::IoSocketId socket, const iovec* slices, int count,
                   void* overlapped) override
    {
        ScriptedOp op(OpKind::Send, socket, overlapped);
        for (int i = 0; i < count; ++i) {
            // The bytes are copied by length, zeros included, so a test can still compare them
            // after the sender has let go of its memory.
            op.slices.emplace_back(static_cast<const char*>(slices[i].iov_base),
                                   slices[i].iov_len);
        }
        return Record(op);
    }
    void Close(qv::IoSocketId socket) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Only the id is noted. Pending operations on the socket stay open until the test
        // completes them, and closing twice just adds the id twice.
        m_closed.push_back(socket);
        m_changed.notify_all();
    }
    int GetPeerName(qv::IoSocketId, sockaddr_in* peer) override
    {
        peer->sin_family = AF_INET;
        peer->sin_addr.s_addr = htonl(0x7f000005);
        peer->sin_port = htons(4242);
        return 0;
    }
    int BytesAcked(qv::IoSocketId, std::uint64_t* acked) override
    {
        *acked = 0;
        return 0;
    }
    void Abort(qv::IoSocketId socket) override { Close(socket); }
    int UnackedBytes(qv::IoSocketId, std::uint64_t* unacked) override
    {
        *unacked = 0;
        return 0;
    }

    // Index of the n-th (0-based) operation of this kind, waiting for it to be started.
    int WaitFor(OpKind kind, int nth)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        int index = -1;
        m_changed.wait_for(guard, qvtest::kPatientWait, [&] {
            int seen = 0;
            for (std::size_t i = 0; i < m_ops.size(); ++i) {
                // The kind is tested first, so seen counts matching operations only. For sends 0
                // and 1 with a receive between them, nth 1 gives index 2.
                if (m_ops[i].kind == kind && seen++ == nth) {
                    index = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return index;
    }
    // Returns a copy, since a reference into the vector could dangle once another thread starts an
    // operation and the vector grows. An index of -1 from a timed-out WaitFor makes at() throw.
    ScriptedOp Op(int index)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ops.at(static_cast<std::size_t>(index));
    }
    int Count(OpKind kind)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const ScriptedOp& op : m_ops) {
            n += op.kind == kind;
        }
        return n;
    }
    bool Closed(qv::IoSocketId socket)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (qv::IoSocketId id : m_closed) {
            if (id == socket) {
                return true;
            }
        }
        return false;
    }
    // Delivers the outcome of operation index; a receive's bytes are written into its
    // buffer first.
    void Complete(int index, std::uint32_t bytes, bool success, const std::string& data = {})
    {
        void* overlapped;
        {
            // The lock is dropped before the packet is posted, so the worker that takes it can
            // start its next operation here without waiting for this call.
            std::lock_guard<std::mutex> guard(m_lock);
            ScriptedOp& op = m_ops.at(static_cast<std::size_t>(index));
            op.done = true;
            if (!data.empty()) {
                std::memcpy(op.buffer, data.data(), data.size());
            }
            overlapped = op.overlapped;
        }
        m_port->Post(qv::CompletionPacket{qv::kCompletionKeySocket, overlapped, bytes, success});
    }

private:
    // Starting never fails on the spot; a test makes an operation fail by completing it with
    // success false.
    bool Record(const ScriptedOp& op)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ops.push_back(op);
        m_changed.notify_all();
        return true;
    }

    qv::CompletionPort* m_port = nullptr;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ScriptedOp> m_ops;
    std::vector<qv::IoSocketId> m_closed;
    qv::IoSocketId m_next = 1;
};

}  // namespace netcoretest
