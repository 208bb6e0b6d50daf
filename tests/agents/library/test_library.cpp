// The library cache against the fake hosted backend, the canonical checksum, the scan, and
// script signatures made by the openssl command.
#include "agents/library/library.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "core/backend/supabase.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
namespace fs = std::filesystem;

namespace {

// Runs a command with a 30-second limit and returns its result. With no input the child gets a
// null stdin, so it cannot wait on the test's own. If the process could not be run, a default
// ProcessResult comes back in place of an error.
ProcessResult run(std::vector<std::string> argv, const std::string& input = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = input.empty() ? StdinMode::null : StdinMode::pipe;
    auto r = run_process(std::move(o), input, std::chrono::seconds(30));
    return r ? *r : ProcessResult{};
}

// Lowercase hex, two digits per byte, as the signature functions take keys and signatures. For
// example, byte 0xE9 gives 14 and 9, hence "e9".
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a plain char may be negative from 0x80 upwards, and the shift
    // would then index before the digit table.
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Builds one library_templates row. The changelog is derived from the version, so version 2
// carries "v2", which the fetch test looks for later. Rows are for all platforms unless a test
// says otherwise.
Json row(const std::string& id, const std::string& type, int version, Json data, const std::string& platform = "all") {
    return Json{{"id", id},
                {"type", type},
                {"version", version},
                {"data", std::move(data)},
                {"changelog", "v" + std::to_string(version)},
                {"platform", platform}};
}

}  // namespace

TEST(LibraryChecksum, CanonicalJsonMatchesPythonsSortedAsciiDump) {
    const Json value = Json::parse(R"({"z": [1, 2.5, true, null], "a": {"é": "café ☕ 𝄞", "b": "\"q\"\n"}})");
    // Python serves as the reference. It receives the compact dump and prints it with sorted keys,
    // its default separators and ASCII escapes; end='' keeps a trailing newline out of the
    // comparison.
    auto py = run({"python3", "-c", "import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True), end='')"},
                  value.dump());
    ASSERT_EQ(py.exit_code, 0) << py.stderr_text;
    EXPECT_EQ(canonical_json(value), py.stdout_text);
}

// Takes rows from the backend through fetch, save and load to the merged library, then damages the
// file and expects the packaged library in its place.
TEST(LibraryCache, FetchSaveLoadAndRefuseAHandEditedFile) {
    test::FakeSupabase fake;
    fake.set_rows(
        "library_templates",
        Json::array({row("redacteur-pro", "agent", 3, {{"name", "Rédacteur pro"}, {"system_prompt", "Écris."}}),
                     row("groupe-vente", "group", 2, {{"name", "Ventes"}, {"orchestrator_mode", "router"}}),
                     row("notion", "mcp", 1, {{"name", "Notion"}}), row("script-x", "script", 1, {{"name", "Script"}}),
                     row("mac-only", "agent", 1, {{"name", "Mac"}}, "mac"), row("other", "theme", 1, {})}));
    fake.start();
    auto client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
    test::TempDir dir;
    LibraryCacheOptions o;
    o.path = dir / "library_cache.json";
    o.client = [client] { return client; };
    // Rows marked "all" and rows for this platform are wanted, so the mac row must be gone from
    // the fetched set already.
    o.platform = "windows";
    LibraryCache cache(o);

    // No file has been written yet, and a missing cache counts as stale.
    EXPECT_TRUE(cache.is_stale());
    auto fetched = cache.fetch_from_supabase("");
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->contains("mac-only"));
    // The time saved with the templates is what is_stale() goes by, so saving with the current
    // time makes the cache fresh.
    ASSERT_TRUE(cache.save(*fetched, now_iso_utc()));
    EXPECT_FALSE(cache.is_stale());

    // Rows are sorted by type: agents and groups go under library, mcp under mcp_library, scripts
    // under project_library, and the unknown type "theme" is dropped. Each item holds its data
    // fields next to the row's version and changelog.
    const Json data = get_library_data("", cache, dir.path());
    EXPECT_EQ(data["library"]["redacteur-pro"]["version"], 3);
    EXPECT_EQ(data["library"]["groupe-vente"]["orchestrator_mode"], "router");
    EXPECT_EQ(data["library"]["groupe-vente"]["changelog"], "v2");
    EXPECT_TRUE(data["mcp_library"].contains("notion"));
    EXPECT_TRUE(data["project_library"].contains("script-x"));
    EXPECT_FALSE(data["library"].contains("other"));
    EXPECT_FALSE(library_has_packs(data));

    // A hand edit of the templates fails the checksum: the packaged library is used.
    std::string text = test::read_text(o.path);
    const auto at = text.find("Rédacteur pro");
    ASSERT_NE(at, std::string::npos);
    // Replaces the three bytes of "Ré", as é takes two in UTF-8. The text keeps its length and
    // stays valid JSON, so it is the checksum and not the parser that must reject it.
    text.replace(at, 3, "XXX");
    // The temporary stream closes at the end of the statement, so the edit is on disk before
    // load() reads it.
    std::ofstream(o.path, std::ios::binary) << text;
    EXPECT_TRUE(cache.load().empty());
    test::TempDir defaults;
    defaults.write("agents_library.yaml", "library:\n  local: {name: Local}\npackages:\n  base: {agents: [local]}\n");
    // The defaults directory holds a library with packages, so finding "local" and a pack shows
    // that the data came from there and not from the damaged cache.
    const Json fallback = get_library_data("", cache, defaults.path());
    EXPECT_TRUE(fallback["library"].contains("local"));
    EXPECT_TRUE(library_has_packs(fallback));
    fake.stop();
}

