/*
 * Checks the credential cipher from both ends: tokens are exchanged with python3's cryptography
 * package, and the key file behind them is created, removed, damaged and raced for. The fixture
 * gives a test its own folder with no key file in it, so the first encryption or key request
 * creates one there. The tests then compare what the cipher returns with what lies in that folder.
 * Base64 decoding, recognition of stored forms and the machine id are checked apart, without the
 * fixture.
 */
#include "core/config/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/store_problems.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::TempDir;

std::string fixed_machine_id() { return "123456789012345"; }

class CryptoTest : public ::testing::Test {
protected:
    // Members are built in this order and each needs the one before: the folder, then the path
    // inside it, then the cipher on that path. Reordering them would read an unbuilt member.
    TempDir dir;
    fs::path key_file = dir / ".orbelo_key";
    CredentialCipher cipher{key_file, fixed_machine_id};

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order. Once sorted, the key file comes before a copy
        // whose name extends its own, so tests can index the result.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// python3's cryptography module on the other side of the token format.
Json run_python(const std::string& script, const Json& input) {
    ProcessOptions options;
    // The script travels as an argument, which leaves standard input free for the JSON request.
    options.argv = {"/usr/bin/python3", "-c", script};
    auto result = run_process(options, dump_json(input, -1), std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so a failed run is recorded
    // above and null goes back to the caller.
    if (!result) return nullptr;
    EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
    auto parsed = parse_json(result->stdout_text);
    EXPECT_TRUE(parsed.has_value()) << result->stdout_text;
    return parsed ? *parsed : Json(nullptr);
}

TEST_F(CryptoTest, PythonCryptographyReadsOurTokensAndWeReadItsTokens) {
    auto key = cipher.fernet_key();
    ASSERT_TRUE(key);
    // The texts cover multi-byte characters, a length of many blocks, and exactly 16 bytes, where
    // the padding must add a whole extra block.
    const std::vector<std::string> texts = {"secret", "mot de passe accentué é€", std::string(1000, 'x'),
                                            "exactly16bytes!!"};
    Json ours = Json::array();
    for (const auto& t : texts) {
        auto token = cipher.encrypt(t);
        ASSERT_TRUE(token);
        // A Fernet token starts with the byte 0x80 and a 64-bit big-endian time whose high bytes
        // are zero, which base64 turns into this prefix.
        EXPECT_TRUE(token->starts_with("gAAAAA"));
        ours.push_back(*token);
    }
    const std::string script = R"(
import json, sys
from cryptography.fernet import Fernet
req = json.load(sys.stdin)
f = Fernet(req["key"].encode())
out = {"plain": [f.decrypt(t.encode()).decode("utf-8") for t in req["tokens"]],
       "tokens": [f.encrypt(t.encode("utf-8")).decode() for t in req["texts"]]}
print(json.dumps(out))
)";
    Json reply = run_python(script, Json{{"key", *key}, {"tokens", ours}, {"texts", texts}});
    ASSERT_TRUE(reply.is_object());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(reply["plain"][i].get<std::string>(), texts[i]);
        EXPECT_EQ(cipher.decrypt(reply["tokens"][i].get<std::string>()), texts[i]);
    }
}

TEST_F(CryptoTest, TokenWithFixedTimeAndIvMatchesPythonExactly) {
    // A token normally differs at each call through its time and IV. With key, time and IV all
    // pinned, the two implementations can be compared character by character.
    const std::string key = derive_fernet_key("machine", std::string(32, 's'), 1000);
    const std::string iv(16, '\x07');
    auto token = fernet_encrypt_at(key, "bonjour", 1700000000, iv);
    ASSERT_TRUE(token);
    const std::string script = R"(
import json, sys
from cryptography.fernet import Fernet
req = json.load(sys.stdin)
f = Fernet(req["key"].encode())
print(json.dumps({"token": f._encrypt_from_parts(b"bonjour", 1700000000, b"\x07" * 16).decode()}))
)";
    Json reply = run_python(script, Json{{"key", key}});
    EXPECT_EQ(reply["token"], *token);
}

