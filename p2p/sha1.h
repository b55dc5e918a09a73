// SHA-1 for the whole engine: piece hashes, info-hashes and file checks all go through
// here so there is one implementation (Crypto++) and one streaming file reader.
//
// Sha1Hasher is a streaming state; Sha1Of hashes bytes in memory; Sha1OfFile reads a file
// in bounded chunks, so a file of any size costs one buffer of memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

constexpr std::size_t kSha1Size = 20;
using Sha1Hash = std::array<uint8_t, kSha1Size>;

class Sha1Hasher {
public:
    Sha1Hasher();
    ~Sha1Hasher();
    Sha1Hasher(const Sha1Hasher&) = delete;
    Sha1Hasher& operator=(const Sha1Hasher&) = delete;

    void Update(const void* bytes, std::size_t count);
    void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
    // Ends the message, and starts a new one for the next Update.
    Sha1Hash Final();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

Sha1Hash Sha1Of(std::string_view bytes);

// A new 20-byte digest of count bytes; null for null bytes or a count not above 0.
std::unique_ptr<uint8_t[]> Sha1Digest(int32_t count, const void* bytes);

// Hashes a whole file in chunks. Result: 0; 1 null path; 14 the file cannot be opened;
// 15 read failure. sysError receives errno of the failing call (0 on success).
int Sha1OfFile(const char* path, Sha1Hash& out, int* sysError = nullptr);

// Lower-case hex, as sha1sum prints it.
std::string Sha1Hex(const Sha1Hash& hash);
std::string HexOf(const void* bytes, std::size_t count);

}  // namespace qv
