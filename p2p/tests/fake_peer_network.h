// A peer network without sockets for engine tests: records every message the engine asks
// it to send, answers with settable results, and lets a test play the peers' side by
// calling the host's sinks itself. Owned by the test; Release only counts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/peer_entry.h"
#include "p2p/peer_network_iface.h"

namespace qvtest {

class FakePeerNetwork final : public qv::PeerNetwork {
public:
    struct Message {
        uint16_t port = 0;  // the peer entry's port names the peer
        int32_t id = 0;     // wire message id: 0-3 state, 6 request, 7 piece, 8 cancel
        int32_t index = 0;
        int32_t begin = 0;
        int32_t length = 0;
        std::string data;  // piece messages only
    };

    int Start(qv::PeerNetworkHost* host, uint16_t port) override {
        m_host = host;
        m_port = port;
        ++m_starts;
        return m_startResult;
    }
    int Stop() override {
        ++m_stops;
        m_host = nullptr;
        return 0;
    }
    void Release() override { ++m_releases; }
    int KeepAccepting() override {
        ++m_ticks;
        return 0;
    }
    bool AtRest() override { return m_atRest.load(); }
    void ExpireTimeouts(uint32_t keepAliveMs, uint32_t incomingMs) override {
        m_keepAliveMs = keepAliveMs;
        m_incomingMs = incomingMs;
    }

    int SendState(qv::PeerEntry* peer, uint8_t id) override { return Record(peer, id, 0, 0, 0, nullptr); }
    int Connect(qv::Torrent*, qv::PeerEntry* peer) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connects.push_back(peer->m_port);
        return m_connectResult;
    }
    void CloseConnection(qv::PeerSession*) override { ++m_closes; }
    void BroadcastHave(qv::Torrent*, int32_t index) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_haves.push_back(index);
    }
    int SendRequest(qv::PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override {
        return Record(peer, 6, index, begin, length, nullptr);
    }
    int SendCancel(qv::PeerEntry* peer, int32_t index, int32_t begin, int32_t length) override {
        return Record(peer, 8, index, begin, length, nullptr);
    }
    int SendPiece(qv::PeerEntry* peer, int32_t index, int32_t begin, int32_t length,
                  const uint8_t* data) override {
        if (m_fullPort.load() != 0 && m_fullPort.load() == peer->m_port) return 21;  // its socket is full
        return Record(peer, 7, index, begin, length, data);
    }

    void BanPeer(qv::Torrent*, const std::string& address) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bans.push_back(address);
    }
    std::vector<std::string> Bans() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bans;
    }

    std::vector<Message> Sent() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    std::vector<Message> SentWithId(int32_t id) {
        std::vector<Message> out;
        for (auto& m : Sent()) {
            if (m.id == id) out.push_back(m);
        }
        return out;
    }
    void ClearSent() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.clear();
    }

    // Results the next sends give (0: handed to the socket).
    std::atomic<int> m_sendResult{0};
    // The peer (by port) whose socket holds as much unsent as it may: its pieces get 21.
    std::atomic<uint16_t> m_fullPort{0};
    // The peer (by port) whose connection is gone while its entry still looks connected
    // (closed between a look at it and a send): every send to it gets 3, no connection.
    std::atomic<uint16_t> m_gonePort{0};
    int m_startResult = 0;
    int m_connectResult = 0;

    qv::PeerNetworkHost* m_host = nullptr;
    uint16_t m_port = 0;
    std::atomic<int> m_starts{0};
    std::atomic<int> m_stops{0};
    std::atomic<int> m_releases{0};
    std::atomic<int> m_ticks{0};
    std::atomic<bool> m_atRest{false};  // what AtRest answers
    std::atomic<int> m_closes{0};
    std::atomic<uint32_t> m_keepAliveMs{0};
    std::atomic<uint32_t> m_incomingMs{0};
    std::mutex m_lock;
    std::vector<uint16_t> m_connects;
    std::vector<int32_t> m_haves;
    std::vector<std::string> m_bans;

private:
    int Record(qv::PeerEntry* peer, int32_t id, int32_t index, int32_t begin, int32_t length,
               const uint8_t* data) {
        if (m_gonePort.load() != 0 && m_gonePort.load() == peer->m_port) return 3;
        std::lock_guard<std::mutex> lock(m_lock);
        Message m{peer->m_port, id, index, begin, length, {}};
        if (data != nullptr) m.data.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        int rc = m_sendResult.load();
        if (rc == 0) m_sent.push_back(std::move(m));
        return rc;
    }

    std::vector<Message> m_sent;
};

}  // namespace qvtest
