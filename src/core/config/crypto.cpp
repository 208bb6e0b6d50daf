/*
 * Turns short texts into Fernet tokens and back under a single key held in a small JSON file,
 * which is created on first need. CredentialCipher::encrypt and decrypt first ask fernet_key for
 * the key, then hand it to the free functions fernet_encrypt and fernet_decrypt, which keep no
 * state of their own. fernet_key loops over read_key, set_aside and create_key until a valid file
 * is there, so the file itself is the shared state, and the mutex only orders creation inside one
 * process. The machine identifier enters only when a key is derived for a new file; afterwards the
 * stored key is used as it stands.
 */
#include "core/config/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace orbelo {

namespace {

constexpr unsigned char FERNET_VERSION = 0x80;
constexpr std::size_t FERNET_IV_BYTES = 16;
constexpr std::size_t FERNET_HMAC_BYTES = 32;
// Offset where the ciphertext starts: 1 version byte, 8 timestamp bytes and 16 IV bytes make 25.
constexpr std::size_t FERNET_HEADER_BYTES = 1 + 8 + FERNET_IV_BYTES;
constexpr std::size_t AES_BLOCK = 16;

std::shared_ptr<spdlog::logger> logger() { return get_logger("crypto"); }

// Lets unique_ptr release the OpenSSL context on every return path, including the early error
// returns of the encrypt and decrypt functions.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The 32 key bytes: first half signs, second half encrypts.
Result<std::string> decode_key(std::string_view key) {
    // Surrounding whitespace is tolerated, but the decoded length must be exactly 32, because
    // callers cut the result into two 16-byte halves without checking again.
    auto raw = base64_decode(trim(key), true);
    if (!raw || raw->size() != 32)
        return fail(ErrorKind::invalid_input, "Clé de chiffrement invalide",
                    "Fernet key must be 32 url-safe base64-encoded bytes");
    return *raw;
}

// The secure source's bytes, or nothing (logged) when it gives none.
std::string random_bytes(std::size_t n) {
    try {
        return secure_random_bytes(n);
    } catch (const std::exception& e) {
        // The exception becomes an empty string, so callers must compare the returned size with
        // the one they asked for before using the bytes.
        logger()->error("{}", e.what());
        return {};
    }
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fernet

std::string derive_fernet_key(std::string_view machine_id, std::string_view salt, int iterations) {
    unsigned char out[32];
    // OpenSSL returns 1 on success; any other result gives an empty string, which create_key takes
    // as a failure to derive.
    if (PKCS5_PBKDF2_HMAC(machine_id.data(), static_cast<int>(machine_id.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof out, out) != 1)
        return {};
    return base64_encode(std::string_view(reinterpret_cast<char*>(out), sizeof out), true);
}

Result<std::string> fernet_encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                                      std::string_view iv) {
    auto raw_key = decode_key(key);
    if (!raw_key) return tl::unexpected(raw_key.error());
    // AES-CBC reads a full 16-byte block from the IV pointer whatever the view's length, so a
    // shorter one would be read past its end.
    if (iv.size() != FERNET_IV_BYTES)
        return fail(ErrorKind::invalid_input, "Chiffrement impossible", "IV must be 16 bytes");
    // Both views point into raw_key, which must stay alive and unchanged until the HMAC has been
    // computed.
    const std::string_view signing(raw_key->data(), 16);
    const std::string_view encryption(raw_key->data() + 16, 16);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // CBC padding adds 1 to 16 bytes, so one extra block is the most that can be needed: 5 bytes
    // of text give 16 of ciphertext, and 16 bytes give 32.
    std::string cipher(plaintext.size() + AES_BLOCK, '\0');
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(encryption), bytes_of(iv)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &len1, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        return fail(ErrorKind::internal, "Chiffrement impossible", "AES-128-CBC encryption failed");
    // Drops the unused tail; leaving it would put stray zero bytes into the signed token and break
    // the block-multiple length that fernet_decrypt checks.
    cipher.resize(static_cast<std::size_t>(len1 + len2));

    std::string token;
    token.reserve(FERNET_HEADER_BYTES + cipher.size() + FERNET_HMAC_BYTES);
    token.push_back(static_cast<char>(FERNET_VERSION));
    // Writes the timestamp most significant byte first, as the Fernet format requires; the first
    // turn takes bits 56 to 63 and the last bits 0 to 7.
    for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    token.append(iv);
    token.append(cipher);
    // The MAC is computed once version, time, IV and ciphertext are all in place, so a change to
    // any of them is detected. For a 5-byte text the signed part is 25 + 16 = 41 bytes, the whole
    // token 73, and its base64 form 100 characters.
    const std::string mac = hmac_sha256(signing, token);
    if (mac.size() != FERNET_HMAC_BYTES)
        return fail(ErrorKind::internal, "Chiffrement impossible", "HMAC-SHA256 failed");
    token.append(mac);
    return base64_encode(token, true);
}

Result<std::string> fernet_encrypt(std::string_view key, std::string_view plaintext) {
    // A fresh IV for each call makes equal plaintexts give different tokens; reusing one under the
    // same key would reveal equal beginnings.
    const std::string iv = random_bytes(FERNET_IV_BYTES);
    if (iv.size() != FERNET_IV_BYTES) return fail(ErrorKind::internal, "Chiffrement impossible", "no random bytes");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fernet_encrypt_at(key, plaintext, static_cast<std::uint64_t>(now), iv);
}

Result<std::string> fernet_decrypt(std::string_view key, std::string_view token) {
    auto raw_key = decode_key(key);
    // A bad key is reported as internal, not with decode_key's invalid_input, so that
    // invalid_input here is left to mean a rejected token; CredentialCipher::decrypt picks its log
    // message by that difference.
    if (!raw_key) return fail(ErrorKind::internal, raw_key.error().message, raw_key.error().detail);
    const auto invalid = [] { return fail(ErrorKind::invalid_input, "Jeton chiffré invalide", "invalid token"); };
    auto data = base64_decode(trim(token), true);
    if (!data) return invalid();
    // The shortest possible token is 25 + 16 + 32 = 73 bytes, since even an empty text is padded
    // to one block. This check must precede the subtraction below, which is unsigned and would
    // wrap around on shorter data.
    if (data->size() < FERNET_HEADER_BYTES + AES_BLOCK + FERNET_HMAC_BYTES) return invalid();
    if (static_cast<unsigned char>((*data)[0]) != FERNET_VERSION) return invalid();
    const std::size_t cipher_len = data->size() - FERNET_HEADER_BYTES - FERNET_HMAC_BYTES;
    if (cipher_len % AES_BLOCK != 0) return invalid();

    const std::string_view signing(raw_key->data(), 16);
    const std::string_view encryption(raw_key->data() + 16, 16);
    // Everything except the last 32 bytes is covered by the MAC, the same span that
    // fernet_encrypt_at signed.
    const std::string_view body(data->data(), data->size() - FERNET_HMAC_BYTES);
    const std::string_view mac(data->data() + body.size(), FERNET_HMAC_BYTES);
    const std::string expected = hmac_sha256(signing, body);
    // The MAC is checked before any decryption, so altered data never reaches the padding check,
    // and the comparison time does not show how many bytes matched.
    if (!constant_time_equals(expected, mac)) return invalid();

    // The IV follows the version byte and the 8 timestamp bytes, hence offset 9. The timestamp is
    // covered by the MAC but otherwise not looked at.
    const std::string_view iv(data->data() + 9, FERNET_IV_BYTES);
    const std::string_view cipher(data->data() + FERNET_HEADER_BYTES, cipher_len);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // OpenSSL may ask for up to one block more room than the input while decrypting; the resize at
    // the end cuts the buffer to the real length.
    std::string plain(cipher.size() + AES_BLOCK, '\0');
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(encryption), bytes_of(iv)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len1, bytes_of(cipher), static_cast<int>(cipher.size())) != 1)
        return fail(ErrorKind::internal, "Déchiffrement impossible", "AES-128-CBC failed");
    if (EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1) return invalid();  // bad padding
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return plain;
}

