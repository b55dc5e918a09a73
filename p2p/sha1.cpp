/*
 * Feeds bytes from memory or from a file through one Crypto++ SHA-1 state, so equal bytes give
 * equal digests whichever way they arrive. The in-memory and file helpers each make their own
 * hasher, call Update as often as needed and then Final once. Nothing is shared between calls.
 */
#include "p2p/sha1.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <cryptopp/sha.h>

namespace qv {

namespace {
// Big enough that the read calls cost nothing next to the hashing, small enough to stay in
// the cache.
constexpr std::size_t kFileChunk = 1 << 20;
}  // namespace

struct Sha1Hasher::State {
    CryptoPP::SHA1 sha;
};

Sha1Hasher::Sha1Hasher() : m_state(std::make_unique<State>()) {}
// Defined here because the unique_ptr can delete State only where that type is complete.
Sha1Hasher::~Sha1Hasher() = default;

void Sha1Hasher::Update(const void* bytes, std::size_t count) {
    // An empty view may carry a null pointer, which this keeps from the library.
    if (count != 0) {
        m_state->sha.Update(static_cast<const CryptoPP::byte*>(bytes), count);
    }
}

Sha1Hash Sha1Hasher::Final() {
    Sha1Hash out{};
    m_state->sha.Final(out.data());
    return out;
}

Sha1Hash Sha1Of(std::string_view bytes) {
    Sha1Hasher hasher;
    hasher.Update(bytes);
    return hasher.Final();
}

std::unique_ptr<uint8_t[]> Sha1Digest(int32_t count, const void* bytes) {
    if (bytes == nullptr || count <= 0) {
        return nullptr;
    }
    Sha1Hash hash = Sha1Of(std::string_view(static_cast<const char*>(bytes),
                                            static_cast<std::size_t>(count)));
    // A failed allocation gives null as well, so null does not always mean bad arguments.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kSha1Size]);
    if (out) {
        std::copy(hash.begin(), hash.end(), out.get());
    }
    return out;
}

int Sha1OfFile(const char* path, Sha1Hash& out, int* sysError) {
    if (sysError != nullptr) {
        *sysError = 0;
    }
    if (path == nullptr) {
        return 1;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (sysError != nullptr) {
            *sysError = errno;
        }
        return 14;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(kFileChunk);
    Sha1Hasher hasher;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                // A signal came before any byte was read, so the retry loses nothing.
                continue;
            }
            // Saved before close, which may overwrite errno.
            if (sysError != nullptr) {
                *sysError = errno;
            }
            ::close(fd);
            return 15;
        }
        if (got == 0) {
            break;
        }
        // A read may fill only part of the buffer; only 0 means the end.
        hasher.Update(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Written only on success; every error return leaves out untouched.
    out = hasher.Final();
    return 0;
}

std::string HexOf(const void* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: 0xa7 gives 'a' (10), then '7'.
        text.push_back(kDigits[p[i] >> 4]);
        text.push_back(kDigits[p[i] & 15]);
    }
    return text;
}

std::string Sha1Hex(const Sha1Hash& hash) { return HexOf(hash.data(), hash.size()); }

}  // namespace qv
