// Socket helpers shared by the components that talk over a local or TCP stream: the send
// of a whole message within a deadline.
//
// Every function returns false with errno set instead of throwing.
#pragma once

#include <chrono>
#include <cstddef>

namespace qv {

// Sends every byte on a stream socket, again after EINTR and short sends; while the socket's
// buffer is full (a non-blocking socket: EAGAIN) it waits for room, but never past deadline,
// so a peer that stops reading cannot hold the caller. MSG_NOSIGNAL: a peer that has gone is
// an error (EPIPE), never a signal. False with errno set: ETIMEDOUT once the deadline passed
// with bytes still unsent; EIO when the socket takes no more bytes.
bool SendAll(int fd, const void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);

}  // namespace qv