// A test of the prefix only, with no verification. The token prefix follows from the layout: byte
// 0x80 and then the high timestamp bytes, which are zero while the seconds fit in 32 bits, encode
// as "g" followed by "A"s.
bool is_encrypted(std::string_view value) { return value.starts_with("b64:") || value.starts_with("gAAAAA"); }

// ---------------------------------------------------------------------------------------------
// Machine identifier

std::string machine_identifier() {
    // The first interface (by name) with a real hardware address.
    std::vector<std::string> names;
    // With the error code overload, a directory that cannot be opened gives an empty loop, and the
    // function goes on to the random number.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting makes the choice the same from one call to the next
    // while the interfaces stay the same.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name == "lo") continue;
        auto text = read_file(fs::path("/sys/class/net") / name / "address");
        if (!text) continue;
        std::uint64_t value = 0;
        int digits = 0;
        for (char c : trim(*text)) {
            if (c == ':') continue;
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0) {
                // A character that is neither hexadecimal nor a colon spoils the count, so the
                // length test below rejects the whole address.
                digits = -1;
                break;
            }
            // Each hex digit shifts the value by four bits: "00:00:00:00:01:0a" has 12 digits and
            // gives 0x010a, returned as "266".
            value = (value << 4) | static_cast<std::uint64_t>(d);
            ++digits;
        }
        // Exactly 12 digits means a 6-byte address. Longer hardware addresses, empty ones and
        // all-zero ones are passed over in favour of the next interface.
        if (digits != 12 || value == 0) continue;
        logger()->warn("Fallback to MAC address for machine ID (expected on non-macOS)");
        return std::to_string(value);
    }
    // No hardware address: a random 48-bit number with the multicast bit set, as is usual
    // for a node number that is not a real address.
    logger()->warn("Fallback to MAC address for machine ID (expected on non-macOS)");
    std::uint64_t random = 0;
    for (const char byte : secure_random_bytes(6)) random = (random << 8) | static_cast<unsigned char>(byte);
    // Bit 40 is the lowest bit of the first of the six bytes, which is where a hardware address
    // carries its multicast flag. This number differs at each call, which is harmless for an
    // existing key, as that is read from the file and not derived again.
    return std::to_string(random | (1ULL << 40));
}

