// Text handed across the exported C functions of the updater library and its wrapper.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv {

// Copies text into a buffer the object owns and returns it; the pointer stays good until
// the next call that fills the same buffer. Longer text is cut to the buffer.
template <std::size_t N>
const char* HandOut(std::array<char, N>& buffer, const std::string& text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(buffer.data(), text.data(), n);
    buffer[n] = '\0';
    return buffer.data();
}

// A malloc'd copy for lists the caller gives back later (freed with free); null without memory.
inline char* CopyText(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

}  // namespace qv
