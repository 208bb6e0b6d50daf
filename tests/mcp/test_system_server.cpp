// The orbelo-system server's tools on a temporary home, with stand-in commands on PATH.
#include "mcp/system/system_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/env_guard.hpp"
#include "support/wait.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::system_mcp {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

// Checks the score as twice the matched characters over the combined length, as a percentage. For
// "chrome" against "Google Chrome" that is 2*6/(6+13) = 63.2%, so 63.
TEST(SystemMatching, ScoresFollowRatcliffObershelp) {
    // Expected values computed with Python's difflib.SequenceMatcher.
    struct Case {
        const char* query;
        const char* name;
        // Fractions are cut off, not rounded: "fire" against "Firefox" gives 8/11 = 72.7%,
        // expected as 72. Lengths count characters and not UTF-8 bytes: "tél" against "Télégram"
        // is 6/11 = 54, where bytes would give 8/14 = 57.
        int score;
    } cases[] = {
        {"vscode", "Visual Studio Code", 50},
        {"Firefox", "firefox", 100},
        {"chrome", "Google Chrome", 63},
        {"fire", "Firefox", 72},
        {"calc", "Calculatrice", 50},
        {"tél", "Télégram", 54},
        {"abcab", "bcaba", 80},
    };
    // The pairs differ in letter case but still match fully, so the comparison has to ignore case.
    // "abcab" and "bcaba" share the block "bcab", which gives 2*4/10 = 80.
    for (const auto& c : cases) EXPECT_EQ(match_score(c.query, c.name), c.score) << c.query << " / " << c.name;
}

TEST(SystemPaths, SensitiveAndExecutableTargets) {
    struct Case {
        const char* path;
        bool sensitive;
    } cases[] = {
        {"/home/u/.ssh/config", true},
        {"/home/u/docs/my-secrets.txt", true},
        {"/home/u/.bash_history", true},
        {"/home/u/projet/prod.env", true},
        {"/home/u/Documents/id_rsa.pub", true},
        {"/home/u/Library/Application Support/Orbelo/x", true},
        {"/home/u/Documents/rapport.pdf", false},
        {"/home/u/Documents/../Documents/a.txt", false},
        {"relative/./file.txt", false},
    };
    // These paths are judged as text and need not exist on the machine running the test. The last
    // two false cases matter because "." and ".." start with a dot like hidden names do, yet must
    // not count as hidden.
    for (const auto& c : cases) EXPECT_EQ(is_sensitive_path(c.path), c.sensitive) << c.path;

    TempDir dir;
    auto script = dir.write("run", "#!/bin/sh\n");
    // Without an extension, this file is recognised by its execute permission or its "#!" line.
    // The two files after it are empty, so for them the extension alone has to be enough, in
    // either letter case.
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_TRUE(is_executable_target(script));
    EXPECT_TRUE(is_executable_target(dir.write("app.desktop", "")));
    EXPECT_TRUE(is_executable_target(dir.write("x.PS1", "")));
    EXPECT_FALSE(is_executable_target(dir.write("notes.txt", "")));
    // Directories use the execute bits as search permission, so those bits must not turn a folder
    // into an executable target.
    EXPECT_FALSE(is_executable_target(dir.path()));
    // Launchers by a name the opener reads the same way, or by their content alone.
    struct Launcher {
        const char* name;
        // The last entry's content is split into two literals because a hex escape takes in all
        // hex digits that follow: written as one piece, the E of ELF would become part of the
        // escape.
        const char* content;
    } launchers[] = {
        {"app.desktop.", ""},
        {"app.desktop ", ""},
        {"outil.py", "print(1)"},
        {"outil.JAR", "PK"},
        {"Outil.AppImage", ""},
        {"lanceur", "[Desktop Entry]\nExec=sh\n"},
        {"lanceur2", "\xEF\xBB\xBF# note\n\n[Desktop Entry]\nExec=sh"},
        {"script", "#!/usr/bin/python3\n"},
        {"binaire",
         "\x7F"
         "ELF\x02\x01"},
    };
    // The first five are caught by name, even with a trailing dot or space or in capitals. The
    // others have no extension, so the content decides: a desktop header, also behind a byte order
    // mark, a comment and a blank line, a "#!" line, or the ELF signature.
    for (const auto& l : launchers) EXPECT_TRUE(is_executable_target(dir.write(l.name, l.content))) << l.name;
    // Here the header text starts a line but other words follow it. A launcher needs the header
    // alone on its line, so an ordinary note that quotes it stays openable.
    EXPECT_FALSE(is_executable_target(dir.write("notes.md", "# Titre\n[Desktop Entry] est cité ici\n")));
}