// ---------------------------------------------------------------------------------------------
// Key file

CredentialCipher::CredentialCipher(fs::path key_file, std::function<std::string()> machine_id)
    : key_file_(std::move(key_file)), machine_id_(std::move(machine_id)) {}

// Sorts the key file into one of three states. `key` is set only for valid, while `raw` receives
// the bytes that were judged, so that set_aside can tell whether the file has changed since.
CredentialCipher::KeyFileState CredentialCipher::read_key(std::string& key, std::string& raw) {
    std::error_code ec;
    if (!fs::exists(key_file_, ec)) return KeyFileState::missing;
    auto text = read_file(key_file_);
    if (!text) {
        // Exists but cannot be read (permissions): never replace it.
        raw.clear();
        return KeyFileState::unusable;
    }
    raw = *text;
    if (!is_valid_utf8(raw)) {
        logger()->info("Ancien format .orbelo_key détecté - migration vers PBKDF2");
        return KeyFileState::unusable;
    }
    auto parsed = parse_json(raw);
    if (!parsed || !parsed->is_object()) {
        logger()->info("Ancien format .orbelo_key détecté - migration vers PBKDF2");
        return KeyFileState::unusable;
    }
    const Json& obj = *parsed;
    // The integer test comes before get, so a version of another JSON type makes the file unusable
    // instead of raising an exception.
    const bool v1 =
        obj.contains("version") && obj["version"].is_number_integer() && obj["version"].get<long long>() == 1;
    const std::string k = json_string(obj, "key");
    const bool has_salt = obj.contains("salt") && obj["salt"].is_string();
    // The key is decoded here only to prove that it holds 32 bytes. The salt need only be present
    // as a string: it is not used to derive the key again, so a changed machine identifier does
    // not invalidate the file.
    if (!v1 || k.empty() || !has_salt || !decode_key(k)) return KeyFileState::unusable;
    key = k;
    return KeyFileState::valid;
}

