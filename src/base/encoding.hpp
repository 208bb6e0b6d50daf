#pragma once
// Byte encodings and digests: Base64 (standard and URL-safe), hexadecimal, SHA-256, HMAC-SHA-256,
// 16-bit PCM as a WAV file; the one secure random source, and the tokens and ids drawn from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orbelo {

// Base64 with padding; url_safe writes '-' and '_' for '+' and '/'.
std::string base64_encode(std::string_view bytes, bool url_safe = false);
// Strict: only the alphabet, padding only at the end. URL-safe text may omit its padding.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);
// URL-safe Base64 without padding (tokens, PKCE, random ids).
std::string base64url_encode(std::string_view bytes);

// `n` bytes of the kernel's secure random generator. Throws std::runtime_error when it cannot
// give them: nothing falls back to a weaker source.
std::string secure_random_bytes(std::size_t n);
// `bytes` bytes of the secure random source in URL-safe Base64 without padding (tokens, ids).
std::string random_urlsafe_token(std::size_t bytes);
// `bytes` bytes of the secure random source as 2*bytes lower-case hexadecimal digits.
std::string random_hex_token(std::size_t bytes);
// A random (version 4) UUID of the secure random source: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_uuid4();
// Whether a and b are the same text, compared in constant time; an empty text matches nothing.
bool constant_time_equals(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::string_view bytes);

// The 32 raw bytes of the digest, and its lower-case hexadecimal text.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// The 32 raw bytes of HMAC-SHA-256 of data under key.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The canonical 44-byte RIFF/WAVE header of 16-bit PCM for `data_bytes` of samples.
std::string wav_header(std::uint32_t data_bytes, int sample_rate, int channels = 1);
// The header and the samples, little-endian: a whole WAV file.
std::string encode_wav(std::span<const std::int16_t> samples, int sample_rate, int channels = 1);

}  // namespace orbelo