TEST_F(CryptoTest, KeyFileFormatAndMode) {
    ASSERT_TRUE(cipher.fernet_key());
    const std::string text = test::read_text(key_file);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["version"], 1);
    EXPECT_EQ((*parsed)["salt"].get<std::string>().size(), 64u);
    // A Fernet key is 32 bytes, and padded base64 writes 4 characters for each started group of 3:
    // 11 groups, 44 characters.
    EXPECT_EQ((*parsed)["key"].get<std::string>().size(), 44u);
    // Checked on the raw text because key order and spacing are lost once the JSON is parsed.
    EXPECT_TRUE(text.starts_with("{\"version\": 1, \"salt\": \""));
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The file alone decides: a second cipher on it reads the same key.
    CredentialCipher other(key_file, [] { return std::string("another machine"); });
    EXPECT_EQ(other.fernet_key().value(), cipher.fernet_key().value());
}

TEST_F(CryptoTest, EmptyTextsStayEmpty) {
    EXPECT_EQ(cipher.encrypt("").value(), "");
    EXPECT_EQ(cipher.decrypt(""), "");
    EXPECT_FALSE(fs::exists(key_file));  // no key made for nothing
}

TEST_F(CryptoTest, NewKeyMakesOldValuesEmptyAndNewOnesRoundTrip) {
    auto old_token = cipher.encrypt("ancien");
    ASSERT_TRUE(old_token);
    // The same cipher object goes on being used, so it must notice that its file is gone and not
    // keep serving the earlier key.
    fs::remove(key_file);
    EXPECT_EQ(cipher.decrypt(*old_token), "");
    auto fresh = cipher.encrypt("nouveau");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(cipher.decrypt(*fresh), "nouveau");
}

TEST_F(CryptoTest, DamagedTokensDecryptToEmpty) {
    auto token = cipher.encrypt("valeur");
    ASSERT_TRUE(token);
    std::string flipped = *token;
    // The replacement always differs and stays in the base64 alphabet, so the token still decodes.
    // Character 20 falls in byte 15, inside the IV (bytes 9 to 24), so only the signature can
    // reveal the change.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    for (const std::string& bad :
         {flipped, token->substr(0, token->size() - 4), std::string("gAAAAAnot-base64!"), std::string("gAAAAA")})
        EXPECT_EQ(cipher.decrypt(bad), "") << bad;
}

TEST_F(CryptoTest, OlderClearForm) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {"b64:YWJj", "abc"},
        {"b64:abc", "b64:abc"},    // not valid base64: unchanged
        {"b64://79", "b64://79"},  // valid base64 whose bytes are not UTF-8: unchanged
        {"b64:w6k=", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(cipher.decrypt(c.input), c.expected) << c.input;
}

TEST(CryptoIsEncrypted, Forms) {
    // Only the form is examined: the last token is far too short to decrypt and still counts as
    // encrypted.
    EXPECT_FALSE(is_encrypted(""));
    EXPECT_FALSE(is_encrypted("motdepasse"));
    EXPECT_TRUE(is_encrypted("b64:anything"));
    EXPECT_TRUE(is_encrypted("gAAAAABlAAAA"));
}

