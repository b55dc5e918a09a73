// The server end of a fuzz target whose reader is one of our TCP clients (the first game's
// channel feed, the second game's patch packet session, the older update server's answers):
// the target's input is what the server sends, and the reader connects to it as it connects
// to its server, on 127.0.0.1.
//
// One listening socket serves the whole process, a connection per input. A listening socket
// per input would leave its port in TIME_WAIT for a minute after every connection the server
// closed first, and a fuzzer making hundreds a second would use up the machine's ports; on one
// port the connections that end in TIME_WAIT hold nothing but their own pair of ports. A
// connection is ended with a reset, so it leaves no TIME_WAIT where it can.
//
// A FuzzPeer accepts the one connection of its input on a thread of its own, sends the input as
// its pace says, and reads whatever the reader sends. End() resets the connection and joins the
// thread: call it when the reader is done with the connection, before the reader closes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace qvtest {

class FuzzPeer {
public:
    enum class Pace {
        // The whole input at once, then the end of the stream (a half-close: what the reader
        // sends is still read).
        kWhole,
        // For frames that begin with their little-endian 16-bit total length (the older update
        // server's): after each frame the reader sends, the next frame of the input, as long as
        // its own length says. The end of the stream follows a frame the input cuts short, or
        // takes the place of an answer when the input has none left.
        kAnswerEachFrame,
    };

    FuzzPeer(const uint8_t* data, size_t size, Pace pace);
    ~FuzzPeer();
    FuzzPeer(const FuzzPeer&) = delete;
    FuzzPeer& operator=(const FuzzPeer&) = delete;

    // The port of the process's listening socket; 0 when none could be made.
    static uint16_t Port();

    // Resets the connection (or refuses the one the reader made and the thread never took)
    // and waits for the thread. The destructor calls it.
    void End();

private:
    void Serve();
    // Queues what answers one frame of the reader: the next frame of the input, or the end.
    void AnswerFrame();
    void HalfClose();

    const Pace m_pace;
    const std::string m_input;
    size_t m_taken = 0;          // bytes of the input queued for sending
    std::string m_out;           // queued, not yet sent
    std::string m_in;            // the reader's bytes not yet read as a frame
    bool m_endQueued = false;    // the half-close follows what is queued
    bool m_halfClosed = false;
    bool m_readerClosed = false;
    int m_fd = -1;
    int m_wake = -1;             // eventfd written by End
    std::atomic<bool> m_ending{false};
    std::thread m_thread;
};

}  // namespace qvtest
