// For fuzz targets of readers that exist to refuse names that leave their folder (manifests,
// patch files, the update server's start-up answers): a crash is not the only finding there.
// After a reader accepted its input, the target hands every name it accepted to
// AbortOnUnsafeName, which aborts (a finding, with the name on standard error) when the name is
// absolute, starts with a drive or holds a ".." component. The check is its own, on purpose:
// it shares nothing with the readers' checks, so a fault in theirs cannot hide here too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qvfuzz {

// Whether a name could reach outside the folder it is joined to: a NUL, a separator ('/' or
// '\', both taken as one) first, a drive ("C:" first), or a ".." component.
inline bool LeavesItsFolder(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return true;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// Aborts when the name the reader accepted leaves its folder; `reader` names it in the report.
inline void AbortOnUnsafeName(std::string_view name, const char* reader) {
    if (!LeavesItsFolder(name)) return;
    std::fprintf(stderr, "%s accepted a name that leaves its folder: \"%.*s\"\n", reader,
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

}  // namespace qvfuzz
