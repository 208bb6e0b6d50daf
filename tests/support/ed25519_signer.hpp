#pragma once
// A fresh Ed25519 key for tests of signed library scripts: its halves as hex, and the hex
// signature of a text.
#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace orbelo::test {

class Ed25519Signer {
public:
    Ed25519Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~Ed25519Signer() { EVP_PKEY_free(key_); }
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    std::string public_hex() const {
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_, raw, &n);
        return hex(raw, n);
    }
    // The 32-byte seed, as the publishing side is given it.
    std::string private_hex() const {
        unsigned char raw[32];
        std::size_t n = sizeof raw;
        EVP_PKEY_get_raw_private_key(key_, raw, &n);
        return hex(raw, n);
    }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        std::size_t n = sizeof sig;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return hex(sig, n);
    }

private:
    static std::string hex(const unsigned char* bytes, std::size_t n) {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            out += d[bytes[i] >> 4];
            out += d[bytes[i] & 15];
        }
        return out;
    }
    EVP_PKEY* key_;
};

}  // namespace orbelo::test
