/*
 * Judges a piece by setting who sent its blocks against how its hash check went. A failure with
 * one sender names that sender at once, while a mixed one puts its peers under suspicion; either
 * way the blocks are kept as digests. Passed then hashes the good blocks and charges the sources
 * whose digests differ. PieceEvidence holds what belongs to one piece, m_standing what lasts
 * across a torrent's pieces. Digests must be taken before ForgetBlocks, which wipes the block
 * sources they copy.
 */
#include "p2p/piece_verdict.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace qv {

namespace {

// The last block may be short: with length 40000, block 2 starts at 32768 and 7232 bytes are
// hashed. The block must start inside the piece, or n would be negative.
Sha1Hash BlockDigest(const uint8_t* buffer, int32_t length, int32_t block) {
    const int32_t at = block * PieceVerdict::kBlockSize;
    const int32_t n = std::min(PieceVerdict::kBlockSize, length - at);
    return Sha1Of(std::string_view(reinterpret_cast<const char*>(buffer) + at, static_cast<std::size_t>(n)));
}

}  // namespace

int16_t PieceEvidence::SourceIndex(const std::string& name) {
    // Most pieces have one source: it is looked at first.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i] == name) {
            return static_cast<int16_t>(i);
        }
    }
    // At the cap a new name shares the last index, 4095, while names already listed still find
    // their own above. The cap also keeps every index within int16_t.
    if (sources.size() >= kMaxSources) {
        return static_cast<int16_t>(sources.size() - 1);
    }
    try {
        sources.push_back(name);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return static_cast<int16_t>(sources.size() - 1);
}

bool PieceEvidence::HoldsOtherThan(const std::string& name) const {
    for (int16_t source : blockSource) {
        if (source >= 0 && sources[static_cast<std::size_t>(source)] != name) {
            return true;
        }
    }
    return false;
}

// The source list stays, because kept digests refer to it by index.
void PieceEvidence::ForgetBlocks() { std::fill(blockSource.begin(), blockSource.end(), int16_t{-1}); }

bool PieceEvidence::Holds(const std::string& name) const {
    for (int16_t source : blockSource) {
        if (source >= 0 && sources[static_cast<std::size_t>(source)] == name) {
            return true;
        }
    }
    return false;
}

PieceVerdict::Standing PieceVerdict::StandingOf(const Sha1Hash& torrent, const std::string& address) const {
    auto found = m_standing.find({torrent, address});
    return found == m_standing.end() ? Standing{} : found->second;
}

int32_t PieceVerdict::ShownBad(const Sha1Hash& torrent) const {
    int32_t count = 0;
    // The map orders by torrent first, so one torrent's peers lie side by side and the walk ends
    // at the first key of another.
    for (auto it = m_standing.lower_bound({torrent, std::string()}); it != m_standing.end() && it->first.first == torrent;
         ++it) {
        count += it->second.shownBad ? 1 : 0;
    }
    return count;
}

void PieceVerdict::Convict(const Sha1Hash& torrent, const std::string& address, std::vector<std::string>* culprits) {
    try {
        // Marked before the push: if culprits cannot grow, the standing still records the peer as
        // shown bad.
        m_standing[{torrent, address}].shownBad = true;
        culprits->push_back(address);
    } catch (const std::bad_alloc&) {
        // Not banned this time; its next misdeed tries again.
    }
}

void PieceVerdict::KeepDigests(PieceEvidence& piece, int32_t length, const uint8_t* buffer, bool receivedOnly) {
    const int32_t blockCount = static_cast<int32_t>(piece.blockSource.size());
    // The oldest try's digests go first once kMaxSuspectTries are kept.
    const std::size_t keep = static_cast<std::size_t>(blockCount) * (kMaxSuspectTries - 1);
    // Makes room for one more full try: with 4 blocks keep is 28, so 32 stored digests lose their
    // first 4. The cut counts digests, not tries, as a dropped try may have stored fewer than one
    // per block.
    if (piece.suspects.size() > keep) {
        piece.suspects.erase(piece.suspects.begin(),
                             piece.suspects.begin() + static_cast<std::ptrdiff_t>(piece.suspects.size() - keep));
    }
    for (int32_t b = 0; b < blockCount; ++b) {
        const int16_t source = piece.blockSource[static_cast<std::size_t>(b)];
        if (receivedOnly && source < 0) {
            continue;
        }
        try {
            piece.suspects.push_back(PieceEvidence::Suspect{b, source, BlockDigest(buffer, length, b)});
        } catch (const std::bad_alloc&) {
            return;  // blamed by what is kept
        }
    }
}