void CredentialCipher::set_aside(const std::string& raw) {
    // Keep the old file under another name, as every store keeps a file it cannot read: it may
    // still be the only way to read old values.
    const fs::path target = set_aside_path(key_file_, "illisible");
    // Another process may have replaced the file meanwhile: move only what was judged.
    auto now = read_file(key_file_);
    if (now && *now != raw) return;
    // If the rename fails the file stays where it is; create_key then meets it at link() and
    // reports a conflict, which sends fernet_key round its loop again.
    if (::rename(key_file_.c_str(), target.c_str()) != 0) return;
    logger()->warn("Fichier de clé inutilisable mis de côté: {}", target.filename().string());
    const std::string name = key_file_.filename().string();
    report_store_problem({name, key_file_.string(), target.string(),
                          "Le fichier " + name +
                              " est illisible : Orbelo a créé une nouvelle clé de "
                              "chiffrement, et les identifiants enregistrés avec l'ancienne ne se lisent plus. "
                              "Une copie est gardée dans " +
                              target.string() +
                              ". Pour la retrouver, quittez "
                              "Orbelo, remettez la copie à sa place sous le nom " +
                              name + ", puis relancez Orbelo ; sinon, saisissez de nouveau ces identifiants."});
}

// Derives a key from a new random salt and returns it only once it is on disk. A conflict error is
// a signal to fernet_key that a file already exists under the final name, not a message for the
// user.
Result<std::string> CredentialCipher::create_key() {
    const std::string salt = random_bytes(FERNET_KEY_SALT_BYTES);
    if (salt.size() != FERNET_KEY_SALT_BYTES)
        return fail(ErrorKind::internal, "Clé de chiffrement impossible à créer", "no random bytes");
    const std::string key = derive_fernet_key(machine_id_(), salt);
    if (key.empty()) return fail(ErrorKind::internal, "Clé de chiffrement impossible à créer", "PBKDF2 failed");
    // Assembled by hand without escaping, which works because hex and base64 contain no quote or
    // backslash.
    const std::string content = "{\"version\": 1, \"salt\": \"" + hex_encode(salt) + "\", \"key\": \"" + key + "\"}";

    const auto save_error = [&](const std::string& what) {
        logger()->warn("Erreur sauvegarde clé: {}", what);
        return fail(ErrorKind::io, "Impossible d'enregistrer la clé de chiffrement", what);
    };
    if (auto made = create_private_folders(key_file_.parent_path()); !made) return save_error(made.error().message);

    // Written whole under a private name, then linked in place: link() never replaces an
    // existing file, so exactly one key file wins even across processes.
    const fs::path temp = atomic_temp_path(key_file_);
    ::unlink(temp.c_str());
    // O_EXCL refuses an existing name, which is why any leftover temporary file is unlinked first.
    // Mode 0600 applies from creation, so the key is at no moment readable by other users.
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return save_error(errno_text(errno));
    const char* p = content.data();
    std::size_t left = content.size();
    bool ok = true;
    // write() may accept only part of the data, so the loop advances by what was taken, and it
    // retries when a signal interrupts the call.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    const int write_err = errno;
    if (ok && ::fsync(fd) != 0) ok = false;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return save_error(errno_text(write_err));
    }
    const int linked = ::link(temp.c_str(), key_file_.c_str());
    // Saved at once, because the unlink that follows may overwrite errno, and EEXIST has to be
    // told apart from real failures.
    const int link_err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_err == EEXIST) return fail(ErrorKind::conflict, "", "key file appeared");
        return save_error(errno_text(link_err));
    }
    // Syncing the folder makes the new name itself survive a power cut. It is done on a
    // best-effort basis: the key file is already in place, so a failure here does not cancel it.
    const int dir = ::open(key_file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    logger()->debug("Clé PBKDF2 générée et stockée");
    return key;
}