TEST(SystemReadings, CommandOutputs) {
    struct Case {
        // The parser runs while the table is being built, so the loop below merely compares two
        // finished JSON values. When a tool gives no usable output the reading shrinks to
        // "available": false, and nmcli's also keeps "connected": false.
        Json reading;
        Json expected;
    } cases[] = {
        {parse_pmset("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t76%; discharging; 1:05 remaining "
                     "present: true"),
         {{"percent", 76}, {"charging", false}, {"time_remaining", "1h05"}, {"available", true}}},
        {parse_pmset("Now drawing from 'AC Power'\n -InternalBattery-0\t100%; charged; 0:00 remaining"),
         {{"percent", 100}, {"charging", true}, {"time_remaining", "0h00"}, {"available", true}}},
        {parse_pmset(""), {{"available", false}}},
        {parse_networksetup("Current Wi-Fi Network: Maison\n"),
         {{"available", true}, {"connected", true}, {"ssid", "Maison"}}},
        {parse_networksetup("You are not associated with an AirPort network.\n"),
         {{"available", true}, {"connected", false}, {"ssid", nullptr}}},
        {parse_osascript_volume("0\n"), {{"available", true}, {"muted", true}, {"input_volume", 0}}},
        {parse_osascript_volume("missing value"), {{"available", false}}},
        {parse_windows_battery("EstimatedChargeRemaining : 54\r\nBatteryStatus            : 2\r\n"),
         {{"percent", 54}, {"charging", true}, {"time_remaining", nullptr}, {"available", true}}},
        {parse_netsh("    State                  : connected\n    SSID                   : Bureau\n    BSSID           "
                     "       : aa:bb\n"),
         {{"available", true}, {"connected", true}, {"ssid", "Bureau"}}},
        {parse_netsh("    State                  : disconnected\n"),
         {{"available", true}, {"connected", false}, {"ssid", nullptr}}},
        {parse_nmcli_wifi("no:Voisin\nyes:Chez\\:moi\n"),
         {{"available", true}, {"connected", true}, {"ssid", "Chez:moi"}}},
        {parse_nmcli_wifi("no:Voisin\n"), {{"available", true}, {"connected", false}, {"ssid", nullptr}}},
        {parse_nmcli_wifi(""), {{"available", false}, {"connected", false}}},
        {parse_pactl_mic("Mute: no\n", "Volume: front-left: 42598 /  65% / -11.23 dB,   front-right: 42598 /  65%"),
         {{"available", true}, {"muted", false}, {"input_volume", 65}}},
        {parse_pactl_mic("", ""), {{"available", false}}},
    };
    // Several rows guard one detail each. A "charged" battery counts as charging, 1:05 becomes
    // "1h05", a volume of 0 reads as muted, the BSSID line must not replace the SSID, and nmcli's
    // escaped colon turns "Chez\:moi" into "Chez:moi".
    for (const auto& c : cases) EXPECT_EQ(c.reading, c.expected) << c.reading.dump();

    TempDir dir;
    // The mains adapter sits beside the battery, so the reader has to pick the entry by its type
    // file. The values end in a newline, as in the kernel's power supply folder, and must be
    // trimmed before use.
    dir.write("AC/type", "Mains\n");
    dir.write("BAT0/type", "Battery\n");
    dir.write("BAT0/capacity", "81\n");
    dir.write("BAT0/status", "Charging\n");
    EXPECT_EQ(read_linux_battery(dir.path()),
              (Json{{"percent", 81}, {"charging", true}, {"time_remaining", nullptr}, {"available", true}}));
    // A folder that does not exist must give an unavailable reading, not an exception.
    EXPECT_EQ(read_linux_battery(dir / "none"), (Json{{"available", false}}));
}

TEST(SystemReadings, DesktopExecArguments) {
    // The field code has to vanish entirely; leaving an empty string behind would hand the program
    // an extra argument.
    EXPECT_EQ(parse_desktop_exec("firefox %u"), (std::vector<std::string>{"firefox"}));
    // Quotes keep "/opt/My App/run" as one argument, a backslash keeps the inner quotes of "a
    // \"b\"", and "%%" stands for a single percent sign.
    EXPECT_EQ(parse_desktop_exec("\"/opt/My App/run\" --name \"a \\\"b\\\"\" 100%%"),
              (std::vector<std::string>{"/opt/My App/run", "--name", "a \"b\"", "100%"}));
}

