/*
 * Converts raw bytes to base64, hex and WAV, computes digests through OpenSSL and draws random
 * bytes from the kernel. std::string serves as a plain byte buffer throughout, and no state is
 * shared between calls. Tokens and UUIDs are random bytes passed through one of the encoders.
 * Failures differ by group: decoding gives nullopt, the digests give an empty string, and the
 * random source throws.
 */
#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orbelo {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Shifting fixes the order as little-endian whatever the host's own, as WAV requires: 0x01020304
// is written 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

// The buffer rounds up to whole groups: 4 input bytes need 4 * ((4 + 2) / 3) = 8 characters, plus
// one for the NUL that the resize then drops. url_safe changes the alphabet only; the "=" padding
// stays.
std::string base64_encode(std::string_view bytes, bool url_safe) {
    // EVP_EncodeBlock writes a terminating NUL after the text.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (url_safe) {
        for (char& c : out) {
            if (c == '+')
                c = '-';
            else if (c == '/')
                c = '_';
        }
    }
    return out;
}

// The padding can go because the length implies it: 16 bytes encode to 24 characters ending in
// "==", and 22 remain.
std::string base64url_encode(std::string_view bytes) {
    std::string out = base64_encode(bytes, true);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

// Checks each character itself, since EVP_DecodeBlock would tolerate surrounding whitespace, and
// rewrites the URL-safe alphabet to the standard one that it expects. Missing padding is accepted
// only with url_safe: "TQ" becomes "TQ==", decodes to 3 bytes, and loses 2 for the padding,
// leaving "M".
std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
    std::string s(text);
    const char plus = url_safe ? '-' : '+';
    const char slash = url_safe ? '_' : '/';
    std::size_t pad = 0;
    for (char& c : s) {
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad > 0) return std::nullopt;  // data after padding
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum) continue;
        if (c == plus)
            c = '+';
        else if (c == slash)
            c = '/';
        else
            return std::nullopt;
    }
    if (pad > 2) return std::nullopt;
    if (url_safe && pad == 0) {
        // One leftover character carries 6 bits, too few for a byte, so no padding can complete
        // it.
        if (s.size() % 4 == 1) return std::nullopt;
        while (s.size() % 4 != 0) {
            s.push_back('=');
            ++pad;
        }
    }
    // Also refuses partial padding such as "TQ=", which the block above leaves alone.
    if (s.size() % 4 != 0) return std::nullopt;
    // Empty text is valid input and gives an empty string, distinct from nullopt.
    if (s.empty()) return std::string();
    std::string out(s.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(s), static_cast<int>(s.size()));
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (n < 0 || static_cast<std::size_t>(n) < pad) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: where char is signed, a byte from 0x80 up would give a negative
    // index into DIGITS.
    for (unsigned char c : bytes) {
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 0xF]);
    }
    return out;
}

// Returns the 32 raw digest bytes, not text; use sha256_hex for a printable form.
std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

// Returns 32 raw bytes. The empty string of a failure never matches in constant_time_equals, which
// refuses empty input.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), mac, &n)) return {};
    return std::string(reinterpret_cast<const char*>(mac), n);
}

std::string wav_header(std::uint32_t data_bytes, int sample_rate, int channels) {
    constexpr int SAMPLE_BYTES = 2;
    std::string h;
    h.reserve(44);
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    put_u32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);  // PCM
    put_u16(h, static_cast<std::uint16_t>(channels));
    put_u32(h, static_cast<std::uint32_t>(sample_rate));
    // Bytes per second: 16000 Hz mono gives 16000 * 1 * 2 = 32000.
    put_u32(h, static_cast<std::uint32_t>(sample_rate * channels * SAMPLE_BYTES));
    put_u16(h, static_cast<std::uint16_t>(channels * SAMPLE_BYTES));
    put_u16(h, 16);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

// samples holds the values of all channels, interleaved, so its size is not multiplied by
// channels. 16000 values make 32000 data bytes and a result of 32044.
std::string encode_wav(std::span<const std::int16_t> samples, int sample_rate, int channels) {
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(std::int16_t));
    std::string out = wav_header(bytes, sample_rate, channels);
    out.reserve(out.size() + bytes);
    for (const std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

std::string secure_random_bytes(std::size_t n) {
    // The kernel's generator, which OpenSSL's own is seeded from: a token drawn at start-up
    // does not set up all of OpenSSL first.
    std::string raw(n, '\0');
    // getrandom may be interrupted or return fewer bytes than asked, so the loop resumes at got.
    // With n = 0 it makes no call.
    for (std::size_t got = 0; got < n;) {
        const ssize_t read = ::getrandom(raw.data() + got, n - got, 0);
        if (read < 0 && errno == EINTR) continue;
        // Throwing keeps a buffer still partly zero from being used as a token.
        if (read <= 0) throw std::runtime_error(std::string("source aléatoire indisponible: ") + std::strerror(errno));
        got += static_cast<std::size_t>(read);
    }
    return raw;
}

// The argument counts random bytes, not characters: 32 give 43 characters here and 64 in
// random_hex_token.
std::string random_urlsafe_token(std::size_t bytes) { return base64url_encode(secure_random_bytes(bytes)); }

std::string random_hex_token(std::size_t bytes) { return hex_encode(secure_random_bytes(bytes)); }

// Six of the 128 bits are fixed, leaving 122 random. Byte 6 keeps its low half, so 0xAB becomes
// 0x4B.
std::string new_uuid4() {
    std::string b = secure_random_bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_encode(b);
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
           hex.substr(20);
}

// A length mismatch returns early; only the contents are compared in constant time. Two empty
// strings count as unequal, so an unset value matches nothing.
bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.empty() || a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orbelo
