/*
 * Decides on each call whether a torrent owes its tracker an announce, then carries that announce
 * out as a queued task. Update and PostStopAnnounce choose the kind and count it in pending;
 * PostAnnounce takes a hold on the torrent and queues it; OnTask runs the exchange, records the
 * outcome and gives the hold back. The two sides meet only in the torrent's announce state, whose
 * flags, back-off factor and interval, written by OnTask, steer the next Update. Initialize must
 * have succeeded before anything can be posted.
 */
#include "p2p/tracker.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/clock.h"

namespace qv {

namespace {

// The caller holds state.lock, since both fields written here are guarded by it.
void CountFailure(TrackerAnnounceState& state, std::int32_t kind, std::uint32_t now)
{
    // Every kind but the stopped announce backs off, counted from the failed attempt, so a
    // tracker that is down sees attempts spaced further apart up to the cap, never one per
    // tick.
    if (kind == Tracker::kStopped) return;
    state.failedAnnounces = std::min(state.failedAnnounces + 1, Tracker::kMaxFailedAnnounces);
    state.lastAnnounceTick = now;
}

}  // namespace

int Tracker::Initialize(TrackerSession* session)
{
    if (!session) return 1;
    // A tracker that is already running keeps its first session; a second call changes nothing and
    // still reports success.
    if (m_workers.queue) return 0;
    m_session = session;
    m_client.reset(new (std::nothrow) QVTracker(session->GetClock()));
    if (!m_client) {
        Destroy();
        return 2;
    }
    int result = m_client->Initialize();
    if (result != 0) {
        Destroy();
        return result == 3 ? 9 : 2;
    }
    if (m_workers.Create(0, 1, this) != 0) {
        Destroy();
        return 2;
    }
    return 0;
}

int Tracker::Destroy()
{
    // The workers go first because a running OnTask uses m_client and m_session. Initialize also
    // comes here from its failure paths, so the client may not exist yet.
    m_workers.Destroy();
    if (m_client) {
        m_client->Destroy();
        m_client.reset();
    }
    m_session = nullptr;
    return 0;
}

std::uint32_t Tracker::NowTick()
{
    // The cut to 32 bits wraps about every 49.7 days, so ticks are compared only by their
    // difference, never by which is larger.
    return static_cast<std::uint32_t>(m_session->GetClock().NowMs());
}

void Tracker::ResetAnnounceState(TrackerTorrent* torrent)
{
    if (!torrent || !m_session) return;
    // The struct holds references, so writing through this local copy changes the torrent's own
    // fields. pending is left alone: a task posted before the reset still lowers it when it
    // finishes.
    TrackerAnnounceState state = torrent->AnnounceState();
    std::lock_guard<std::mutex> lock(state.lock);
    state.startedAnnounced = 0;
    state.completedAnnounced = 0;
    state.failedAnnounces = 0;
    state.announceInterval = 0;
    state.lastAnnounceTick = NowTick();
}

int Tracker::Update(TrackerTorrent* torrent)
{
    if (!torrent) return 1;
    if (torrent->IsStopped()) return 6;
    if (!m_session || torrent->TrackerUrl().empty() || m_session->ListenPort() == 0) return 0;

    TrackerAnnounceState state = torrent->AnnounceState();
    std::lock_guard<std::mutex> lock(state.lock);
    // The flags change only when the worker finishes, so without this check every tick until then
    // would post the same announce again.
    if (state.pending > 0) return 0;
    std::uint32_t now = NowTick();
    // Unsigned subtraction survives the tick's wrap: from 0xFFFFFF00 to 0x00000100 gives 512 ms.
    // The longest wait, a day plus five minutes, is far below the 24.8 days at which the signed
    // value would turn negative.
    std::int64_t elapsed = static_cast<std::int32_t>(now - state.lastAnnounceTick);
    // Two failures make 60000 ms. With an interval of 1800 s, a regular announce is then due
    // 1860000 ms after the last attempt, while a started or completed one waits for the 60000 ms
    // alone.
    std::int64_t wait = static_cast<std::int64_t>(state.failedAnnounces) * kBackOffUnitMs;

    std::int32_t kind = 0;
    if (!state.startedAnnounced) {
        if (elapsed >= wait) kind = kStarted;
    } else if (!state.completedAnnounced) {
        std::uint64_t uploaded = 0, downloaded = 0, left = 0;
        torrent->ReadCounters(&uploaded, &downloaded, &left);
        if (left == 0) {
            if (elapsed >= wait) kind = kCompleted;
        } else if (elapsed >= wait + static_cast<std::int64_t>(state.announceInterval) * 1000) {
            kind = kRegular;
        }
    } else if (elapsed >= wait + static_cast<std::int64_t>(state.announceInterval) * 1000) {
        kind = kRegular;
    }
    if (kind == 0) return 0;

    int result = PostAnnounce(torrent, kind);
    if (result != 0) {
        state.failedAnnounces = std::min(state.failedAnnounces + 1, kMaxFailedAnnounces);
        return result;
    }
    // The worker may already have taken the task, but it needs this same lock to lower pending, so
    // the count cannot drop below zero.
    ++state.pending;
    return 0;
}

// Does not touch pending: the caller raises it after a success, under the announce lock, to match
// the decrement in OnTask.
int Tracker::PostAnnounce(TrackerTorrent* torrent, std::int32_t kind)
{
    if (kind < kRegular || kind > kStopped) return 1;
    if (!torrent || !m_workers.queue) return 9;
    // The hold is taken before the post because the task can run before Post returns. If the post
    // fails, no OnTask will release it, so it is released here.
    TrackerTorrent* held = torrent->Acquire();
    if (!held) return 9;
    if (m_workers.queue->Post(kind, held) != 0) {
        held->Release();
        return 9;
    }
    return 0;
}

int Tracker::PostStopAnnounce(TrackerTorrent* torrent)
{
    if (!torrent) return 1;
    if (!m_session || torrent->TrackerUrl().empty() || m_session->ListenPort() == 0) return 0;
    TrackerAnnounceState state = torrent->AnnounceState();
    std::lock_guard<std::mutex> lock(state.lock);
    // Unlike Update, this does not wait for pending to reach 0, so a stop during a running
    // announce brings the count to 2.
    int result = PostAnnounce(torrent, kStopped);
    if (result != 0) return result;
    ++state.pending;
    return 0;
}

std::int32_t Tracker::MapAnnounceResult(int clientResult)
{
    switch (clientResult) {
    case kQVTrackerOk: return 0;
    case kQVTrackerNoMemory: return 2;
    case kQVTrackerPortZero: return kAnnouncePortZero;
    case kQVTrackerUnresolved: return kAnnounceUnresolved;
    case kQVTrackerNoConnection: return kAnnounceNoConnection;
    case kQVTrackerTimeout: return kAnnounceTimeout;
    case kQVTrackerNoReply: return kAnnounceNoReply;
    default: return 1;
    }
}

bool Tracker::IsUsablePeerAddress(std::uint32_t address)
{
    if (address == 0 || address == 0xFFFFFFFFu) return false;
    return (address >> 28) != 0xE;  // 224.0.0.0/4
}

std::int32_t Tracker::RunAnnounce(TrackerTorrent* torrent, std::int32_t kind,
                                  const std::uint64_t counters[3], bool* succeeded)
{
    *succeeded = false;
    const std::uint64_t uploaded = counters[0], downloaded = counters[1], left = counters[2];
    int result = m_client->Announce(kind - 1, torrent->TrackerUrl().c_str(),
                                    torrent->InfoHash(), m_session->PeerId(),
                                    m_session->ListenPort(), uploaded, downloaded, left,
                                    torrent->PeersWanted());
    if (result != kQVTrackerOk) return MapAnnounceResult(result);

    std::int32_t count = m_client->ReplyPeerCount();
    for (std::int32_t k = 0; k < count; ++k) {
        QVTrackerPeer peer;
        if (!m_client->ReplyPeer(k, &peer)) return 1;
        // Records no peer can own are passed over; the rest of the reply still counts.
        if (!IsUsablePeerAddress(peer.address) || peer.port == 0) continue;
        char text[16];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", peer.address >> 24,
                      (peer.address >> 16) & 0xFF, (peer.address >> 8) & 0xFF,
                      peer.address & 0xFF);
        // Peers added before a failure stay listed, but succeeded remains false, so the announce
        // backs off.
        if (torrent->AddPeer(text, peer.port) != 0) return 2;
    }
    // A count byte of 128 or more reads as negative: nothing was handled, and the
    // announce counts as failed although its result stays 0.
    *succeeded = count >= 0;
    return 0;
}