// Saves with timestamps 23 and 25 hours old to place the age limit between them, then tries files
// that cannot be used at all.
TEST(LibraryCache, StalenessAndUnreadableFiles) {
    test::TempDir dir;
    LibraryCacheOptions o;
    o.path = dir / "library_cache.json";
    o.client = [] { return std::shared_ptr<const SupabaseClient>(); };
    LibraryCache cache(o);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(cache.save(Json{{"a", row("a", "agent", 1, {})}}, iso_utc(now - std::chrono::hours(23))));
    EXPECT_FALSE(cache.is_stale());
    ASSERT_TRUE(cache.save(Json{{"a", row("a", "agent", 1, {})}}, iso_utc(now - std::chrono::hours(25))));
    EXPECT_TRUE(cache.is_stale());
    EXPECT_FALSE(cache.load().empty());  // stale is still usable
    // These go from broken syntax to valid JSON of the wrong shape, and to an object whose
    // synced_at is not a time. Each must read as stale and empty without throwing, so that a
    // refresh can replace it.
    for (const char* bad : {"{not json", "[1,2]", "{\"synced_at\": \"hier\", \"templates\": {}}", ""}) {
        std::ofstream(o.path, std::ios::binary) << bad;
        EXPECT_TRUE(cache.is_stale()) << bad;
        EXPECT_TRUE(cache.load().empty()) << bad;
    }
    // No backend: a refresh fetches nothing and leaves the file as it was.
    EXPECT_FALSE(cache.fetch_from_supabase("u1"));
}

// An empty result must not be saved, or it would pass for a fresh and empty library.
TEST(LibraryCache, EmptyTableLeavesTheCacheAndAFreshOneIsNotRefreshed) {
    test::FakeSupabase fake;
    fake.set_rows("library_templates", Json::array());
    fake.set_rows("client_assignments", Json::array());
    fake.start();
    auto client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
    test::TempDir dir;
    LibraryCacheOptions o;
    o.path = dir / "library_cache.json";
    o.client = [client] { return client; };
    LibraryCache cache(o);
    EXPECT_FALSE(cache.fetch_from_supabase("u1"));
    // True means that a refresh was started, not that it brought anything: the table is empty and
    // the file is still absent afterwards.
    EXPECT_TRUE(cache.refresh_if_stale("u1"));
    // The refresh runs in the background, so the file may be looked at only after this wait.
    cache.wait_for_refresh();
    EXPECT_FALSE(fs::exists(o.path));

    fake.set_rows("library_templates", Json::array({row("a", "agent", 1, {{"name", "A"}})}));
    // With no file the cache is still stale, so this second refresh starts as well; now that the
    // table has a row, it writes the file.
    EXPECT_TRUE(cache.refresh_if_stale("u1"));
    cache.wait_for_refresh();
    EXPECT_FALSE(cache.load().empty());
    EXPECT_FALSE(cache.refresh_if_stale("u1"));  // fresh now
    fake.stop();
}

