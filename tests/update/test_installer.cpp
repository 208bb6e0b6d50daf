// Download and install against a local server, with fake hdiutil, codesign and powershell
// on PATH for the macOS and Windows steps.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <thread>

#include "base/files.hpp"
#include "support/env_guard.hpp"
#include "support/serve_http.hpp"
#include "support/temp_dir.hpp"
#include "update/installer.hpp"

namespace orbelo::update {
namespace {

namespace fs = std::filesystem;

// Turns the digest into 64 hex digits, high nibble first, so the byte 0xBA becomes "BA" or "ba".
// The upper flag lets a test hand the installer the same digest in the other letter case.
std::string sha256_hex(const std::string& data, bool upper = false) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The number in the path is the body size: /pkg/1000000 answers with a million 'x' bytes.
        // A test thus chooses the package size by its address and can work out the matching digest
        // itself. A path such as /missing matches no route and gets the library's 404.
        server.Get(R"(/pkg/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t n = std::stoul(req.matches[1].str());
            res.set_content(std::string(n, 'x'), "application/octet-stream");
        });
        // The port must be bound before the background thread serves, and url() needs it to build
        // addresses.
        port = server.bind_to_any_port("127.0.0.1");
        thread = orbelo::test::serve_in_background(server);

        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "Applications");
        // The fake tools come first so that they win over real ones of the same name. The rest of
        // the old PATH stays because the fake scripts themselves call mkdir, cat and dirname.
        env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    }
    // stop() has to come first: the thread ends when the server stops listening, so joining before
    // that would wait for good.
    void TearDown() override {
        server.stop();
        thread.join();
    }
    // Writing the same name again replaces the tool in the middle of a test, which is how the
    // macOS test changes its codesign. The owner permissions include the execute bit, without
    // which the script could not be started by name.
    void fake(const std::string& name, const std::string& script) {
        auto path = dir.write("bin/" + name, "#!/bin/sh\n" + script);
        fs::permissions(path, fs::perms::owner_all);
    }
    InstallerOptions options(Platform platform) {
        InstallerOptions o;
        o.platform = platform;
        o.mac_team_id = "TEAM123456";
        o.windows_signer = "Orbelo";
        o.mac_destination = dir / "Applications" / "Orbelo.app";
        o.temp_root = dir / "tmp";
        fs::create_directories(o.temp_root);
        // A fixed answer of 2^40 bytes keeps the disk space check independent of the machine
        // running the tests. A test that wants a full disk replaces this hook.
        o.free_bytes = [](const fs::path&) { return std::optional<std::uintmax_t>(1ull << 40); };
        return o;
    }
    std::string url(std::size_t n) { return "http://127.0.0.1:" + std::to_string(port) + "/pkg/" + std::to_string(n); }

    orbelo::test::TempDir dir;
    orbelo::test::EnvGuard env;
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

