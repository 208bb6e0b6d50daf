#pragma once
// Machine-bound encryption of short secrets at rest: Fernet tokens (AES-128-CBC + HMAC-SHA256)
// under one key per installation, kept in the data directory's .orbelo_key.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr const char* FERNET_KEY_FILENAME = ".orbelo_key";
inline constexpr int FERNET_KEY_PBKDF2_ITERATIONS = 100000;
inline constexpr std::size_t FERNET_KEY_SALT_BYTES = 32;

// PBKDF2-HMAC-SHA256 over the machine identifier: 32 bytes as URL-safe base64 (44 chars).
std::string derive_fernet_key(std::string_view machine_id, std::string_view salt,
                              int iterations = FERNET_KEY_PBKDF2_ITERATIONS);

// Fernet tokens with an explicit key (URL-safe base64 of 32 bytes).
Result<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext);
// Same with a chosen time and IV (16 bytes), for reproducible tokens.
Result<std::string> fernet_encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                                      std::string_view iv);
// Verifies then decrypts; no age limit. Kind invalid_input for a token that fails
// verification (another key, damaged data), kind internal for anything else.
Result<std::string> fernet_decrypt(std::string_view key, std::string_view token);

// The network hardware address as a decimal number in text.
std::string machine_identifier();

// True when the value is a Fernet token ("gAAAAA...") or the older "b64:" clear form.
bool is_encrypted(std::string_view value);

// Encryption over one key file. The file is read at every call (nothing cached), created
// at most once: concurrent first uses in this process wait for the one creation, and a key
// file is only ever created with an exclusive link, so two processes cannot both write one.
class CredentialCipher {
public:
    explicit CredentialCipher(fs::path key_file, std::function<std::string()> machine_id = machine_identifier);

    // The key, created when missing. Fails when a new key could not be saved: a key that
    // the next start would not find must not encrypt anything.
    Result<std::string> fernet_key();
    // An empty text for an empty input.
    Result<std::string> encrypt(std::string_view plaintext);
    // An empty text for an empty input, a wrong key, a damaged token or a missing key;
    // "b64:" values are decoded (returned unchanged when not base64 of UTF-8 text).
    std::string decrypt(std::string_view ciphertext);

    const fs::path& key_file() const { return key_file_; }

private:
    enum class KeyFileState { missing, valid, unusable };
    KeyFileState read_key(std::string& key, std::string& raw);
    Result<std::string> create_key();
    void set_aside(const std::string& raw);

    fs::path key_file_;
    std::function<std::string()> machine_id_;
    std::mutex create_mutex_;
};

// The process-wide cipher over the data directory's .orbelo_key.
CredentialCipher& get_credential_cipher();
Result<std::string> encrypt(std::string_view plaintext);
std::string decrypt(std::string_view ciphertext);
Result<std::string> get_fernet_key();

}  // namespace orbelo
