#include "net/completion_port.h"

#include <new>

namespace qv {

thread_local CompletionPort* CompletionPort::t_running = nullptr;

CompletionPort::CompletionPort(int concurrency) : m_concurrency(concurrency) {}

bool CompletionPort::Post(const CompletionPacket& packet)
{
    // Signalled under the lock: once a worker can take the packet, its owner may destroy
    // the port (the last task of a pool ran), so the poster must be done with it by then.
    try {
        std::lock_guard<std::mutex> guard(m_lock);
        m_packets.push_back(packet);
        m_ready.notify_one();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CompletionPort::Wait(CompletionPacket& packet)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (t_running == this) {
        // The caller finished its previous packet: its running slot is free again.
        t_running = nullptr;
        --m_running;
        if (m_concurrency > 0 && !m_packets.empty()) {
            m_ready.notify_one();
        }
    }
    m_ready.wait(guard, [this] {
        return !m_packets.empty() && (m_concurrency == 0 || m_running < m_concurrency);
    });
    packet = m_packets.front();
    m_packets.pop_front();
    ++m_running;
    t_running = this;
    if (!m_packets.empty() && (m_concurrency == 0 || m_running < m_concurrency)) {
        m_ready.notify_one();
    }
}

bool CompletionPort::WaitFor(CompletionPacket& packet, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // A time-out of nothing takes what is queued without a timed wait: a caller that
    // drains the port after every step makes no system call when it is empty.
    if (timeout.count() <= 0 && m_packets.empty()) {
        return false;
    }
    if (!m_ready.wait_for(guard, timeout, [this] { return !m_packets.empty(); })) {
        return false;
    }
    packet = m_packets.front();
    m_packets.pop_front();
    return true;
}

void CompletionPort::Leave()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (t_running == this) {
        t_running = nullptr;
        --m_running;
        if (!m_packets.empty()) {
            m_ready.notify_one();
        }
    }
}

}  // namespace qv
