#include "p2p/piece_verdict.h"

#include <algorithm>
#include <new>
#include <string_view>

namespace qv {

namespace {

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

void PieceEvidence::ForgetBlocks() { std::fill(blockSource.begin(), blockSource.end(), int16_t{-1}); }

int32_t& PieceVerdict::TrustOf(const Sha1Hash& torrent, const std::string& address) {
    return m_trust[{torrent, address}];
}

int32_t PieceVerdict::Trust(const Sha1Hash& torrent, const std::string& address) const {
    auto found = m_trust.find({torrent, address});
    return found == m_trust.end() ? 0 : found->second;
}

bool PieceVerdict::Failed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                          std::vector<std::string>* culprits) {
    ++piece.failures;
    const int32_t blockCount = static_cast<int32_t>(piece.blockSource.size());
    std::set<int16_t> sources;
    // The oldest try's digests go first once kMaxSuspectTries are kept.
    const std::size_t keep = static_cast<std::size_t>(blockCount) * (kMaxSuspectTries - 1);
    if (piece.suspects.size() > keep) {
        piece.suspects.erase(piece.suspects.begin(),
                             piece.suspects.begin() + static_cast<std::ptrdiff_t>(piece.suspects.size() - keep));
    }
    for (int32_t b = 0; b < blockCount; ++b) {
        const int16_t source = piece.blockSource[static_cast<std::size_t>(b)];
        sources.insert(source);
        try {
            piece.suspects.push_back(PieceEvidence::Suspect{b, source, BlockDigest(buffer, length, b)});
        } catch (const std::bad_alloc&) {
            break;  // blamed by what is kept
        }
    }
    if (piece.failures >= kSingleSourceAfter) {
        piece.single = true;
    }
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
            culprits->push_back(*name);
            return false;
        }
        piece.webSeedBad = name != nullptr;
        return true;
    }
    for (int16_t source : sources) {
        const std::string* name = nameOf(source);
        if (name == nullptr || *name == PieceEvidence::kWebSeed) {
            continue;
        }
        int32_t& trust = TrustOf(torrent, *name);
        trust -= kFailTrust;
        if (trust <= kBanTrust) {
            piece.convicted.insert(*name);
            culprits->push_back(*name);
        }
    }
    return true;
}

void PieceVerdict::Passed(const Sha1Hash& torrent, PieceEvidence& piece, int32_t length, const uint8_t* buffer,
                          std::vector<std::string>* culprits) {
    std::set<int16_t> sources(piece.blockSource.begin(), piece.blockSource.end());
    for (int16_t source : sources) {
        if (source >= 0 && piece.sources[static_cast<std::size_t>(source)] != PieceEvidence::kWebSeed) {
            int32_t& trust = TrustOf(torrent, piece.sources[static_cast<std::size_t>(source)]);
            trust = std::min(trust + 1, kMaxTrust);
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
        if (!hashed[b]) {
            good[b] = BlockDigest(buffer, length, suspect.block);
            hashed[b] = true;
        }
        if (suspect.digest != good[b]) {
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
            culprits->push_back(name);
        }
    }
}

}  // namespace qv
