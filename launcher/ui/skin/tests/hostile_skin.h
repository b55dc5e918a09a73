// Skin archives made hostile for the tests and the bench: a shipped archive whose picture
// entries are pointed at one picture appended to it, so that a skin of fifty pictures of
// millions of pixels each stays as small as the one picture.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// The archive pak (its bytes) with picture appended and the entries named in entries (every
// entry whose name ends in ".png" when entries is empty) pointing at it. names, when given,
// receives the names of the entries changed, in the archive's order.
std::string PackWithPicture(const std::string& pak, const std::string& picture,
                            const std::vector<std::string>& entries = {}, std::vector<std::string>* names = nullptr);

}  // namespace qvtest
