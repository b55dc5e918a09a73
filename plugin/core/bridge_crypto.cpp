#include "plugin/core/bridge_crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common/util/names.h"
#include "plugin/core/bridge_settings.h"
#include "plugin/core/web_bridge.h"

namespace qv::plugin {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";

int NoPassword(char*, int, int, void*) { return 0; }

struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY* key) : ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

}  // namespace

Md5::Md5() : m_ctx(EVP_MD_CTX_new()) {}

Md5::~Md5() { EVP_MD_CTX_free(m_ctx); }

bool Md5::Init() { return m_ctx && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) == 1; }

bool Md5::Update(const void* data, std::size_t size) {
    return m_ctx && EVP_DigestUpdate(m_ctx, data, size) == 1;
}

bool Md5::Final(std::uint8_t digest[16]) {
    unsigned int size = 0;
    const bool ok = m_ctx && EVP_DigestFinal_ex(m_ctx, digest, &size) == 1 && size == 16;
    if (m_ctx) EVP_MD_CTX_reset(m_ctx);
    return ok;
}

RsaPublicKey::~RsaPublicKey() { EVP_PKEY_free(m_key); }

std::unique_ptr<RsaPublicKey> RsaPublicKey::FromSettingText(std::string_view text, KeyRefusal* why, int* keyBits) {
    KeyRefusal ignored;
    KeyRefusal& reason = why ? *why : ignored;
    reason = KeyRefusal::kNotAKey;
    // Rebuild the PEM block from the base64 body alone, so that no PEM header can ask for a
    // password or a cipher.
    std::string body;
    std::string_view rest = text;
    if (const std::size_t b = rest.find(kPemBegin); b != std::string_view::npos) rest.remove_prefix(b + kPemBegin.size());
    if (const std::size_t e = rest.find(kPemEnd); e != std::string_view::npos) rest = rest.substr(0, e);
    for (char c : rest) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/' || c == '=';
        if (!base64) return nullptr;
        body.push_back(c);
    }
    if (body.empty()) return nullptr;
    std::string pem(kPemBegin);
    pem.push_back('\n');
    for (std::size_t i = 0; i < body.size(); i += 64) {
        pem.append(body, i, 64);
        pem.push_back('\n');
    }
    pem += kPemEnd;
    pem.push_back('\n');

    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, NoPassword, nullptr);
    BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        return nullptr;
    }
    const int bits = EVP_PKEY_get_bits(key);
    const int size = EVP_PKEY_get_size(key);
    if (keyBits) *keyBits = bits;
    if (EVP_PKEY_is_a(key, "RSA") && size > 0) {
        reason = bits < kMinKeyBits ? KeyRefusal::kTooShort : bits > kMaxKeyBits ? KeyRefusal::kTooLong : KeyRefusal::kNone;
    }
    if (reason != KeyRefusal::kNone) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::unique_ptr<RsaPublicKey>(new RsaPublicKey(key, static_cast<std::size_t>(size)));
}

std::optional<std::string> RsaPublicKey::Recover(const std::uint8_t* block, std::size_t size) const {
    if (!block || size != m_size) return std::nullopt;
    PkeyCtx p(m_key);
    std::string out(m_size, '\0');
    std::size_t outSize = out.size();
    const bool ok = p.ctx && EVP_PKEY_verify_recover_init(p.ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(p.ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_verify_recover(p.ctx, reinterpret_cast<unsigned char*>(out.data()), &outSize, block, size) == 1;
    if (!ok || outSize > m_size) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(outSize);
    return out;
}

bool RsaPublicKey::Encrypt(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) const {
    out.clear();
    PkeyCtx p(m_key);
    std::vector<std::uint8_t> buffer(m_size, 0);
    std::size_t outSize = buffer.size();
    const bool ok = data && p.ctx && EVP_PKEY_encrypt_init(p.ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(p.ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(p.ctx, buffer.data(), &outSize, data, size) == 1 && outSize == m_size;
    if (!ok) {
        ERR_clear_error();
        return false;
    }
    out = std::move(buffer);
    return true;
}

std::string DescribeKeySetting(std::string_view valueName) {
    const std::string name(valueName);
    std::string text;
    if (!ReadBridgeSetting(valueName, text)) return name + ": not set in the machine hive " + kMachineHivePath;
    KeyRefusal why = KeyRefusal::kNone;
    int bits = 0;
    RsaPublicKey::FromSettingText(text, &why, &bits);
    const std::string bounds = std::to_string(kMinKeyBits) + " to " + std::to_string(kMaxKeyBits) + " bits";
    switch (why) {
    case KeyRefusal::kNone:
        return {};
    case KeyRefusal::kTooShort:
    case KeyRefusal::kTooLong:
        return name + ": an RSA key of " + std::to_string(bits) + " bits is refused: keys of " + bounds +
               " are used";
    case KeyRefusal::kNotAKey:
        break;
    }
    return name + ": not an RSA public key (PEM) of " + bounds;
}

bool SignedValueDecoder::LoadKey() {
    m_key.reset();
    std::string text;
    if (!ReadBridgeSetting(kAddressKeyValue, text)) return false;
    m_key = RsaPublicKey::FromSettingText(text);
    return m_key != nullptr;
}

std::optional<std::string> SignedValueDecoder::Decode(std::string_view base64Text) {
    if (!m_key) return std::nullopt;
    // The block must be exactly one key size: count first, then decode into a buffer of that size.
    std::size_t count = 0;
    WebBridge::Base64Decode(base64Text.data(), base64Text.size(), nullptr, &count);
    if (count != m_key->Size()) return std::nullopt;
    std::vector<std::uint8_t> block(count, 0);
    std::size_t capacity = block.size();
    if (!WebBridge::Base64Decode(base64Text.data(), base64Text.size(), block.data(), &capacity) ||
        capacity != block.size()) {
        return std::nullopt;
    }
    auto opened = m_key->Recover(block.data(), block.size());
    if (!opened || opened->size() != std::strlen(opened->c_str()) || !IsHostAndPort(*opened)) return std::nullopt;
    return opened;
}

void SignedValueDecoder::Release() { m_key.reset(); }

}  // namespace qv::plugin
