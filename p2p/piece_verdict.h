// The verdict on a piece whose data is in: what its hash check says of the sources that
// sent its blocks. The scheduler hashes the piece and asks here whom a failure is blamed
// on, whom a pass clears or convicts, which peers are banned and whether the failure counts
// toward the torrent's stop; it then acts on the answer (resets the piece, bans, stops).
//
// Blame only on evidence. Every stored block was asked of the peer that sent it, and
// remembers it (or the web seed) as its source.
// - A piece that fails with every block from one peer shows that peer sent bad data: it is
//   banned, and the failure does not count toward the stop.
// - A failure with several sources charges nobody: each peer in it comes under suspicion,
//   and while it is, it is asked for whole pieces on its own (the scheduler binds a piece
//   to it), so its next failure names it alone. A piece of its own that passes clears it.
// - The blocks of failed tries, and of tries dropped for a change of source, are kept as
//   digests: once the piece passes, every source whose block differs from the good one
//   sent bad data (a peer is banned, the web seed passed over for the piece).
// - A piece that failed kSingleSourceAfter times comes from one source only (the web seed
//   first), whoever its sources were.
// So a peer is banned only when it is shown to have sent a bad block (or, see the
// scheduler, blocks nobody asked for), and never for being beside one that did: the last
// clean source of a torrent is never banned.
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
    // A block of a failed or dropped try: who sent it and what it held.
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
    std::vector<Suspect> suspects;     // the blocks of failed and dropped tries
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
    // Whether any block was received from name.
    bool Holds(const std::string& name) const;
    // The piece starts over: no block received.
    void ForgetBlocks();
};

class PieceVerdict {
public:
    static constexpr int32_t kBlockSize = 16384;
    // Failed checks after which a piece comes from one source only.
    static constexpr int32_t kSingleSourceAfter = 2;
    // Failed or dropped tries whose block digests a piece keeps (the oldest go first).
    static constexpr int32_t kMaxSuspectTries = 8;
    // Counted failures of one piece that stop the torrent (while no clean source holds it).
    static constexpr int32_t kMaxPieceResets = 6;

    // What the verdicts so far say of one peer of a torrent.
    struct Standing {
        bool suspect = false;   // shared a failed piece and no piece of its own passed since
        bool shownBad = false;  // sent a block shown bad (or unasked ones past the cap)
        int32_t passed = 0;     // pieces it alone sent that passed
    };

    // The piece (length bytes in buffer) failed its check: digests kept, blame given out;
    // the peers to ban go to culprits. Returns whether the failure counts toward the stop.
    bool Failed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                std::vector<std::string>* culprits);
    // The piece passed: a peer that sent all of it is cleared, and every source of a failed
    // or dropped try whose block differs from the good one goes to culprits (a peer) or
    // marks the web seed.
    void Passed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                std::vector<std::string>* culprits);
    // The piece's received blocks are about to be dropped unchecked (it changes source):
    // their digests are kept, so the good piece can still tell a bad one.
    void Dropped(PieceEvidence& piece, int32_t length, const uint8_t* buffer);
    // The peer misbehaved beyond doubt (the scheduler's own evidence): it goes to culprits.
    void Convict(const Sha1Hash& torrent, const std::string& address, std::vector<std::string>* culprits);
    // A counted failure stops the torrent once the piece has failed kMaxPieceResets counted
    // times and no clean source holds it.
    static bool Stops(const PieceEvidence& piece, bool cleanSourceHolds) {
        return piece.resetCount >= kMaxPieceResets && !cleanSourceHolds;
    }
    Standing StandingOf(const Sha1Hash& torrent, const std::string& address) const;
    bool Suspect(const Sha1Hash& torrent, const std::string& address) const {
        return StandingOf(torrent, address).suspect;
    }
    // Peers of the torrent shown to have sent bad data.
    int32_t ShownBad(const Sha1Hash& torrent) const;

private:
    void KeepDigests(PieceEvidence& piece, int32_t length, const uint8_t* buffer, bool receivedOnly);

    std::map<std::pair<Sha1Hash, std::string>, Standing> m_standing;
};

}  // namespace qv
