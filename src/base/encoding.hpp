#pragma once
// Byte encodings and digests: Base64 (standard and URL-safe), hexadecimal, SHA-256, HMAC-SHA-256.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbelo {

// Base64 with padding; url_safe writes '-' and '_' for '+' and '/'.
std::string base64_encode(std::string_view bytes, bool url_safe = false);
// Strict: only the alphabet, padding only at the end. URL-safe text may omit its padding.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);
// URL-safe Base64 without padding (tokens, PKCE, random ids).
std::string base64url_encode(std::string_view bytes);

// `bytes` bytes of the secure random source in URL-safe Base64 without padding (tokens, ids).
std::string random_urlsafe_token(std::size_t bytes);
// Whether a and b are the same text, compared in constant time; an empty text matches nothing.
bool constant_time_equals(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);

// The 32 raw bytes of the digest, and its lower-case hexadecimal text.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The 32 raw bytes of HMAC-SHA-256 of data under key.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace orbelo