// Returns the stored key, or creates one. The first read takes no lock, so the usual case does not
// wait; the file is read again under the lock because another thread may have created it
// meanwhile.
Result<std::string> CredentialCipher::fernet_key() {
    std::string key, raw;
    if (read_key(key, raw) == KeyFileState::valid) return key;
    std::lock_guard lock(create_mutex_);
    // Each turn judges the file afresh, then tries to create one. Five turns bound the wait when
    // other processes keep changing the file, or when an unusable one cannot be moved away.
    for (int attempt = 0; attempt < 5; ++attempt) {
        key.clear();
        raw.clear();
        switch (read_key(key, raw)) {
            case KeyFileState::valid: return key;
            case KeyFileState::unusable: {
                std::error_code ec;
                // `raw` is empty both for an unreadable file and for a zero-length one, so the
                // file is read once more to separate them: an unreadable file ends in an error, an
                // empty one is set aside and replaced.
                if (raw.empty() && fs::exists(key_file_, ec) && !read_file(key_file_)) {
                    // Never replaced (a copy cannot be made): the user is told which file.
                    logger()->warn("Erreur sauvegarde clé: {} illisible", key_file_.string());
                    const std::string name = key_file_.filename().string();
                    report_store_problem(
                        {name,
                         key_file_.string(),
                         {},
                         "Le fichier " + name + " est illisible (" + key_file_.string() +
                             ") : Orbelo ne peut ni lire ni enregistrer d'identifiants chiffrés. Le fichier est "
                             "gardé tel quel. Pour le retrouver, quittez Orbelo, rendez-le lisible (ou remettez "
                             "une sauvegarde à sa place), puis relancez Orbelo."});
                    return fail(ErrorKind::io, "Clé de chiffrement illisible", "key file cannot be read");
                }
                set_aside(raw);
                // Leaves only the switch, so control goes on to create_key, as it does for a
                // missing file.
                break;
            }
            case KeyFileState::missing: break;
        }
        auto created = create_key();
        if (created) return created;
        // Only a conflict is worth another turn; other failures, such as a full disk or no random
        // bytes, go straight to the caller.
        if (created.error().kind != ErrorKind::conflict) return created;
        // Another process linked its key first: read it on the next turn.
    }
    return fail(ErrorKind::io, "Clé de chiffrement indisponible", "key file keeps changing");
}

Result<std::string> CredentialCipher::encrypt(std::string_view plaintext) {
    // Empty input returns before the key is requested, so it neither creates a key file nor yields
    // a token; decrypt mirrors this.
    if (plaintext.empty()) return std::string();
    auto key = fernet_key();
    if (!key) {
        logger()->error("Fernet encryption failed: {}", key.error().detail);
        return tl::unexpected(key.error());
    }
    auto token = fernet_encrypt(*key, plaintext);
    if (!token) logger()->error("Fernet encryption failed: {}", token.error().detail);
    return token;
}

// Reports no errors to the caller: a failure on a token is logged and gives an empty text, the
// same result as for empty input.
std::string CredentialCipher::decrypt(std::string_view ciphertext) {
    if (ciphertext.empty()) return {};
    if (ciphertext.starts_with("b64:")) {
        // This form needs no key: "b64:YWJj" gives "abc". When decoding fails, the value comes
        // back whole, prefix included.
        auto decoded = base64_decode(ciphertext.substr(4));
        if (!decoded || !is_valid_utf8(*decoded)) return std::string(ciphertext);
        return *decoded;
    }
    // This may create a key when the file is missing; a token made under an earlier key then fails
    // its MAC check and gives an empty text.
    auto key = fernet_key();
    if (!key) {
        logger()->warn("Decryption error: {}", "KeyUnavailable");
        return {};
    }
    auto plain = fernet_decrypt(*key, ciphertext);
    if (!plain) {
        if (plain.error().kind == ErrorKind::invalid_input)
            logger()->warn("Decryption failed: invalid token (key changed or data corrupted)");
        else
            logger()->warn("Decryption error: {}", plain.error().detail);
        return {};
    }
    return *plain;
}

// ---------------------------------------------------------------------------------------------
// Process-wide

namespace {
// Binds the key path in a default constructor, since instance<> is given only a type and no
// arguments.
struct ProcessCipher : CredentialCipher {
    ProcessCipher() : CredentialCipher(get_user_file_path(FERNET_KEY_FILENAME)) {}
};
}  // namespace

CredentialCipher& get_credential_cipher() { return instance<ProcessCipher>(); }
Result<std::string> encrypt(std::string_view plaintext) { return get_credential_cipher().encrypt(plaintext); }
std::string decrypt(std::string_view ciphertext) { return get_credential_cipher().decrypt(ciphertext); }
Result<std::string> get_fernet_key() { return get_credential_cipher().fernet_key(); }

}  // namespace orbelo
