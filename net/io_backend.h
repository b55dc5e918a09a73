// The seam between socket contexts and the operating system. A backend owns every
// socket of one worker pool and runs every socket call; callers name sockets by an id
// that is never reused, so a late call for a closed socket can never reach a file
// descriptor that was opened since.
//
// Guarantees every backend gives (the socket layer's reference counts depend on them):
// - every started accept, connect, receive or gathered send completes exactly once, as a
//   packet posted to the pool's port under kCompletionKeySocket, never inside the call
//   that started it;
// - closing a socket completes each of its pending operations with failure (an accept
//   pending for a target socket fails when either the target or the listener closes);
// - an operation started on an unknown or closed socket completes with failure;
// - a receive that completes with success and 0 bytes means the peer shut down in order.
// Callers keep at most one receive and one gathered send outstanding per socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/uio.h>

namespace qv {

class CompletionPort;

using IoSocketId = std::uint64_t;
inline constexpr IoSocketId kInvalidSocketId = 0;

class IoBackend {
public:
    virtual ~IoBackend() = default;

    // Called once by the pool before any other call: outcomes go to this port. False
    // when the backend cannot run (the pool creation then fails).
    virtual bool Start(CompletionPort* port) = 0;
    // Called once by the pool when every socket is gone; no packet is posted after it.
    virtual void Stop() = 0;

    // A new stream socket id: a connect creates its descriptor, an accept fills it with
    // the accepted connection. kInvalidSocketId when memory runs out.
    virtual IoSocketId CreateSocket() = 0;
    // A listening socket bound to address:port. 0, or 5 when it cannot be created,
    // bound or set listening.
    virtual int CreateListener(const sockaddr_in& local, int backlog, IoSocketId* out) = 0;

    // The Start* calls return false only when nothing was started (no completion follows).
    virtual bool StartAccept(IoSocketId listener, IoSocketId target, void* overlapped) = 0;
    virtual bool StartConnect(IoSocketId socket, const sockaddr_in& local,
                              const sockaddr_in& target, void* overlapped) = 0;
    virtual bool StartReceive(IoSocketId socket, char* buffer, std::size_t length,
                              void* overlapped) = 0;
    // The slices and the bytes they describe stay valid until the completion; the send
    // moves at least one byte on success and may move fewer than all of them.
    virtual bool StartSend(IoSocketId socket, const iovec* slices, int count,
                           void* overlapped) = 0;
    // Closes the socket (pending operations then fail). Unknown ids are ignored.
    virtual void Close(IoSocketId socket) = 0;

    // The connected peer's IPv4 address. 0, or an errno value.
    virtual int GetPeerName(IoSocketId socket, sockaddr_in* peer) = 0;
    // Bytes of the stream the peer has acknowledged so far: they move as its receive
    // window lets our data through, so they tell a peer that reads slowly from one that
    // does not read at all. 0, or an errno value.
    virtual int BytesAcked(IoSocketId socket, std::uint64_t* acked) = 0;
    // Closes the socket with a reset: what the peer has not taken is dropped at once
    // instead of waiting for a peer that may never read it (pending operations then fail).
    virtual void Abort(IoSocketId socket) = 0;
    // Bytes written to the socket that the peer has not acknowledged: the whole send
    // queue, those the system has not sent yet (held back by the peer's window or the
    // congestion window) and those sent and still unanswered. 0, or an errno value.
    virtual int UnackedBytes(IoSocketId socket, std::uint64_t* unacked) = 0;
};

}  // namespace qv
