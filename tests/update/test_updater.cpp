// The release manifest against a local release host, the memory and persistent caches and
// the weekly scheduler on a controlled clock.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/files.hpp"
#include "support/serve_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update/updater.hpp"

namespace orbelo::update {
namespace {

// A release host whose answer can be changed while it runs. The handler runs on the server's
// thread and answer() on the test's, so status and body are read and written together under one
// mutex; a request never sees the status of one answer with the body of another.
class ReleaseHost {
public:
    ReleaseHost() {
        server_.Get("/release-info.json", [this](const httplib::Request&, httplib::Response& res) {
            // Counted when the request arrives, before the reply is built. A test that sees the
            // count rise knows the updater asked, not that it has dealt with the answer.
            ++hits;
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = orbelo::test::serve_in_background(server_);
    }
    // Joining here, before the members are destroyed, ensures that no handler still uses the mutex
    // or the body.
    ~ReleaseHost() {
        server_.stop();
        thread_.join();
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> hits{0};

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
};

class UpdaterTest : public ::testing::Test {
protected:
    // Updaters made in one test share the same folder, and so the same cache file, but each has
    // its own memory. The callbacks capture the fixture, so an updater must not outlive the test
    // that made it.
    std::unique_ptr<Updater> make(Platform platform, const std::string& version = "1.2.0",
                                  std::string channel = "stable") {
        dir.write("VERSION", version + "\n");
        UpdaterOptions o;
        o.cache_file = dir / "data" / UPDATE_CACHE_FILE;
        o.root = dir.path();
        o.version_files = {dir / "VERSION"};
        o.base_url = host.url();
        o.channel = [channel] { return channel; };
        o.platform = platform;
        // Time moves when a test changes the clock, not by itself. Counting the reads lets a test
        // prove that the scheduler did look at the time and decided to do nothing.
        o.now = [this] {
            ++clock_reads;
            return clock.load();
        };
        // May be called on the scheduler's thread while the test reads the list, hence the lock
        // here and the copy returned by toasts_seen().
        o.toast = [this](const std::string& title, const std::string& message) {
            std::lock_guard lock(mutex);
            toasts.push_back(title + " | " + message);
        };
        // One millisecond makes the scheduler poll the controlled clock almost continuously.
        // Whether a check is due still depends on that clock alone.
        o.first_delay = std::chrono::milliseconds(1);
        o.wakeup = std::chrono::milliseconds(1);
        return std::make_unique<Updater>(o);
    }
    std::vector<std::string> toasts_seen() {
        std::lock_guard lock(mutex);
        return toasts;
    }

    orbelo::test::TempDir dir;
    ReleaseHost host;
    std::atomic<double> clock{1'000'000.0};
    std::atomic<int> clock_reads{0};  // how often the updater looked at the time
    std::mutex mutex;
    std::vector<std::string> toasts;
};

// The stable version carries both a "v" and a "-mac" suffix. The setup_url is empty, so Windows
// has to fall through to windows_url and its zip digest.
constexpr const char* MANIFEST = R"({
  "stable": {"version": "v1.3.0-mac", "changelog": ["Correctifs"],
             "dmg_url": "https://r.example/o.dmg", "dmg_sha256": "AB12",
             "setup_url": "", "windows_url": "https://r.example/o.zip", "zip_sha256": "CD34",
             "linux_url": "https://r.example/o.tar.gz", "linux_sha256": "EF56"},
  "beta": {}
})";

TEST_F(UpdaterTest, ManifestPicksThisSystemsPackage) {
    host.answer(200, MANIFEST);
    struct Case {
        Platform platform;
        const char* url;
        const char* sha;
    };
    const Case cases[] = {{Platform::mac, "https://r.example/o.dmg", "AB12"},
                          {Platform::windows, "https://r.example/o.zip", "CD34"},
                          {Platform::linux, "https://r.example/o.tar.gz", "EF56"}};
    for (const auto& c : cases) {
        // A new updater for each system, so that no answer held in memory for one platform is
        // given to the next.
        Json info = make(c.platform)->get_update_info();
        EXPECT_EQ(info["update_available"], true);
        // The leading "v" is dropped from what is shown but the suffix stays. The comparison with
        // the installed 1.2.0 still finds an update.
        EXPECT_EQ(info["latest_version"], "1.3.0-mac");
        EXPECT_EQ(info["download_url"], c.url);
        EXPECT_EQ(info["expected_sha256"], c.sha);
        EXPECT_EQ(info["mode"], "packaged");
    }
    // The beta channel's entry is empty.
    Json beta = make(Platform::linux, "1.2.0", "beta")->get_update_info();
    EXPECT_EQ(beta["error"], "Aucune release beta disponible");
    // With no package to offer, the address falls back to the release host's base address, so the
    // field is still usable as a link.
    EXPECT_EQ(beta["download_url"], host.url());
    EXPECT_EQ(beta["update_available"], false);
}

TEST_F(UpdaterTest, LinuxWithoutItsOwnPackageSaysSo) {
    host.answer(
        200,
        R"({"stable": {"version": "2.0.0", "dmg_url": "https://r.example/o.dmg", "setup_url": "https://r.example/o.exe"}})");
    Json info = make(Platform::linux)->get_update_info();
    // The two flags are separate: 2.0.0 is newer than 1.2.0, so an update exists, yet nothing in
    // the manifest can be installed on Linux.
    EXPECT_EQ(info["update_available"], true);
    EXPECT_EQ(info["package_available"], false);
    EXPECT_EQ(info["error"], NO_PACKAGE_MESSAGE);
    EXPECT_EQ(info["download_url"], host.url()) << "never another system's installer";
}

TEST_F(UpdaterTest, ManifestFailuresAreCarriedInTheResult) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    };
    // The last two cases differ on purpose. "{not json" cannot be parsed and is an invalid answer,
    // while a bare string is valid JSON that holds no stable entry, so it reads as no release.
    const Case cases[] = {{404, "", "Aucune release disponible"},
                          {503, "", "Erreur HTTP 503"},
                          {200, "{not json", "Réponse invalide"},
                          {200, "\"texte\"", "Aucune release stable disponible"}};
    // One updater goes through the whole table. Each case must report its own error, so an earlier
    // failure must not be served again from memory.
    auto up = make(Platform::linux);
    for (const auto& c : cases) {
        host.answer(c.status, c.body);
        Json r = up->check_releases(false);
        EXPECT_EQ(r["error"], c.error) << c.status << " " << c.body;
        EXPECT_EQ(r["latest_version"], nullptr);
    }
    UpdaterOptions o;
    // Nothing is expected to listen on port 1, so the connection itself fails. The test fixes the
    // prefix and leaves out the client's own error text.
    o.base_url = "http://127.0.0.1:1";
    o.cache_file = dir / "c.json";
    Json down = Updater(o).check_releases(false);
    EXPECT_EQ(down["error"].get<std::string>().rfind("Erreur réseau: ", 0), 0u);
}

TEST_F(UpdaterTest, CachesSummaryBannerAndManualCheck) {
    host.answer(200, MANIFEST);
    auto up = make(Platform::mac);
    // Before any check the summary is a plain "no update" with a null version, not an error.
    EXPECT_EQ(up->get_update_status_summary(), (Json{{"update_available", false}, {"update_version", nullptr}}));
    up->get_update_info();
    EXPECT_EQ(up->get_update_status_summary()["update_version"], "1.3.0-mac");
    // The clock stands still otherwise, so the entry is now exactly 86400 seconds old; the limit
    // itself already counts as stale.
    clock = clock.load() + 86400;
    EXPECT_FALSE(up->get_cached_update_info()) << "stale after a day";

    // get_update_info() filled the memory cache and left the persistent status empty. It is
    // scheduled_check() that records what the banner reads.
    EXPECT_FALSE(up->get_persistent_update_status());
    up->scheduled_check();
    auto banner = up->get_persistent_update_status();
    ASSERT_TRUE(banner);
    EXPECT_EQ((*banner)["latest_version"], "1.3.0-mac");
    EXPECT_EQ((*banner)["changelog"], (Json{"Correctifs"}));
    // A forced check with an update keeps the scheduled changelog and address.
    up->mark_manual_check_done(std::string("1.3.0-mac"));
    EXPECT_EQ(up->load_cache()["last_check_download_url"], "https://r.example/o.dmg");
    // A manual check that found no update withdraws the banner left by the scheduled one.
    up->mark_manual_check_done(std::nullopt);
    EXPECT_FALSE(up->get_persistent_update_status());
    // Unknown keys stay; a damaged file reads as empty.
    Json cache = up->load_cache();
    // A key the updater does not know must survive its read, change and write of the file.
    cache["extra"] = 1;
    up->save_cache(cache);
    up->mark_manual_check_done(std::nullopt);
    EXPECT_EQ(up->load_cache()["extra"], 1);
    ASSERT_TRUE(write_file_atomic(dir / "data" / UPDATE_CACHE_FILE, "{broken"));
    EXPECT_EQ(up->load_cache(), Json::object());
}

TEST_F(UpdaterTest, SchedulerChecksWeeklyAndToastsOncePerVersion) {
    host.answer(200, MANIFEST);
    auto up = make(Platform::linux);
    // The last check 6 days 23.5 hours ago: nothing runs until the week has passed.
    up->save_cache({{"last_check_ts", clock.load() - (7 * 86400 - 1800)}});
    up->start_scheduler();
    EXPECT_TRUE(up->scheduler_running());
    auto wait_hits = [&](int n) { test::wait_until([&] { return host.hits.load() >= n; }); };
    // The scheduler has looked at the time again and again, and found the week not over.
    const int reads = clock_reads.load();
    ASSERT_TRUE(test::wait_until([&] { return clock_reads.load() >= reads + 3; }));
    EXPECT_EQ(host.hits.load(), 0);
    clock = clock.load() + 1801;
    wait_hits(1);
    EXPECT_EQ(host.hits.load(), 1);
    // Later weeks find the same version: no second toast.
    for (int week = 0; week < 2; ++week) {
        int before = host.hits.load();
        // A week and one second past the current clock, so each round makes exactly one more check
        // due.
        clock = clock.load() + 7 * 86400 + 1;
        wait_hits(before + 1);
    }
    up->stop_scheduler();
    // The request count rises before the answer is handled, so the toasts and the cache are read
    // once the scheduler reports that it has ended. The total is one first check plus two weekly
    // ones.
    EXPECT_TRUE(test::wait_until([&] { return !up->scheduler_running(); }));
    EXPECT_EQ(host.hits.load(), 3);
    EXPECT_EQ(
        toasts_seen(),
        (std::vector<std::string>{"Mise à jour Orbelo | Version 1.3.0-mac disponible. Ouvrez Orbelo pour installer."}));
    EXPECT_EQ(up->load_cache()["last_notified_version"], "1.3.0-mac");

    // A failed check also counts as done.
    host.answer(500, "");
    clock = clock.load() + 7 * 86400 + 1;
    // Called directly on the test's thread, with the scheduler stopped. The stamp moves to the
    // present even though the host answered 500, so a failing host is not asked again until the
    // next week, and the version found earlier is cleared.
    up->due_check();
    EXPECT_EQ(up->load_cache()["last_check_ts"], clock.load());
    EXPECT_EQ(up->load_cache()["last_check_version"], nullptr);
}

TEST_F(UpdaterTest, DevelopmentModeAsksGit) {
    UpdaterOptions o;
    o.cache_file = dir / "c.json";
    o.root = dir.path();
    o.development = true;
    Updater up(o);
    // In development mode starting the scheduler does nothing, and the check looks at the root
    // folder as a git checkout instead of asking a release host. The temporary folder is not one,
    // hence the message.
    up.start_scheduler();
    EXPECT_FALSE(up.scheduler_running());
    Json info = up.get_update_info();
    EXPECT_EQ(info["mode"], "development");
    EXPECT_EQ(info["error"], "Ce n'est pas un repo git. Mises à jour manuelles requises.");
    // The same options without the development flag: applying an update this way is refused and
    // the user is sent to download it.
    UpdaterOptions packaged = o;
    packaged.development = false;
    EXPECT_EQ(Updater(packaged).apply_update().second,
              "Mise à jour automatique non disponible. Téléchargez la nouvelle version sur GitHub.");
}

}  // namespace
}  // namespace orbelo::update