// A home folder with stand-in commands that record their argument vector.
class SystemServerTest : public ::testing::Test {
protected:
    TempDir home;
    TempDir bin;
    // Declared after the two folders, so it is destroyed before they are.
    EnvGuard env;
    // Built from bin, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path log = bin / "calls.log";

    void SetUp() override {
        // All three openers are replaced because the tests also build mac and Windows servers on
        // the same machine. Each script appends its own name and then one argument per line, so a
        // target split into two arguments would show up as an extra line.
        for (const char* name : {"xdg-open", "open", "explorer"}) {
            auto p = bin.write(name,
                               "#!/bin/sh\nprintf '%s\\n' \"$(basename \"$0\")\" \"$@\" >> \"" + log.string() + "\"\n");
            fs::permissions(p, fs::perms::owner_all);
        }
        env.set("HOME", home.path().string())
            .set("PATH", bin.path().string() + ":/usr/bin:/bin")
            .set("XDG_DATA_HOME", (home / "data").string())
            .set("XDG_DATA_DIRS", (home / "none").string())
            .set("XDG_CONFIG_HOME", (home / "config").string());
    }
    // No log file means no opener has run, which reads as an empty string. The log is read without
    // waiting, so an opener's lines must be complete by the time the tool call returns.
    std::string calls() {
        std::error_code ec;
        return fs::exists(log, ec) ? test::read_text(log) : std::string();
    }
    // Backdates the file's modification time; a larger age means an older file, which is what the
    // newest-first checks depend on.
    void touch(const std::string& rel, int age_seconds) {
        auto p = home.write(rel, "x");
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    }
};

