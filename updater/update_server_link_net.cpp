// The production update-server link: the update-server client of net/ with a clock that a
// stop request can cut short, so a check waiting for a connect or an answer gives up
// within a fraction of a second instead of at the end of its 60-second time-out.
#include <algorithm>
#include <atomic>
#include <new>

#include "net/update_client_context.h"
#include "platform/clock.h"
#include "updater/update_server_link.h"

namespace qv {

namespace {

// The system clock, except that after Interrupt it runs far ahead (never back), so every
// wait measured on it is over; waits are cut into short slices to notice that.
class InterruptibleClock final : public Clock {
public:
    static constexpr uint64_t kSliceMs = 50;
    static constexpr uint64_t kJumpMs = uint64_t{1} << 40;

    uint64_t NowMs() const override {
        return Clock::System().NowMs() + m_offset.load(std::memory_order_acquire);
    }
    int64_t WallMs() const override { return Clock::System().WallMs(); }
    void SleepMs(uint64_t ms) override {
        const uint64_t end = Clock::System().NowMs() + ms;
        while (!m_interrupted.load(std::memory_order_acquire)) {
            const uint64_t now = Clock::System().NowMs();
            if (now >= end) return;
            Clock::System().SleepMs(std::min(end - now, kSliceMs));
        }
    }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t ms,
                 const std::function<bool()>& pred) override {
        const uint64_t end = Clock::System().NowMs() + ms;
        while (!pred()) {
            const uint64_t now = Clock::System().NowMs();
            if (m_interrupted.load(std::memory_order_acquire) || now >= end) {
                return pred();
            }
            if (Clock::System().WaitFor(lock, cv, std::min(end - now, kSliceMs), pred)) {
                return true;
            }
        }
        return true;
    }

    void Interrupt() {
        if (!m_interrupted.exchange(true, std::memory_order_acq_rel)) {
            m_offset.fetch_add(kJumpMs, std::memory_order_acq_rel);
        }
    }
    void Rearm() { m_interrupted.store(false, std::memory_order_release); }

private:
    std::atomic<uint64_t> m_offset{0};
    std::atomic<bool> m_interrupted{false};
};

// Holds a result record for one request and releases it on every path.
template <class Record>
class RecordHold {
public:
    RecordHold() : m_record(new (std::nothrow) Record()) {}
    ~RecordHold() {
        if (m_record) m_record->Release();
    }
    RecordHold(const RecordHold&) = delete;
    RecordHold& operator=(const RecordHold&) = delete;
    Record* get() const { return m_record; }

private:
    Record* m_record;
};

int toInt(uint32_t value) { return static_cast<int>(value); }

class NetUpdateServerLink final : public UpdateServerLink {
public:
    NetUpdateServerLink() { m_context.m_clock = &m_clock; }
    ~NetUpdateServerLink() override { UpdateClientDestroy(&m_context); }

    int Create() { return UpdateClientCreate(&m_context); }

    int Connect(const std::string& address) override {
        return UpdateClientConnect(address.c_str(), &m_context);
    }
    int Disconnect() override { return UpdateClientDisconnect(&m_context); }

    int RequestGameInfo(const std::string& gameId, GameInfoAnswer& answer) override {
        return Ask(UpdateClientRequestGameInfo_Update, gameId, [&answer](const GameInfo_UpdateResult& r) {
            answer.resultCode = r.m_resultCode;
            answer.repositoryAddress = r.mRepositoryServerAddress;
            answer.trackerAddress = r.mTrackerAddress;
        });
    }

    int RequestReleaseVersion(const std::string& gameId, VersionAnswer& answer) override {
        return Ask(UpdateClientRequestVersionInfo_Release, gameId, [&answer](const VersionInfo_ReleaseResult& r) {
            answer.resultCode = r.m_resultCode;
            answer.p2pFlag = toInt(r.mP2PEnableFlag);
            answer.peerCount = toInt(r.mP2PPeerCount);
            answer.version = toInt(r.mGlobalVersion);
            answer.index = toInt(r.mDownloadFileIndex);
            answer.mode = toInt(r.mMultiVersionUpdateMode);
            answer.sequentialThreshold = toInt(r.mSequentialUpdateThreshold);
            answer.directThreshold = toInt(r.mDirectUpdateThreshold);
            answer.fileInfoHash = r.mFileInfoHashValue;
        });
    }

    int RequestForwardVersion(const std::string& gameId, VersionAnswer& answer) override {
        return Ask(UpdateClientRequestVersionInfo_Forward, gameId, [&answer](const VersionInfo_ForwardResult& r) {
            answer.resultCode = r.m_resultCode;
            answer.p2pFlag = toInt(r.mP2PEnableFlag);
            answer.peerCount = toInt(r.mP2PPeerCount);
            answer.version = toInt(r.mForwardVersion);
            answer.index = 0;
            answer.mode = toInt(r.mForwardMultiVersionUpdateMode);
            answer.sequentialThreshold = toInt(r.mForwardSequentialUpdateThreshold);
            answer.directThreshold = toInt(r.mForwardDirectUpdateThreshold);
            answer.fileInfoHash = r.mForwardFileInfoHashValue;
        });
    }

    std::string ErrorText() const override { return m_context.m_errorText; }
    std::string TriedAddresses() const override { return m_context.m_triedAddresses; }
    void Interrupt() override { m_clock.Interrupt(); }
    void Rearm() override { m_clock.Rearm(); }

private:
    // One request with a result record of its own, released on every path: asked for the
    // game, and read once the request succeeded. 2 when there is no memory for the record.
    template <class Record, class Read>
    int Ask(int (*request)(UpdateClientContext*, Record*), const std::string& gameId, const Read& read) {
        RecordHold<Record> record;
        if (!record.get()) return 2;
        record.get()->SetGameId(gameId);
        const int code = request(&m_context, record.get());
        if (code != 0) return code;
        read(*record.get());
        return 0;
    }

    InterruptibleClock m_clock;  // outlives the context that points at it
    UpdateClientContext m_context;
};

}  // namespace

std::unique_ptr<UpdateServerLink> MakeUpdateServerLink(int& createResult) {
    auto link = std::unique_ptr<NetUpdateServerLink>(new (std::nothrow) NetUpdateServerLink());
    if (!link) {
        createResult = 2;
        return nullptr;
    }
    createResult = link->Create();
    if (createResult != 0) {
        return nullptr;
    }
    return link;
}

}  // namespace qv