void PieceVerdict::Dropped(PieceEvidence& piece, int32_t length, const uint8_t* buffer) {
    if (buffer != nullptr) {
        KeepDigests(piece, length, buffer, true);
    }
}

bool PieceVerdict::Failed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                          std::vector<std::string>* culprits) {
    ++piece.failures;
    // Kept even when one peer sent everything, so a later pass can put that peer in culprits a
    // second time.
    KeepDigests(piece, length, buffer, false);
    if (piece.failures >= kSingleSourceAfter) {
        piece.single = true;
    }
    // Distinct senders: block sources 0, 0, 2 give two members, a shared failure, and 0, 0, 0 give
    // one. An unknown sender's -1 is a member too.
    const std::set<int16_t> sources(piece.blockSource.begin(), piece.blockSource.end());
    auto nameOf = [&](int16_t source) -> const std::string* {
        return source >= 0 && static_cast<std::size_t>(source) < piece.sources.size()
                   ? &piece.sources[static_cast<std::size_t>(source)]
                   : nullptr;
    };
    if (sources.size() == 1) {
        const std::string* name = nameOf(*sources.begin());
        if (name != nullptr && *name != PieceEvidence::kWebSeed) {
            // One peer sent all of it: that peer is the culprit, and its failure is free.
            piece.convicted.insert(*name);
            Convict(torrent, *name, culprits);
            return false;
        }
        // The lone source here is the web seed or unknown (-1). The mark is set for the web seed
        // alone, but both count toward the stop; resetCount itself is left to the caller.
        piece.webSeedBad = name != nullptr;
        return true;
    }
    // Nobody is charged for a shared failure: its peers are asked for whole pieces on
    // their own until one passes, so a next failure names its sender alone.
    for (int16_t source : sources) {
        const std::string* name = nameOf(source);
        if (name == nullptr || *name == PieceEvidence::kWebSeed) {
            continue;
        }
        try {
            m_standing[{torrent, *name}].suspect = true;
        } catch (const std::bad_alloc&) {
            // Left unbound; the digests still find it out.
        }
    }
    return true;
}

void PieceVerdict::Passed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                          std::vector<std::string>* culprits) {
    const std::set<int16_t> sources(piece.blockSource.begin(), piece.blockSource.end());
    // A pass shared by several sources changes no standing, since it does not show what one peer
    // sends on its own.
    if (sources.size() == 1 && *sources.begin() >= 0) {
        const std::string& name = piece.sources[static_cast<std::size_t>(*sources.begin())];
        if (name != PieceEvidence::kWebSeed) {
            try {
                Standing& standing = m_standing[{torrent, name}];
                standing.suspect = false;
                ++standing.passed;
            } catch (const std::bad_alloc&) {
                // Stays under suspicion until its next piece.
            }
        }
    }
    if (piece.suspects.empty()) {
        return;
    }
    // The good piece is known now: whoever sent a block that differs from it sent bad data.
    std::vector<Sha1Hash> good(piece.blockSource.size());
    std::vector<bool> hashed(good.size(), false);
    std::set<int16_t> guilty;
    for (const PieceEvidence::Suspect& suspect : piece.suspects) {
        const auto b = static_cast<std::size_t>(suspect.block);
        // Several tries may have kept the same block, so its good digest is computed once, on
        // first need.
        if (!hashed[b]) {
            good[b] = BlockDigest(buffer, length, suspect.block);
            hashed[b] = true;
        }
        if (suspect.digest != good[b]) {
            // Being a set, this charges a source once per pass, however many of its blocks were
            // bad.
            guilty.insert(suspect.source);
        }
    }
    piece.suspects.clear();
    for (int16_t source : guilty) {
        if (source < 0 || static_cast<std::size_t>(source) >= piece.sources.size()) {
            continue;
        }
        const std::string& name = piece.sources[static_cast<std::size_t>(source)];
        if (name == PieceEvidence::kWebSeed) {
            piece.webSeedBad = true;
        } else {
            piece.convicted.insert(name);
            Convict(torrent, name, culprits);
        }
    }
}

}  // namespace qv