void Tracker::OnTask(IoTaskQueue* /*queue*/, std::int32_t kind, void* data)
{
    auto* torrent = static_cast<TrackerTorrent*>(data);
    if (!torrent) return;
    TrackerAnnounceState state = torrent->AnnounceState();

    bool announce = false;
    if (kind == kStopped) {
        // The flag is read when the task runs, not when it was posted. The lock is dropped before
        // the exchange, so Update never waits on the network.
        std::lock_guard<std::mutex> lock(state.lock);
        announce = state.startedAnnounced != 0;
    } else if (kind >= kRegular && kind <= kCompleted) {
        announce = !torrent->IsStopped();
    }

    std::int32_t result = 0;
    bool succeeded = false;
    std::int32_t interval = 0;
    bool leftWasZero = false;
    if (announce && m_client && m_session) {
        std::uint64_t counters[3] = {0, 0, 0};
        torrent->ReadCounters(&counters[0], &counters[1], &counters[2]);
        leftWasZero = counters[2] == 0;
        if (kind == kRegular && leftWasZero) kind = kCompleted;
        result = RunAnnounce(torrent, kind, counters, &succeeded);
        if (m_client->HasReply()) {
            interval = std::clamp(m_client->ReplyInterval(), kMinAnnounceIntervalSeconds,
                                  kMaxAnnounceIntervalSeconds);
        }
    }

    torrent->AnnounceState().lastAnnounceResult.exchange(result);
    {
        std::lock_guard<std::mutex> lock(state.lock);
        if (announce) {
            if (m_client->HasReply()) state.announceInterval = interval;
            if (succeeded) {
                if (kind == kStarted) {
                    state.startedAnnounced = 1;
                    // A torrent that starts with nothing left has no completion to report later,
                    // so its started announce settles both flags.
                    if (leftWasZero) state.completedAnnounced = 1;
                } else if (kind == kCompleted) {
                    state.completedAnnounced = 1;
                }
                state.lastAnnounceTick = NowTick();
                state.failedAnnounces = 0;
            } else {
                CountFailure(state, kind, NowTick());
            }
        }
        // Lowered in the same locked block as the outcome, so the Update that sees 0 also sees the
        // new flags and tick.
        --state.pending;
    }
    // Comes after the lock's scope, because the mutex and every reference in state belong to the
    // torrent this hold keeps alive.
    torrent->Release();
}

}  // namespace qv
