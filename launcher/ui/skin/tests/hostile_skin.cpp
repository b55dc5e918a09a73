#include "launcher/ui/skin/tests/hostile_skin.h"

#include <algorithm>
#include <cstdint>

#include "launcher/core/pack_archive.h"

namespace qvtest {

std::string PackWithPicture(const std::string& pakIn, const std::string& picture,
                            const std::vector<std::string>& entries, std::vector<std::string>* names) {
    std::string pak = pakIn;
    const auto le32 = [&pak](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(pak[at + i]);
        return v;
    };
    const auto put32 = [&pak](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) pak[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    const std::uint32_t end = static_cast<std::uint32_t>(pak.size());
    const std::uint32_t count = le32(4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = qv::kPackHeaderSize + std::size_t{i} * qv::kPackEntrySize;
        std::string name;  // the archives' names are ASCII
        for (std::size_t unit = entry; pak[unit] != 0 || pak[unit + 1] != 0; unit += 2) name += pak[unit];
        const bool wanted = entries.empty()
                                ? name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0
                                : std::find(entries.begin(), entries.end(), name) != entries.end();
        if (!wanted) continue;
        put32(entry + 520, end);
        put32(entry + 524, static_cast<std::uint32_t>(picture.size()));
        if (names) names->push_back(name);
    }
    return pak + picture;
}

}  // namespace qvtest