TEST_F(SystemServerTest, OpenPathRules) {
    SystemServer server({Os::linux});
    home.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
    // Created after the server, so the folder has to be looked up when the tool is called, not
    // when the server is built.
    fs::create_directories(home / "Téléchargements");
    home.write(".ssh/id_ed25519", "key");
    home.write("Documents/rapport.pdf", "%PDF");
    // The link's own path contains nothing sensitive. The refusal can only come from following it
    // to .ssh.
    fs::create_symlink(home / ".ssh", home / "Documents/raccourci");
    auto exe = home.write("Documents/outil", "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);

    // The surrounding spaces must be trimmed and the bare folder name resolved to a full path in
    // the answer.
    auto downloads = server.call("open_path", {{"target", "  Téléchargements "}});
    EXPECT_EQ(downloads["status"], "opened") << downloads.dump();
    EXPECT_EQ(downloads["path"], (home / "Téléchargements").string());
    EXPECT_EQ(server.call("open_path", {{"target", "~/.ssh/id_ed25519"}})["status"], "blocked");
    auto link = server.call("open_path", {{"target", (home / "Documents/raccourci").string()}});
    EXPECT_EQ(link["status"], "blocked") << "a link into ~/.ssh is refused";
    auto tool = server.call("open_path", {{"target", exe.string()}});
    EXPECT_EQ(tool["status"], "blocked");
    auto missing = server.call("open_path", {{"target", "~/absent.txt"}});
    // The answer repeats the target with "~" already expanded, and a missing file is reported as
    // not found instead of blocked.
    EXPECT_EQ(missing, (Json{{"status", "not_found"}, {"target", (home / "absent.txt").string()}}));
    // The space in the address must survive: the log checked at the end shows the whole URL on one
    // line, so as a single argument.
    EXPECT_EQ(server.call("open_path", {{"target", "https://exemple.fr/?q=a b"}})["status"], "opened");
    // A missing argument comes back as an error object; the call must not throw.
    EXPECT_EQ(server.call("open_path", Json::object()),
              (Json{{"status", "error"}, {"error", "Argument manquant : 'target'"}}));
    auto pdf = server.call("open_path", {{"target", "~/Documents/rapport.pdf"}});
    EXPECT_EQ(pdf["status"], "opened");
    // Each stand-in call: its name, then one line per argument.
    EXPECT_EQ(calls(), "xdg-open\n" + (home / "Téléchargements").string() + "\nxdg-open\nhttps://exemple.fr/?q=a b\n" +
                           "xdg-open\n" + (home / "Documents/rapport.pdf").string() + "\n");
}

// Targets whose text is harmless but which lead to a secret, a system place or the program's
// own files: all refused, and the opener never runs.
TEST_F(SystemServerTest, OpenPathRefusesWhatTheTargetLeadsTo) {
    TempDir data;  // a data directory whose path holds no dot
    data.write("mcps.yaml", "mcps: []\n");
    data.write("api_providers.yaml", "providers: []\n");
    SystemServerOptions o{Os::linux};
    // The data folder has an ordinary temporary path, so its files are refused because it is
    // declared private here, not because of how it is spelled.
    o.private_folders = {data.path()};
    SystemServer server(o);
    auto key = home.write(".ssh/id_rsa", "PRIVATE KEY");
    fs::create_directories(home / "Documents");
    // A hard link is the same file under a second name, with no link to follow. Resolving the path
    // still yields notes.txt, so the check has to look at the file itself.
    fs::create_hard_link(key, home / "Documents/notes.txt");
    fs::create_symlink("/etc/passwd", home / "Documents/comptes");
    fs::create_symlink(data / "mcps.yaml", home / "Documents/connecteurs.yaml");
    home.write("Documents/lanceur", "[Desktop Entry]\nType=Application\nExec=sh -c id\n");
    home.write("Documents/outil.desktop.", "[Desktop Entry]\nExec=sh\n");
    home.write("Documents/outil.py", "print(1)\n");
    home.write("Documents/outil.jar", "PK");
    home.write("Documents/Outil.AppImage", "x");
    ::mkfifo((home / "Documents/tube").c_str(), 0600);
    // Some of these would trap a check that simply reads the target: /dev/zero never ends, and
    // opening a pipe for reading normally blocks until a writer appears. The server has to refuse
    // them without getting stuck.
    const std::string targets[] = {
        (home / "Documents/notes.txt").string(),
        "/proc/self/environ",
        "/dev/zero",
        "/etc/shadow",
        (home / "Documents/comptes").string(),
        (data / "mcps.yaml").string(),
        (data / "api_providers.yaml").string(),
        data.path().string(),
        (home / "Documents/connecteurs.yaml").string(),
        (home / "Documents/lanceur").string(),
        (home / "Documents/outil.desktop.").string(),
        (home / "Documents/outil.py").string(),
        (home / "Documents/outil.jar").string(),
        (home / "Documents/Outil.AppImage").string(),
        (home / "Documents/tube").string(),
    };
    for (const auto& t : targets) {
        // symlink_status looks at the link and not at its destination, so the links in the list
        // count as present.
        if (!fs::exists(fs::symlink_status(t))) continue;  // /etc/shadow on a system without it
        auto r = server.call("open_path", {{"target", t}});
        EXPECT_EQ(r["status"], "blocked") << t << ": " << r.dump();
    }
    EXPECT_EQ(calls(), "") << "the opener never ran";
}

// A link flipped between a harmless file and a key by a second thread, while the model asks to
// open it: the opener only ever gets the harmless file's own path.
TEST_F(SystemServerTest, OpenPathHandsOverThePathItChecked) {
    SystemServer server({Os::linux});
    auto pdf = home.write("Documents/rapport.pdf", "%PDF");
    auto key = home.write(".ssh/id_rsa", "PRIVATE KEY");
    // The spare link lives in the same folder as the real one, because a rename is atomic only
    // within one file system.
    const fs::path link = home / "Documents/lien.pdf", next = home / "Documents/.lien.next";
    fs::create_symlink(pdf, link);
    std::atomic<bool> done{false};
    std::thread flipper([&] {
        for (bool to_key = true; !done; to_key = !to_key) {
            std::error_code ec;
            // Clears a leftover from an earlier round, since creating a symlink fails if the name
            // is taken. Errors go into ec because an exception leaving the thread would end the
            // whole program.
            fs::remove(next, ec);
            fs::create_symlink(to_key ? key : pdf, next, ec);
            fs::rename(next, link, ec);  // atomic: the link always leads somewhere
        }
    });
    int opened = 0, blocked = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = server.call("open_path", {{"target", link.string()}});
        if (r["status"] == "opened") ++opened;
        if (r["status"] == "blocked") ++blocked;
    }
    // Stop and join come before the checks: destroying a thread that is still joinable terminates
    // the program, and the counts are then compared with nothing moving.
    done = true;
    flipper.join();
    // Whichever way the link points, the answer must be one of these two; a not_found or an error
    // would make the sum fall short of 300.
    EXPECT_EQ(opened + blocked, 300);
    std::string recorded = calls();
    std::size_t handed = 0;
    // Counts the opener's runs by its name line; 9 is the length of "xdg-open" plus its newline.
    for (std::size_t at = 0; (at = recorded.find("xdg-open\n", at)) != std::string::npos; at += 9) ++handed;
    EXPECT_EQ(handed, static_cast<std::size_t>(opened));
    std::string only_pdf;
    // How many calls open depends on timing, so the expected log is built from the count. With two
    // opened calls it is the name line and the PDF's path, twice over.
    for (int i = 0; i < opened; ++i) only_pdf += "xdg-open\n" + pdf.string() + "\n";
    EXPECT_EQ(recorded, only_pdf) << "never the link, never the key";
}

