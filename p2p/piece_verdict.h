// The verdict on a piece whose data is in: what its hash check says of the sources that
// sent its blocks. The scheduler hashes the piece and asks here whom a failure is blamed
// on, whom a pass clears or convicts, which peers are banned and whether the failure counts
// toward the torrent's stop; it then acts on the answer (resets the piece, bans, stops).
//
// Every block of a piece remembers its source: a peer's address, or the web seed. A piece
// that fails with every block from one source convicts that source: a peer is banned (its
// failures never count toward the stop), the web seed is passed over for the piece while a
// peer can serve it. A failure with several sources costs each peer in it kFailTrust trust
// points (a passed piece gives one back, up to kMaxTrust); a peer at kBanTrust is banned.
// The blocks of failed tries are kept as digests: once the piece passes, every source whose
// block differs from the good one is convicted. A piece that failed kSingleSourceAfter
// times is fetched from one source only (the web seed first), so its next failure names the
// culprit.
//
// Threads: every call is made under the scheduler's lock; nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "p2p/sha1.h"

namespace qv {

// What one piece in progress knows of its sources. Bounded by the torrent's peers; a source
// keeps its index for the piece's life.
struct PieceEvidence {
    // A block of a failed try: who sent it and what it held.
    struct Suspect {
        int32_t block = 0;
        int16_t source = 0;
        Sha1Hash digest{};
    };
    // The source name of the web seed (a peer's is its address).
    static constexpr const char* kWebSeed = "";
    // Past this many sources a piece stops telling them apart (its blame goes to the last
    // one) rather than grow.
    static constexpr std::size_t kMaxSources = 4096;

    std::vector<std::string> sources;
    std::vector<int16_t> blockSource;  // per block: index into sources, -1 until received
    std::vector<Suspect> suspects;     // the blocks of failed tries
    std::set<std::string> convicted;   // sources that sent bad data for it
    bool webSeedBad = false;           // the web seed sent bad data for it
    bool single = false;               // fetched from one source only
    int32_t resetCount = 0;            // failures that count toward the stop
    int32_t failures = 0;              // every failed check

    // The source's index, added when new; -1 without memory.
    int16_t SourceIndex(const std::string& name);
    bool Convicted(const std::string& address) const { return convicted.count(address) != 0; }
    // Whether a received block came from another source than name.
    bool HoldsOtherThan(const std::string& name) const;
    // The piece starts over: no block received.
    void ForgetBlocks();
};

class PieceVerdict {
public:
    static constexpr int32_t kBlockSize = 16384;
    // Trust of a peer in failed pieces: each failure with several sources costs kFailTrust,
    // each passed piece gives one back up to kMaxTrust; at kBanTrust the peer is banned.
    static constexpr int32_t kFailTrust = 2;
    static constexpr int32_t kMaxTrust = 8;
    static constexpr int32_t kBanTrust = -7;
    // Failed checks after which a piece comes from one source only.
    static constexpr int32_t kSingleSourceAfter = 2;
    // Failed tries whose block digests a piece keeps (the oldest go first).
    static constexpr int32_t kMaxSuspectTries = 8;
    // Counted failures of one piece that stop the torrent (while no clean source holds it).
    static constexpr int32_t kMaxPieceResets = 6;

    // The piece (length bytes in buffer) failed its check: digests kept, blame shared out;
    // the peers to ban go to culprits. Returns whether the failure counts toward the stop.
    bool Failed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                std::vector<std::string>* culprits);
    // The piece passed: trust back to its peers, and every source of a failed try whose
    // block differs from the good one goes to culprits (a peer) or marks the web seed.
    void Passed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                std::vector<std::string>* culprits);
    // A counted failure stops the torrent once the piece has failed kMaxPieceResets counted
    // times and no clean source holds it.
    static bool Stops(const PieceEvidence& piece, bool cleanSourceHolds) {
        return piece.resetCount >= kMaxPieceResets && !cleanSourceHolds;
    }
    int32_t Trust(const Sha1Hash& torrent, const std::string& address) const;

private:
    int32_t& TrustOf(const Sha1Hash& torrent, const std::string& address);

    // Trust of the peers that took part in failed pieces, per torrent and address.
    std::map<std::pair<Sha1Hash, std::string>, int32_t> m_trust;
};

}  // namespace qv
