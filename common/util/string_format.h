// printf-style formatting into a std::string.
#pragma once

#include <cstdarg>
#include <string>

namespace qv {

// The whole formatted text, however long; empty when the format is empty or invalid.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list; `args` is consumed as by vsnprintf.
std::string VStringPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace qv
