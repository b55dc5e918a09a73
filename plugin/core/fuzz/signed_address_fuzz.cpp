// The update-server address a page carries signed by the pages' server: the input is the text
// signed (with the tests' key A, PKCS#1 v1.5 as `openssl pkeyutl -sign` does), sent as the
// value of a page's address option to RunLauncher, which opens it with key A and checks what
// it opened (a host name with an optional port and nothing else) before the text takes part in
// the launcher's command line. The hive names no launcher, so nothing is started.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/core/fuzz/bridge_hive.h"
#include "plugin/core/web_bridge.h"

namespace {

// The signature of text with key (PKCS#1 v1.5, no digest), as base64; empty when the text is
// longer than a signature holds.
std::string SignedBase64(EVP_PKEY* key, const std::string& text) {
    std::string base64;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t length = signature.size();
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_sign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                      text.size()) == 1) {
        base64.resize(4 * ((length + 2) / 3) + 1);
        base64.resize(static_cast<size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), signature.data(), static_cast<int>(length))));
    }
    EVP_PKEY_CTX_free(ctx);
    return base64;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvfuzz::PrivateKey keyA = qvfuzz::TestKeyA();
    const qvfuzz::BridgeHive hive(keyA.get());
    if (!hive.ready()) std::abort();
    const std::string value = SignedBase64(keyA.get(), std::string(reinterpret_cast<const char*>(data), size));
    if (value.empty()) return 0;
    const std::string options = "/GameID:\"Varneth\" /LauncherID:\"QVLauncher\" /LUpdateAddr:\"" + value + "\"";
    qv::plugin::WebBridge::RunLauncher(qvfuzz::kPageOrigin, options.c_str());
    return 0;
}
