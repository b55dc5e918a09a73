/*
 * Formats in two passes, one to measure and one to write.
 */
#include "common/util/string_format.h"

#include <cstdio>

namespace qv {

std::string VStringPrintf(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
    // the writing pass.
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) {
        return {};
    }
    // One byte more for the terminator vsnprintf writes; the resize drops it.
    std::string out(static_cast<size_t>(size) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(size));
    return out;
}

std::string StringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = VStringPrintf(format, args);
    va_end(args);
    return out;
}

}  // namespace qv