TEST_F(InstallerTest, SizeFloorAndDigestDecideBeforeAnyInstall) {
    const std::string body(1'000'000, 'x');
    auto linux = options(Platform::linux);
    // One byte under the floor, with the correct digest for those bytes, so nothing but the size
    // can refuse it. The next call has exactly 1,000,000 bytes and gets as far as the digest,
    // which shows the floor itself is accepted.
    auto small = download_and_install_update(url(999'999), {}, sha256_hex(std::string(999'999, 'x')), linux);
    EXPECT_EQ(small, (Outcome{false, "Fichier telecharge trop petit (999999 bytes) — telechargement corrompu"}));
    auto wrong = download_and_install_update(url(1'000'000), {}, std::string(64, 'a'), linux);
    EXPECT_EQ(wrong, (Outcome{false, "Hash SHA-256 invalide — fichier corrompu ou altere. Reessayez."}));
    // An upper-case digest of the right bytes passes; Linux then installs nothing itself.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto right = download_and_install_update(
        url(1'000'000), [&](std::uint64_t r, std::uint64_t t) { seen.emplace_back(r, t); }, sha256_hex(body, true),
        linux);
    // The result is still false, but the message is about automatic installation and no longer
    // about the hash, so the upper-case digest was accepted.
    EXPECT_FALSE(right.first);
    EXPECT_NE(right.second.find("Installation automatique non disponible"), std::string::npos) << right.second;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{1'000'000, 1'000'000}));
    // Linux has no signature step to fall back on, so a missing digest is a refusal here. The
    // macOS test passes no digest either and succeeds through codesign.
    auto no_digest = download_and_install_update(url(1'000'000), {}, std::nullopt, linux);
    EXPECT_EQ(no_digest.second, "Pas d'empreinte SHA-256 pour ce paquet — installation refusée");
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "temporary folders removed";
    auto refused = download_and_install_update("http://127.0.0.1:" + std::to_string(port) + "/missing", {},
                                               std::string(64, 'a'), linux);
    // rfind with position 0 is a "starts with" test; what follows the prefix is left open.
    EXPECT_EQ(refused.second.rfind("Erreur reseau: ", 0), 0u) << refused.second;
    EXPECT_TRUE(
        verify_sha256(dir.write("f", "abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

TEST_F(InstallerTest, MacDiskImageReplacesTheBundleCopyFirst) {
    // hdiutil attach <dmg> ... -mountpoint <dir>: the mounted volume holds a bundle of another name.
    fake(
        "hdiutil",
        R"(if [ "$1" = attach ]; then eval "mp=\${$#}"; mkdir -p "$mp/Orbelo Beta.app/Contents"; echo new > "$mp/Orbelo Beta.app/Contents/v"; fi; exit 0)");
    // Succeeds when the expected team id appears anywhere in the arguments, so the verdict depends
    // on the id the installer passes on. Any other id gives exit code 3 and the requirement
    // message.
    fake("codesign", R"(case "$*" in *TEAM123456*) exit 0;; esac; echo "test-requirement failed" >&2; exit 3)");
    dir.write("Applications/Orbelo.app/Contents/v", "old\n");
    auto o = options(Platform::mac);
    auto result = download_and_install_update(url(1'000'000), {}, std::nullopt, o);
    EXPECT_EQ(result, (Outcome{true, QUIT_FOR_UPDATE}));
    // The mounted volume held "Orbelo Beta.app", yet its content ends up under the configured
    // destination name. The backup and the staged copy must both be gone afterwards.
    EXPECT_EQ(orbelo::test::read_text(dir / "Applications/Orbelo.app/Contents/v"), "new\n");
    EXPECT_FALSE(fs::exists(dir / "Applications/Orbelo.app.bak"));
    EXPECT_FALSE(fs::exists(dir / "Applications/Orbelo_new.app"));

    o.mac_team_id = "OTHERTEAM1";
    auto other = download_and_install_update(url(1'000'000), {}, std::nullopt, o);
    EXPECT_EQ(other.second, "Signature macOS d'un autre éditeur (Team ID ≠ OTHERTEAM1) — installation refusée");
    // A different exit code and text now lead to the "invalid signature" message, which quotes
    // what the tool wrote to stderr, rather than the "other publisher" one.
    fake("codesign", "echo 'code object is not signed at all' >&2; exit 1");
    auto unsigned_ = download_and_install_update(url(1'000'000), {}, std::nullopt, o);
    EXPECT_EQ(unsigned_.second, "Signature macOS invalide — installation refusée (code object is not signed at all)");
    // Both refusals left the bundle from the first install in place.
    EXPECT_EQ(orbelo::test::read_text(dir / "Applications/Orbelo.app/Contents/v"), "new\n");
}

TEST_F(InstallerTest, FinalRenameFailureRestoresTheOldBundle) {
    dir.write("Applications/Orbelo.app/Contents/v", "old\n");
    dir.write("new/Orbelo.app/Contents/v", "new\n");
    auto o = options(Platform::mac);
    // Whatever rename goes through this hook is denied. The replacement must then report the final
    // step, put the old bundle back and leave neither the staged copy nor the backup behind.
    o.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
    auto r = safe_replace_app(dir / "new/Orbelo.app", o.mac_destination, o);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.rfind("Erreur installation finale: ", 0), 0u) << r.second;
    EXPECT_EQ(orbelo::test::read_text(dir / "Applications/Orbelo.app/Contents/v"), "old\n");
    EXPECT_FALSE(fs::exists(dir / "Applications/Orbelo_new.app"));
    EXPECT_FALSE(fs::exists(dir / "Applications/Orbelo.app.bak"));

    // 380 x 1048576 bytes is reported as 380 MB, under the 400 MB required. The rename hook still
    // fails, so getting the space message shows that the space check decides before that rename.
    o.free_bytes = [](const fs::path&) { return std::optional<std::uintmax_t>(380ull * 1048576); };
    EXPECT_EQ(safe_replace_app(dir / "new/Orbelo.app", o.mac_destination, o).second,
              "Espace disque insuffisant: 380 MB libre, 400 MB requis");
}

TEST_F(InstallerTest, WindowsSignatureThroughPowershell) {
    // The fake keeps the script it was given and exits with the code the test asks for.
    // (Children get an environment built for them: the exit code comes from a file.)
    fake("powershell", R"sh(d="$(dirname "$0")/.."; printf '%s' "$4" > "$d/script.txt"; exit "$(cat "$d/ps_exit")")sh");
    // The fake saves its fourth argument as the script, so the installer has to pass the command
    // text in that position. Its exit code stands for the verdict: 2 is another publisher, 1 an
    // invalid signature and 0 accepted.
    auto o = options(Platform::windows);
    // The apostrophe in the folder name would end a single-quoted PowerShell string early. The
    // literal must double it, giving "it''s here".
    fs::path exe = dir.write("it's here/setup.exe", "MZ");
    dir.write("ps_exit", "2");
    EXPECT_EQ(verify_os_signature(exe, o).second,
              "Signature Authenticode d'un autre éditeur (certificat ≠ Orbelo) — installation refusée");
    std::string script = orbelo::test::read_text(dir / "script.txt");
    EXPECT_NE(script.find("-LiteralPath " + powershell_literal(exe.string())), std::string::npos) << script;
    EXPECT_NE(script.find("it''s here"), std::string::npos);
    dir.write("ps_exit", "1");
    EXPECT_EQ(verify_os_signature(exe, o).second, "Signature Authenticode Windows invalide — installation refusée");
    dir.write("ps_exit", "0");
    EXPECT_TRUE(verify_os_signature(exe, o).first);
    EXPECT_EQ(powershell_literal("a'b"), "'a''b'");
}

}  // namespace
}  // namespace orbelo::update