// Refreshes while one is under way: its fetch is held until the case has done what it does
// meanwhile (more refreshes from several threads, the cache's owner ending it, a backend that
// fails), then let go. One fetch runs; the owner's end waits for it, so no thread is left on a
// cache that is gone; the file is whole or absent, never half written.
TEST(LibraryCache, RefreshesThatOverlapAndAnEndDuringOne) {
    test::FakeSupabase fake;
    fake.set_rows("library_templates", Json::array({row("a", "agent", 1, {{"name", "A"}})}));
    fake.set_rows("client_assignments", Json::array());
    fake.start();
    auto client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
    enum class During { more_refreshes, owner_ends, backend_fails };
    struct Case {
        const char* name;
        During during;
        bool cache_written;
    } cases[] = {
        {"eight more refreshes from eight threads", During::more_refreshes, true},
        {"the cache's owner ends it", During::owner_ends, true},
        {"the backend fails", During::backend_fails, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The refresh sets held when it reaches the client callback, then blocks on released.
        // Between the two events the test knows that a refresh is under way.
        Event held, released;
        std::atomic<int> fetches{0};
        LibraryCacheOptions o;
        o.path = dir / "library_cache.json";
        // Serves as the hook into the fetch. It captures this pass's locals by reference, so the
        // refresh must be over before the pass ends; both branches after released.set() see to
        // that.
        o.client = [&]() -> std::shared_ptr<const SupabaseClient> {
            ++fetches;
            held.set();
            released.wait();
            // A null client stands for the failing backend. It is returned after the wait, so the
            // failure also happens during an overlap.
            if (c.during == During::backend_fails) return nullptr;
            return client;
        };
        // Held by pointer so that the owner's end can be acted out with reset() while the refresh
        // is still blocked.
        auto cache = std::make_unique<LibraryCache>(o);
        ASSERT_TRUE(cache->refresh_if_stale("u1"));
        // The time limit makes a refresh that never reaches its fetch fail the test here instead
        // of hanging it.
        ASSERT_TRUE(held.wait_for(std::chrono::seconds(20)));
        std::thread ender;
        if (c.during == During::more_refreshes) {
            std::atomic<int> started{0};
            std::vector<std::thread> others;
            // All eight calls are made and joined before the first fetch is released, so each
            // finds a refresh under way and must return false, leaving started at 0.
            for (int i = 0; i < 8; ++i) others.emplace_back([&] { started += cache->refresh_if_stale("u1") ? 1 : 0; });
            for (auto& t : others) t.join();
            EXPECT_EQ(started, 0);
        } else if (c.during == During::owner_ends) {
            // Needs its own thread: reset() waits for the refresh, and the refresh waits for
            // released, which this thread sets further down. Done in place, the two would wait for
            // each other.
            ender = std::thread([&] { cache.reset(); });
        }
        released.set();
        if (ender.joinable()) {
            ender.join();  // returns once the refresh is over
        } else {
            // Reached only when the cache still exists; in the owner_ends case the pointer is null
            // by now and the join has done the waiting.
            cache->wait_for_refresh();
        }
        EXPECT_EQ(fetches, 1);
        // A new cache on the same path sees just what is on disk, and it works in the case where
        // the first cache has been destroyed.
        LibraryCache reader(o);
        EXPECT_EQ(reader.load().empty(), !c.cache_written);
        if (c.cache_written) {
            EXPECT_TRUE(reader.load()["templates"].contains("a"));
            EXPECT_FALSE(reader.is_stale());
        } else {
            EXPECT_FALSE(fs::exists(o.path));
            EXPECT_TRUE(reader.is_stale());  // the next refresh tries again
        }
    }
    fake.stop();
}

namespace {

// An agent as installed from the library and not edited since: its stored hash matches its prompt.
// A test that then changes system_prompt alone gets an agent the user has modified.
Agent library_agent(const std::string& id, const std::string& prompt, int version) {
    Agent a;
    a.id = id;
    a.name = id;
    a.source = "library";
    a.library_id = id;
    a.library_version = version;
    a.system_prompt = prompt;
    a.library_prompt_hash = compute_prompt_hash(prompt);
    return a;
}

}  // namespace

TEST(LibraryScan, NewItemsAdditionsConflictsAndWeakDuplicates) {
    // Sets up one reason for each outcome. Neither "ghost" nor "removed" has a library entry, and
    // the latter is also passed to the scan as removed by the user, so neither may be proposed.
    const Json data = Json::parse(R"({
      "library": {
        "a": {"name": "Alpha", "version": 1, "system_prompt": "A"},
        "b": {"name": "Bêta", "version": 1, "description": "B"},
        "c": {"name": "Gamma", "version": 1},
        "edited": {"name": "Edited", "version": 4, "system_prompt": "Nouveau", "changelog": "Mieux",
                   "requires_voice": false}
      },
      "packages": {
        "base": {"version": 2, "agents": ["a", "b", "ghost", "removed"]},
        "starter": {"version": 3, "agents": ["c"],
                    "groups": [{"id": "g", "name": "Groupe", "scope": ["a", "b", "c"]},
                               {"id": "g2", "name": "Deux", "scope": ["a"]}]}
      }
    })");
    std::vector<Agent> agents;
    agents.push_back(library_agent("a", "A", 1));
    Agent beta;  // user agent bearing b's name: not proposed
    beta.id = "mine";
    // Differs from the library's "Bêta" in case and outer spaces, so names have to be normalised
    // before they are compared.
    beta.name = " bêta ";
    agents.push_back(beta);
    // The library scope of g is a, b and c. The user has a and took out c, which leaves b as the
    // one missing child.
    Agent group = library_agent("g", "", 3);
    group.is_orchestrator = true;
    group.orchestrator_scope = {"a"};
    group.removed_children = {"c"};
    agents.push_back(group);
    // Installed at version 1 with the prompt "Ancien" and then edited, while the library is at
    // version 4. A newer version together with a local edit is what makes a conflict; agent a, at
    // its library version and unedited, makes none.
    Agent edited = library_agent("edited", "Ancien", 1);
    edited.system_prompt = "Ma version";
    agents.push_back(edited);
    // Both names normalise to "ventes" although the ids differ, which gives the single weak
    // duplicate expected below.
    Agent g1, g2;
    g1.id = "u1", g1.name = "Ventes", g1.is_orchestrator = true, g1.hotkey = "ctrl+shift+v";
    g2.id = "u2", g2.name = " ventes", g2.is_orchestrator = true;
    agents.push_back(g1);
    agents.push_back(g2);

    auto r = scan_library_diff(agents, data, {"removed"});
    const Json j = r.to_json();
    EXPECT_EQ(j["library_versions"], Json::parse(R"({"base": 2, "starter": 3})"));
    std::vector<std::string> new_ids;
    for (const auto& n : r.new_items) new_ids.push_back(n.library_id + ":" + n.kind);
    // From the packs, a and g are installed and b is covered by name, so c and g2 remain, in pack
    // order.
    EXPECT_EQ(new_ids, (std::vector<std::string>{"c:agent", "g2:group"}));
    ASSERT_EQ(r.group_additions.size(), 1u);  // b is missing from g; c was removed by the user
    EXPECT_EQ(r.group_additions[0].missing_children[0]["library_id"], "b");
    ASSERT_EQ(r.update_conflicts.size(), 1u);
    EXPECT_EQ(r.update_conflicts[0].agent_id, "edited");
    EXPECT_EQ(r.update_conflicts[0].changelog, "Mieux");
    // Joins each differing field with the library's value. A boolean is shown as text, so the JSON
    // false of requires_voice reads "False".
    std::vector<std::string> labels;
    for (const auto& f : r.update_conflicts[0].diff_fields) labels.push_back(f.field + "=" + f.library);
    EXPECT_EQ(labels, (std::vector<std::string>{"Prompt=Nouveau", "Nécessite voix=False"}));
    ASSERT_EQ(r.weak_duplicates.size(), 1u);
    EXPECT_EQ(r.weak_duplicates[0].name_normalized, "ventes");
    EXPECT_FALSE(r.is_empty());

    // The hosted form holds no packs: only conflicts and weak duplicates.
    Json hosted = data;
    // New items and group additions are worked out from the packs, so both lists must be empty
    // without them; the conflict compares agents with library entries and stays.
    hosted.erase("packages");
    auto h = scan_library_diff(agents, hosted, {});
    EXPECT_TRUE(h.new_items.empty());
    EXPECT_TRUE(h.group_additions.empty());
    EXPECT_EQ(h.update_conflicts.size(), 1u);
}

