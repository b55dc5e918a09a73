// The cryptography of the web-bridge core, on OpenSSL 3's libcrypto: MD5 for the machine
// digest, and the RSA public keys A (opens signed update-server addresses) and B (encrypts the
// machine digest).
//
// Keys come from the plug-in's settings (bridge_settings.h) on every use and live for one call.
// Nothing here touches OpenSSL's global state: the core runs inside a browser process, where
// other code uses the same library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace qv::plugin {

// MD5 (RFC 1321). Final writes the 16-byte digest and wipes the state; Init starts over.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    bool Init();
    bool Update(const void* data, std::size_t size);
    bool Final(std::uint8_t digest[16]);

private:
    EVP_MD_CTX* m_ctx;
};

// Why a key setting was not taken.
enum class KeyRefusal {
    kNone,      // taken
    kNotAKey,   // not a PEM RSA public key
    kTooShort,  // fewer than kMinKeyBits bits
    kTooLong,   // more than kMaxKeyBits bits
};

// An RSA public key read from its setting text: a PEM public-key block (SubjectPublicKeyInfo),
// whose line breaks may be blanks or missing. Keys of kMinKeyBits to kMaxKeyBits bits.
class RsaPublicKey {
public:
    ~RsaPublicKey();
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;

    // Null when the text is not such a key; why tells the reason, bits the size of an RSA key
    // refused for it.
    static std::unique_ptr<RsaPublicKey> FromSettingText(std::string_view text, KeyRefusal* why = nullptr,
                                                         int* bits = nullptr);

    // Modulus size in bytes (64 for a 512-bit key): the size of every block.
    std::size_t Size() const { return m_size; }

    // Opens a block made with the private half and PKCS#1 v1.5 signature padding (block type 1).
    // block must be exactly Size() bytes. Nullopt when it does not open.
    std::optional<std::string> Recover(const std::uint8_t* block, std::size_t size) const;

    // Encrypts data with PKCS#1 v1.5 padding (block type 2, random padding): Size() bytes out.
    bool Encrypt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) const;

private:
    RsaPublicKey(EVP_PKEY* key, std::size_t size) : m_key(key), m_size(size) {}
    EVP_PKEY* m_key;
    std::size_t m_size;
};

// Opens the signed value of an update-address option with key A. Lives for one call.
class SignedValueDecoder {
public:
    // Reads key A from the settings. False (nothing loaded) when it is missing or unreadable.
    bool LoadKey();
    // The opened text of a base64 value, or nullopt when there is no key or the value does not
    // open: the value must decode to exactly one block of the key's size (no byte more or
    // less), and the opened bytes must be a host name with an optional ":port" and nothing else
    // (no zero byte, no blank, no quote).
    std::optional<std::string> Decode(std::string_view base64Text);
    void Release();

private:
    std::unique_ptr<RsaPublicKey> m_key;
};

// For an administrator: why the key setting (kAddressKeyValue or kMachineIdKeyValue) is not
// used, as one line ("AddressKey: an RSA key of 512 bits is refused: at least 2048 bits"), or
// empty when it is used.
std::string DescribeKeySetting(std::string_view valueName);

}  // namespace qv::plugin