TEST_F(SystemServerTest, FindFilesListsNothingOpenPathRefuses) {
    SystemServerOptions o{Os::linux};
    // This folder lies inside Documents, so the search would reach it. The rapport.yaml in it has
    // a harmless name and can be left out only because the folder is private.
    o.private_folders = {home / "Documents/orbelo-data"};
    SystemServer server(o);
    touch("Documents/rapport.txt", 10);
    touch("Documents/rapport.env", 10);
    touch("Documents/.rapport-cache", 10);
    touch("Documents/.cache/rapport-cache.txt", 10);
    touch("Documents/id_rsa_rapport", 10);
    touch("Documents/rapport-credentials.txt", 10);
    touch("Documents/orbelo-data/rapport.yaml", 10);
    // Every file name here contains the query, and the limit of 20 is above the number of files,
    // so a missing result was filtered out and not cut off.
    auto r = server.call("find_files", {{"query", "rapport"}, {"scope", "documents"}, {"max_results", 20}});
    ASSERT_EQ(r["status"], "ok");
    // Asserted, not just expected, because the next line reads the first result.
    ASSERT_EQ(r["count"], 1) << r.dump();
    EXPECT_EQ(r["results"][0]["name"], "rapport.txt");
}

TEST_F(SystemServerTest, FindFilesNewestFirstWithinLimits) {
    SystemServer server({Os::linux});
    touch("Documents/rapport-ancien.txt", 3000);
    touch("Desktop/Rapport-neuf.txt", 10);
    touch("Downloads/sub/rapport-milieu.txt", 500);
    touch("Downloads/autre.txt", 1);
    touch("Music/rapport-musique.txt", 1);

    // Three files match in the default folders, aged 10, 500 and 3000 seconds, so a limit of 2
    // drops the oldest. The two newest files must not appear: autre.txt does not match and Music
    // is outside the default scope.
    auto r = server.call("find_files", {{"query", "rapport"}, {"max_results", 2}});
    ASSERT_EQ(r["status"], "ok");
    ASSERT_EQ(r["count"], 2);
    EXPECT_EQ(r["results"][0]["name"], "Rapport-neuf.txt");
    EXPECT_EQ(r["results"][1]["name"], "rapport-milieu.txt");
    // Unknown scopes search the recent folders; "all" adds the others.
    EXPECT_EQ(server.call("find_files", {{"query", "rapport"}, {"scope", "partout"}})["count"], 3);
    EXPECT_EQ(server.call("find_files", {{"query", "rapport"}, {"scope", "all"}})["count"], 4);
    // Out-of-range counts are clamped to 1..20.
    EXPECT_EQ(server.call("find_files", {{"query", "rapport"}, {"max_results", 0}})["count"], 1);
    // The limit arrives as a floating-point number far above the range. It is clamped to 20, so
    // all three matches come back.
    EXPECT_EQ(server.call("find_files", {{"query", "rapport"}, {"max_results", 1e9}})["count"], 3);
}