TEST(LibraryReview, SaveLoadAndCorruptFiles) {
    test::TempDir dir;
    LibraryScanResult r;
    r.new_items.push_back({"a", "agent", "Élan", "", "base", 1});
    // The test does not create "sub", so saving has to make the parent directory.
    save_review_state(r, dir / "sub" / "library_review.json");
    const Json back = load_review_state(dir / "sub" / "library_review.json");
    EXPECT_EQ(back["new_items"][0]["name"], "Élan");
    // Looks at the raw file: the accent is kept as UTF-8 and not written as an escape.
    EXPECT_NE(test::read_text(dir / "sub" / "library_review.json").find("Élan"), std::string::npos);
    EXPECT_TRUE(load_review_state(dir / "missing.json").empty());
    // An unfinished object, an array where an object is wanted, and bytes that are not valid
    // UTF-8. Each must load as empty instead of throwing.
    for (const char* bad : {"{", "[]", "\xff\xfe"}) {
        dir.write("bad.json", bad);
        EXPECT_TRUE(load_review_state(dir / "bad.json").empty()) << bad;
    }
}

// Signs with openssl and verifies with the program, so the two sides share no code and agree only
// if both follow Ed25519.
TEST(ScriptSignature, Ed25519FromTheOpensslCommand) {
    test::TempDir dir;
    const fs::path key = dir / "key.pem", pub = dir / "pub.der", script = dir / "script.py", sig = dir / "script.sig";
    const std::string body = "print('Bonjour')\n# é\n";
    // Binary mode keeps the bytes on disk equal to body; a translated newline would make openssl
    // sign something other than what is verified.
    std::ofstream(script, std::ios::binary) << body;
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).exit_code, 0);
    ASSERT_EQ(
        run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", pub.string()}).exit_code, 0);
    // With -rawin openssl takes the file as the message itself and not as a ready-made digest.
    ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", script.string(), "-out",
                   sig.string()})
                  .exit_code,
              0);
    const std::string der = test::read_text(pub);
    ASSERT_GE(der.size(), 32u);
    // The DER form of an Ed25519 public key is a fixed header followed by the 32 key bytes, so the
    // tail is the raw key.
    const std::string pub_hex = hex(der.substr(der.size() - 32));
    const std::string sig_hex = hex(test::read_text(sig));
    // An Ed25519 signature has 64 bytes, hence 128 hex digits.
    ASSERT_EQ(sig_hex.size(), 128u);

    std::string flipped = body;
    // Changes the lowest bit of the first byte, turning 'p' into 'q': the smallest change that
    // must break the signature.
    flipped[0] ^= 1;
    std::string bad_sig = sig_hex;
    // Swaps in a different digit that is still hex, so the case tests the signature check and not
    // the hex parsing.
    bad_sig[0] = bad_sig[0] == '0' ? '1' : '0';
    // Version 2 maps to a key of the right length that did not sign the script, so a genuine
    // signature must fail when the wrong version is named.
    const ScriptKeys keys = {{1, pub_hex}, {2, std::string(64, 'a')}};
    struct Case {
        const char* what;
        std::string script, sig;
        int version;
        ScriptKeys keys;
        bool ok;
    };
    // Only the first case may pass. The later ones cover malformed input: 64 digits are half a
    // signature, "z" has the right length but is not hex, and "abcd" is a two-byte key. They must
    // return false, not throw.
    const std::vector<Case> cases = {
        {"signed script", body, sig_hex, 1, keys, true},
        {"flipped byte", flipped, sig_hex, 1, keys, false},
        {"flipped signature", body, bad_sig, 1, keys, false},
        {"other key", body, sig_hex, 2, keys, false},
        {"unknown version", body, sig_hex, 3, keys, false},
        {"no key configured", body, sig_hex, 1, {}, false},
        {"short signature", body, sig_hex.substr(0, 64), 1, keys, false},
        {"not hex", body, std::string(128, 'z'), 1, keys, false},
        {"malformed key", body, sig_hex, 1, {{1, "abcd"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_script_signature(c.script, c.sig, c.version, c.keys), c.ok) << c.what;
}

// Published scripts are signed so that the openssl command, and this program's installs, check
// them; a key that no trusted public key matches publishes nothing.
TEST(ScriptSignature, PublishedSignaturesVerifyAsInstallsDo) {
    test::TempDir dir;
    const fs::path key = dir / "key.pem", der = dir / "key.der", pub = dir / "pub.pem", script = dir / "script.py",
                   sig = dir / "script.sig";
    const std::string body = "def run(inputs):\n    return {'é': 1}\n";
    std::ofstream(script, std::ios::binary) << body;
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).exit_code, 0);
    ASSERT_EQ(run({"openssl", "pkey", "-in", key.string(), "-outform", "DER", "-out", der.string()}).exit_code, 0);
    ASSERT_EQ(run({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", pub.string()}).exit_code, 0);
    const std::string pkcs8 = test::read_text(der);
    // In the PKCS#8 form that openssl writes here, the 32-byte private seed comes last.
    // sign_script takes it as hex.
    const std::string seed = hex(pkcs8.substr(pkcs8.size() - 32));

    auto signature = sign_script(body, seed);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->size(), 128u);
    std::string raw;
    // Turns each pair of digits back into one byte, since openssl reads the signature as 64 raw
    // bytes and not as text.
    for (std::size_t i = 0; i < signature->size(); i += 2)
        raw.push_back(static_cast<char>(std::stoi(signature->substr(i, 2), nullptr, 16)));
    std::ofstream(sig, std::ios::binary) << raw;
    EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub.string(), "-rawin", "-in", script.string(),
                   "-sigfile", sig.string()})
                  .exit_code,
              0);

    // Without -out the DER bytes arrive on stdout, so they are taken from the captured output.
    const std::string der_pub = run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER"}).stdout_text;
    // The key is trusted under version 3 alone; the same seed offered as version 1 must therefore
    // be refused below.
    const ScriptKeys trusted = {{3, hex(der_pub.substr(der_pub.size() - 32))}};
    struct Case {
        const char* what;
        std::optional<ScriptSigningKey> key;
        std::string error;  // empty: signed
    };
    // The errors separate a missing key, a version of 0, a malformed seed and a key that is well
    // formed but not trusted. For the last kind the message names the version that was tried.
    for (const auto& c :
         std::vector<Case>{{"trusted", ScriptSigningKey{seed, 3}, ""},
                           {"no key", std::nullopt, "Clé de signature des scripts non configurée"},
                           {"bad version", ScriptSigningKey{seed, 0}, "Version de la clé de signature invalide"},
                           {"malformed", ScriptSigningKey{"abcd", 3}, "Clé de signature des scripts invalide"},
                           {"other version", ScriptSigningKey{seed, 1},
                            "Signature non reconnue par les clés de confiance (version 1)"},
                           {"other key", ScriptSigningKey{std::string(64, '1'), 3},
                            "Signature non reconnue par les clés de confiance (version 3)"}}) {
        // Signing alone would succeed for the last two cases, so the refusal has to come from
        // checking the result against the trusted keys before it is handed out.
        auto signed_ = sign_script_for_library(body, c.key, trusted);
        if (c.error.empty()) {
            ASSERT_TRUE(signed_) << c.what;
            EXPECT_TRUE(verify_script_signature(body, *signed_, 3, trusted));
        } else {
            ASSERT_FALSE(signed_) << c.what;
            EXPECT_EQ(signed_.error().message, c.error) << c.what;
        }
    }
}

namespace {

// The packaged files are kept parsed between reads: a rewritten file is read again.
TEST(PackagedLibrary, RewrittenFileIsReadAgain) {
    orbelo::test::TempDir dir;
    const fs::path file = dir.path() / "agents_library.yaml";
    std::ofstream(file) << "library:\n  a: {name: A}\n";
    EXPECT_EQ(load_packaged_library(dir.path())["library"]["a"]["name"], "A");
    // An unchanged file must give the same content on a second read, whether or not it is parsed
    // again.
    EXPECT_EQ(load_packaged_library(dir.path())["library"]["a"]["name"], "A");
    std::ofstream(file) << "library:\n  a: {name: Autre}\n";
    EXPECT_EQ(load_packaged_library(dir.path())["library"]["a"]["name"], "Autre");
    std::ofstream(file) << "library:\n  a: {name: Elle}\n";  // same size, same second
    EXPECT_EQ(load_packaged_library(dir.path())["library"]["a"]["name"], "Elle");
    fs::remove(file);
    // Once the file is gone the kept copy must not be served in its place; the result is empty.
    EXPECT_TRUE(load_packaged_library(dir.path()).empty());
}

}  // namespace
