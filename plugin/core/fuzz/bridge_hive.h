// What the web bridge's fuzz targets share: while a BridgeHive lives, the core reads a machine
// hive of its own (handed in through the tests' hive source) that allows one page origin and
// holds the public half of the tests' key A (tests/support/plugin-keys), and no launcher, so a
// page the core accepts never starts a program.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/registry_store.h"
#include "plugin/core/bridge_settings.h"
#include "tests/support/test_support.h"

namespace qvfuzz {

inline constexpr const char* kPageOrigin = "https://games.example.test";

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The tests' key A with its private half (the pages' server signs addresses with it); null
// when it cannot be read.
inline PrivateKey TestKeyA() {
    const std::string file = std::string(QV_SOURCE_DIR) + "/tests/support/plugin-keys/address-key-a.pem";
    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_file(file.c_str(), "r")) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    return PrivateKey(key, &EVP_PKEY_free);
}

// The public half as the installer writes it into the hive: a PEM block on one line.
inline std::string PublicPemLine(EVP_PKEY* key) {
    std::string line;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1) {
        char* text = nullptr;
        const long length = BIO_get_mem_data(bio, &text);
        if (length > 0) line.assign(text, static_cast<size_t>(length));
    }
    BIO_free(bio);
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

class BridgeHive {
public:
    explicit BridgeHive(EVP_PKEY* keyA) {
        Path() = (m_dir / "registry-hklm.ini").string();
        qv::RegistryLocations locations;
        locations.hklm = Path();
        locations.hklmOwner = ::geteuid();
        qv::RegistryStore store(locations);
        using qv::plugin::kBridgeSettingsKey;
        m_ready = keyA != nullptr &&
                  store.SetString(kBridgeSettingsKey, qv::plugin::kAllowedOriginsValue, kPageOrigin) ==
                      qv::RegistryError::Ok &&
                  store.SetString(kBridgeSettingsKey, qv::plugin::kAddressKeyValue, PublicPemLine(keyA)) ==
                      qv::RegistryError::Ok;
        qv::plugin::SetMachineHiveSourceForTests(&Source);
    }
    ~BridgeHive() {
        qv::plugin::SetMachineHiveSourceForTests(nullptr);
        Path().clear();
    }
    BridgeHive(const BridgeHive&) = delete;
    BridgeHive& operator=(const BridgeHive&) = delete;

    bool ready() const { return m_ready; }

private:
    static std::string& Path() {
        static std::string path;
        return path;
    }
    static qv::plugin::MachineHive Source() { return {Path(), static_cast<unsigned>(::geteuid())}; }

    qvtest::TempDir m_dir;
    bool m_ready = false;
};

}  // namespace qvfuzz