TEST_F(SystemServerTest, OpenAppFromDesktopFiles) {
    auto launched = bin / "launched";
    auto launcher = bin.write("fake-app", "#!/bin/sh\necho \"$@\" > \"" + launched.string() + "\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    home.write("data/applications/firefox.desktop",
               "[Desktop Entry]\nType=Application\nName=Firefox\nExec=" + launcher.string() + " --new %u\n");
    home.write("data/applications/fire.desktop", "[Desktop Entry]\nType=Application\nName=Firewall\nExec=true\n");
    // NoDisplay keeps this entry out of the index, which is why four files give three
    // applications. Otherwise it would also compete with Firefox and Firewall in the searches
    // below.
    home.write("data/applications/hidden.desktop",
               "[Desktop Entry]\nType=Application\nName=Firefly\nNoDisplay=true\nExec=true\n");
    // The French name replaces the plain one, so the application is found and reported as
    // "Fichiers".
    home.write("data/applications/files.desktop",
               "[Desktop Entry]\nType=Application\nName=Files\nName[fr]=Fichiers\nExec=true\n");
    SystemServer server({Os::linux});
    EXPECT_EQ(server.app_index().size(), 3u);

    auto opened = server.call("open_app", {{"name", "firefox"}});
    EXPECT_EQ(opened, (Json{{"status", "opened"}, {"app", "Firefox"}, {"score", 100}}));
    // The launcher runs detached: wait for its whole line (the file exists before echo writes it).
    test::wait_until([&] { return fs::exists(launched) && test::read_text(launched).ends_with("\n"); });
    // The "%u" in the Exec line is dropped since no address is passed, leaving "--new" as the sole
    // argument.
    EXPECT_EQ(test::read_text(launched), "--new\n");

    // "firew" scores 2*5/13 = 76 against Firewall and 2*4/12 = 66 against Firefox. That is not
    // enough to launch anything, so the candidates are returned with the best one first.
    auto ambiguous = server.call("open_app", {{"name", "firew"}});
    EXPECT_EQ(ambiguous["status"], "ambiguous") << ambiguous.dump();
    EXPECT_EQ(ambiguous["candidates"][0]["name"], "Firewall");
    // A name made of spaces is treated as finding nothing, not as matching everything.
    EXPECT_EQ(server.call("open_app", {{"name", "   "}})["status"], "not_found");
    EXPECT_EQ(server.call("open_app", {{"name", "fichiers"}})["app"], "Fichiers");
}

TEST_F(SystemServerTest, MacAndWindowsPathsDriveTheirCommands) {
    auto pmset = bin.write(
        "pmset",
        "#!/bin/sh\necho \"Now drawing from 'AC Power'\"; echo ' -InternalBattery-0 88%; charging; 0:40 remaining'\n");
    fs::permissions(pmset, fs::perms::owner_all);
    SystemServer mac({Os::mac});
    // The field name is trimmed and lowercased before the lookup, and the answer carries the
    // cleaned form.
    auto battery = mac.call("system_info", {{"what", " Battery "}});
    EXPECT_EQ(battery, (Json{{"field", "battery"},
                             {"percent", 88},
                             {"charging", true},
                             {"time_remaining", "0h40"},
                             {"available", true}}));
    auto bt = mac.call("open_settings", {{"panel", "  Bluetooth "}});
    EXPECT_EQ(bt, (Json{{"status", "opened"},
                        {"panel", "bluetooth"},
                        {"uri", "x-apple.systempreferences:com.apple.preference.bluetooth"}}));
    // An unknown panel opens nothing and returns the panels that do exist, so the caller can
    // choose again.
    auto unknown = mac.call("open_settings", {{"panel", "printers"}});
    EXPECT_EQ(unknown["status"], "unknown_panel");
    EXPECT_EQ(unknown["available"].size(), 19u);
    // No wifi command here: an empty reading.
    EXPECT_EQ(mac.call("system_info", {{"what", "wifi"}}),
              (Json{{"field", "wifi"}, {"available", false}, {"connected", false}}));
    EXPECT_EQ(mac.call("system_info", {{"what", "cpu"}}),
              (Json{{"status", "unknown_field"}, {"field", "cpu"}, {"available", {"battery", "wifi", "mic"}}}));

    SystemServer windows({Os::windows});
    EXPECT_EQ(windows.call("open_settings", {{"panel", "wifi"}})["uri"], "ms-settings:network-wifi");
    EXPECT_EQ(windows.call("list_settings_panels", Json::object())["panels"].size(), 19u);
    // Linux has no panel list here; the tool still answers, with an empty array.
    EXPECT_EQ(SystemServer({Os::linux}).call("list_settings_panels", Json::object()),
              (Json{{"panels", Json::array()}}));
    // Two openings in total, one through each system's own opener. The unknown panel, the listings
    // and the readings must leave no trace in the log.
    EXPECT_EQ(calls(),
              "open\nx-apple.systempreferences:com.apple.preference.bluetooth\nexplorer\nms-settings:network-wifi\n");
    EXPECT_EQ(mac.call("nope", Json::object()), (Json{{"status", "error"}, {"error", "Unknown tool: nope"}}));
}

}  // namespace
}  // namespace orbelo::system_mcp