TEST_F(CryptoTest, UnusableKeyFilesAreSetAsideAndReplaced) {
    const std::string contents[] = {"{\"version\": 2, \"salt\": \"aa\", \"key\": \"bb\"}",
                                    std::string("\xff\xfe raw key", 10), "not json"};
    for (const auto& content : contents) {
        // Each round starts from an empty folder and an empty problem list, otherwise the exact
        // counts below would include the previous round.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        clear_store_problems();
        dir.write(".orbelo_key", content);
        auto key = cipher.fernet_key();
        ASSERT_TRUE(key);
        auto parsed = parse_json(test::read_text(key_file));
        ASSERT_TRUE(parsed);
        EXPECT_EQ((*parsed)["version"], 1);
        // The old file is kept under the name every store gives a file it cannot read, never
        // deleted, and the user is told where.
        auto names = folder_entries();
        ASSERT_EQ(names.size(), 2u);
        EXPECT_TRUE(names[1].starts_with(".orbelo_key.illisible-")) << names[1];
        EXPECT_EQ(test::read_text(dir / names[1]), content);
        const auto problems = store_problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].file, ".orbelo_key");
        EXPECT_EQ(problems[0].path, key_file.string());
        EXPECT_EQ(problems[0].copy, (dir / names[1]).string());
        // The new key reads: nothing more is set aside or reported.
        ASSERT_TRUE(cipher.fernet_key());
        EXPECT_EQ(folder_entries().size(), 2u);
        EXPECT_EQ(store_problems().size(), 1u);
    }
    clear_store_problems();
}

TEST_F(CryptoTest, KeyThatCannotBeSavedRefusesToEncrypt) {
    dir.write("not-a-folder", "x");
    // A regular file stands where the parent folder should be, so the key file cannot be created
    // whatever the user's rights are.
    CredentialCipher stuck(dir / "not-a-folder" / ".orbelo_key", fixed_machine_id);
    auto token = stuck.encrypt("secret");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, ErrorKind::io);
    EXPECT_FALSE(stuck.fernet_key());
    EXPECT_EQ(stuck.decrypt("gAAAAAsomething"), "");
}

TEST_F(CryptoTest, ConcurrentFirstUsesLeaveOneKeyFile) {
    constexpr int THREADS = 8;
    // Half the threads share one cipher, the other half use their own (as separate
    // processes would): every one must end with the same key.
    std::vector<std::unique_ptr<CredentialCipher>> own;
    for (int i = 0; i < THREADS / 2; ++i) own.push_back(std::make_unique<CredentialCipher>(key_file, fixed_machine_id));
    std::vector<std::string> keys(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            // Threads wait for each other here, so that their first key requests overlap instead
            // of running one after another.
            ++ready;
            while (ready.load() < THREADS) std::this_thread::yield();
            // Odd indexes share the fixture's cipher; even ones 0, 2, 4, 6 take own[0] to own[3].
            // Each thread writes only its own slot of keys, so no lock is needed.
            CredentialCipher& c = i % 2 ? cipher : *own[static_cast<std::size_t>(i / 2)];
            keys[static_cast<std::size_t>(i)] = c.fernet_key().value_or("");
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // A failed request is stored as an empty text, and eight failures would pass the equality
    // check above.
    EXPECT_FALSE(keys[0].empty());
    EXPECT_EQ(folder_entries(), std::vector<std::string>{".orbelo_key"});
    EXPECT_EQ(parse_json(test::read_text(key_file)).value()["key"], keys[0]);
}

TEST(CryptoBase64, StrictDecoding) {
    EXPECT_EQ(base64_decode("YWJj").value(), "abc");
    EXPECT_EQ(base64_decode("YQ==").value(), "a");
    EXPECT_EQ(base64_decode("YQ", true).value(), "a");  // url-safe may omit padding
    EXPECT_FALSE(base64_decode("YQ"));
    EXPECT_FALSE(base64_decode("Y=Q="));
    EXPECT_FALSE(base64_decode("YW Jj"));
    // The url-safe characters are refused when the standard alphabet is asked for.
    EXPECT_FALSE(base64_decode("-_-_", false));
    EXPECT_EQ(base64_encode("\xfb\xff", true), "-_8=");
}

TEST(CryptoMachineId, DecimalText) {
    // The value depends on the machine running the test, so only its shape can be checked.
    const std::string id = machine_identifier();
    ASSERT_FALSE(id.empty());
    for (char c : id) EXPECT_TRUE(c >= '0' && c <= '9') << id;
}

}  // namespace
}  // namespace orbelo
