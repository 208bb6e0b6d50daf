// The lifecycle on private folders: instance lock, children registry, orphans, watchdog,
// teardown, signals and the hard restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "base/process.hpp"
#include "connectors/mcp_config.hpp"
#include "core/config/api_keys.hpp"
#include "core/session/children.hpp"
#include "support/env_guard.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

// Every Lifecycle built from the same folder shares one lock, pid file and children registry,
// which is how the tests below play several instances. The 5 ms watchdog period and 20 ms join
// bound keep waits short.
Lifecycle::Options options_for(const test::TempDir& dir) {
    Lifecycle::Options o;
    o.data_dir = dir.path();
    o.watchdog = WatchdogKind::thread;
    o.watchdog_period = std::chrono::milliseconds(5);
    o.thread_join = std::chrono::milliseconds(20);
    return o;
}

// Two Lifecycle objects in one process stand for two instances, so the lock has to conflict
// between holders inside the same process, not just between processes.
TEST(SingleInstance, SecondHolderIsRefusedAndLeavesFilesAlone) {
    test::TempDir dir;
    Lifecycle first(options_for(dir));
    ASSERT_TRUE(first.check_single_instance());
    EXPECT_EQ(test::read_text(dir / PID_FILE), std::to_string(getpid()));
    // Another holder of the pid file, as another process would be.
    dir.write(PID_FILE, "4242");
    // The pid file now says 4242 while the lock belongs to this process, so a message with 4242
    // can have taken the number only from the file.
    Lifecycle second(options_for(dir));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.check_single_instance());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Orbelo deja lance (PID 4242)"), std::string::npos);
    second.cleanup_pid_file();  // not its lock: nothing removed
    EXPECT_EQ(test::read_text(dir / PID_FILE), "4242");
    EXPECT_TRUE(std::filesystem::exists(dir / LOCK_FILE));

    // With the pid file gone the refusal still stands: the lock decides, and the pid file just
    // supplies the number to show, "?" when there is none.
    std::filesystem::remove(dir / PID_FILE);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.check_single_instance());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Orbelo deja lance (PID ?)"), std::string::npos);

    // Cleanup by the holder deletes the lock file and frees the lock, so the same object that was
    // refused twice can take it now.
    first.cleanup_pid_file();
    EXPECT_FALSE(std::filesystem::exists(dir / LOCK_FILE));
    EXPECT_TRUE(second.check_single_instance());
}

// Only a lock held by a live instance is "already running": a data folder that refuses writes
// (a read-only copy of an old one, with the run files of a dead process in it; a full disk) is
// said as such, with its path, and leaves nothing behind.
TEST(SingleInstance, AFolderThatCannotBeWrittenIsSaidAsSuch) {
    // The flag full picks the fixture that makes the folder refuse writes; reason is the French
    // text the user must then read.
    struct Case {
        const char* name;
        bool full;
        const char* reason;
    };
    for (const Case& c : {Case{"read-only copy of an old data folder", false, "le dossier est en lecture seule"},
                          Case{"full disk", true, "le disque est plein"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // The lock file exists but nobody holds it, as after a crash. Its mere presence must not
        // count as a running instance.
        dir.write(LOCK_FILE, "");
        dir.write(PID_FILE, "4000000");
        std::string out;
        // Both flags start at the value the checks below reject. A failed ASSERT inside the thread
        // returns from the lambda alone, and the test then still fails instead of passing on
        // untouched defaults.
        bool started = true, elsewhere = true;
        std::thread([&] {
            std::unique_ptr<test::ReadOnlyFolder> read_only;
            std::unique_ptr<test::FullDisk> full;
            if (c.full) {
                full = std::make_unique<test::FullDisk>(dir.path());
                ASSERT_TRUE(full->ok()) << full->problem();
            } else {
                read_only = std::make_unique<test::ReadOnlyFolder>(dir.path());
                ASSERT_TRUE(read_only->ok()) << read_only->problem();
            }
            // Declared after the fixtures, so it is destroyed before them, while the folder still
            // refuses writes.
            Lifecycle life(options_for(dir));
            testing::internal::CaptureStdout();
            started = life.check_single_instance();
            out = testing::internal::GetCapturedStdout();
            // Read after the attempt, since it tells why that attempt was refused: false for a
            // folder that cannot be written, true for a lock held by someone else.
            elsewhere = life.held_elsewhere();
            if (c.full) {
                EXPECT_EQ(test::read_text(dir / PID_FILE), "4000000") << "nothing of the earlier run is changed";
            }
        }).join();
        EXPECT_FALSE(started);
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(out.find("deja lance"), std::string::npos) << out;
        EXPECT_NE(out.find("Orbelo ne démarre pas."), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find(dir.path().string()), std::string::npos) << out;
    }
    // A held lock is still "already running", and told apart.
    test::TempDir dir;
    Lifecycle first(options_for(dir));
    ASSERT_TRUE(first.check_single_instance());
    Lifecycle second(options_for(dir));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(second.check_single_instance());
    (void)testing::internal::GetCapturedStdout();
    EXPECT_TRUE(second.held_elsewhere());
    first.cleanup_pid_file();
}

// Each thread adds its own range: t = 0 gives 100000 to 100024, t = 7 gives 100700 to 100724. No
// id repeats, so 8 x 25 = 200 entries are due, and an update lost between a read and a write would
// show as a smaller count.
TEST(ChildrenRegistryFile, ConcurrentRegistrationsAreAllKept) {
    test::TempDir dir;
    ChildrenRegistry registry(dir / CHILDREN_REGISTRY_FILE);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) ASSERT_TRUE(registry.add(100000 + t * 100 + i));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(registry.read().size(), 200u);
    // 100000 and 100001 come from thread 0 (i = 0 and i = 1). Adding the first again must not
    // duplicate it, and removing the second takes the list from 200 to 199.
    registry.add(100000);  // already listed
    registry.remove(100001);
    auto pids = registry.read();
    EXPECT_EQ(pids.size(), 199u);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 100000), 1);
    // A write replaces the whole list, whatever it held, and the exact text fixes the format on
    // disk.
    registry.write({12, 34});
    EXPECT_EQ(test::read_text(dir / CHILDREN_REGISTRY_FILE), "[12, 34]");
}

TEST(ChildrenRegistryFile, UnreadableFileReadsEmptyAndRetainLeavesIt) {
    test::TempDir dir;
    ChildrenRegistry registry(dir / CHILDREN_REGISTRY_FILE);
    dir.write(CHILDREN_REGISTRY_FILE, "{broken");
    EXPECT_TRUE(registry.read().empty());
    // The predicate refuses every id, so treating the broken file as an empty list and saving it
    // would leave "[]". The unchanged text shows that retain writes nothing when it cannot read.
    EXPECT_EQ(registry.retain([](pid_t) { return false; }), 0u);
    EXPECT_EQ(test::read_text(dir / CHILDREN_REGISTRY_FILE), "{broken");
}

TEST(ChildrenRegistryFile, UnreadableFileIsSetAsideBeforeARewrite) {
    // A number beyond a double used to escape the reader and stop every start.
    for (const char* content : {"[1e999999]", "{broken"}) {
        // Two routes lead to a rewrite: the orphan sweep at start, which resets the list to "[]",
        // and a plain add, which leaves just the new id. Both must keep the unreadable content
        // first.
        for (const bool at_start : {true, false}) {
            test::TempDir dir;
            dir.write(CHILDREN_REGISTRY_FILE, content);
            Lifecycle life(options_for(dir));
            if (at_start)
                life.kill_orphans();
            else
                ASSERT_TRUE(life.children().add(4242));
            EXPECT_EQ(test::read_text(dir / CHILDREN_REGISTRY_FILE), at_start ? "[]" : "[4242]");
            // Collects the content of each file whose name starts with the registry name plus
            // ".illisible-"; rfind with position 0 is a prefix test. Comparing with a one-element
            // vector checks both that the old text is intact and that it was set aside once, not
            // twice.
            std::vector<std::string> aside;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                if (e.path().filename().string().rfind(std::string(CHILDREN_REGISTRY_FILE) + ".illisible-", 0) == 0)
                    aside.push_back(test::read_text(e.path()));
            EXPECT_EQ(aside, std::vector<std::string>{content}) << content;
        }
    }
}

// A missing registry is the normal state of a new folder: the sweep must neither fail nor create
// the file.
TEST(Orphans, FirstStartWithoutRegistryDoesNothing) {
    test::TempDir dir;
    Lifecycle life(options_for(dir));
    life.kill_orphans();
    EXPECT_FALSE(std::filesystem::exists(dir / CHILDREN_REGISTRY_FILE));
}

// Process ids are reused by the system, so a listed id may now belong to an unrelated program. The
// sweep has to check each id before ending it, and it empties the list either way.
TEST(Orphans, GoneAndForeignIdsAreResetWithoutHarm) {
    test::TempDir dir;
    ProcessOptions po;
    po.argv = {"sleep", "600"};
    auto foreign = ChildProcess::spawn(po);
    ASSERT_TRUE(foreign);
    const pid_t gone = 4000000 - 7;  // above any id the kernel hands out by default
    Lifecycle life(options_for(dir));
    // One id of each harmless kind: a process that does not exist, a live process of another
    // executable, and this very process.
    life.children().write({gone, (*foreign)->pid(), getpid()});
    EXPECT_FALSE(life.is_own_process((*foreign)->pid()));
    // The current process runs the right executable, yet it is not counted as its own orphan;
    // otherwise a sweep that finds its own id in the list would end the program doing the sweep.
    EXPECT_FALSE(life.is_own_process(getpid()));
    life.kill_orphans();
    EXPECT_TRUE((*foreign)->running());
    EXPECT_EQ(test::read_text(dir / CHILDREN_REGISTRY_FILE), "[]");
}

TEST(Orphans, AChildOfThisProgramIsEnded) {
    test::TempDir dir;
    // This test program started again is "a process of this executable".
    ProcessOptions po;
    // The link is resolved here, in the parent, to get the real path of this test binary. The
    // filter makes the new process run just the sleeper, which is disabled by name and so needs
    // the second flag as well.
    po.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=Orphans.DISABLED_Sleeper",
               "--gtest_also_run_disabled_tests"};
    // The sleeper skips itself unless ORBELO_TEST_SLEEPER is set, so the variable is added on top
    // of the usual child environment.
    po.env = base_child_environment();
    (*po.env)["ORBELO_TEST_SLEEPER"] = "1";
    auto child = ChildProcess::spawn(po);
    ASSERT_TRUE(child);
    pid_t pid = (*child)->pid();
    // Wait until it runs this program (not the fork before exec).
    Lifecycle life(options_for(dir));
    ASSERT_TRUE(test::wait_until([&] { return life.is_own_process(pid); }));
    life.children().write({pid});
    life.kill_orphans();
    // A non-zero term_signal means a signal ended the child. A sleeper that skipped or returned by
    // itself would exit normally and leave it at 0.
    auto result = (*child)->wait(std::chrono::seconds(20));
    ASSERT_TRUE(result);
    EXPECT_NE(result->term_signal, 0);
}

// Run only as the child of AChildOfThisProgramIsEnded.
TEST(Orphans, DISABLED_Sleeper) {
    // Without this guard, a run with disabled tests switched on would block here for good.
    if (!std::getenv("ORBELO_TEST_SLEEPER")) GTEST_SKIP();
    Event never;
    never.wait();
}

// The live id kept here is this process, for which is_own_process is false (see Orphans). The
// clean-up therefore does not go by that test: it drops ids that no longer exist and keeps live
// ones.
TEST(Watchdog, RegistryCleanUpDropsDeadIds) {
    test::TempDir dir;
    Lifecycle life(options_for(dir));
    life.children().write({getpid(), 4000000 - 11});
    life.clean_registry();
    EXPECT_EQ(life.children().read(), std::vector<pid_t>{getpid()});
}

TEST(Watchdog, ThreadStartsOnceAndStopsFromTwoThreads) {
    test::TempDir dir;
    Lifecycle life(options_for(dir));
    life.start_watchdog();
    // A second start while one is running must change nothing; the two racing stops below must
    // then both return and leave the watchdog stopped.
    life.start_watchdog();
    EXPECT_TRUE(life.watchdog_running());
    std::thread a([&] { life.stop_watchdog(); });
    std::thread b([&] { life.stop_watchdog(); });
    a.join();
    b.join();
    EXPECT_FALSE(life.watchdog_running());
}

TEST(Watchdog, DevelopmentProcessIsRegisteredAndRemoved) {
    test::TempDir dir;
    auto o = options_for(dir);
    // In this mode the watchdog is a separate process started from the given executable, so it is
    // itself a child to be recorded in the registry.
    o.watchdog = WatchdogKind::process;
    o.executable = ORBELO_EXECUTABLE;
    Lifecycle life(o);
    life.start_watchdog();
    ASSERT_TRUE(life.watchdog_running());
    auto pids = life.children().read();
    // The folder is new, so the single entry is the watchdog. Stopping it must also take its id
    // out, or a later start would find it listed as an orphan.
    ASSERT_EQ(pids.size(), 1u);
    pid_t pid = pids[0];
    life.stop_watchdog();
    life.cleanup_all();  // a second stop finds nothing to do
    EXPECT_TRUE(life.children().read().empty());
    EXPECT_FALSE(life.watchdog_running());
    EXPECT_FALSE(life.is_own_process(pid));
}

// The development watchdog waits on the watched process: it ends as soon as that process
// does, whatever its polling period.
TEST(Watchdog, DevelopmentProcessEndsWithTheWatchedProcess) {
    ProcessOptions po;
    po.argv = {"sleep", "600"};
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::discard;
    auto watched = ChildProcess::spawn(std::move(po));
    ASSERT_TRUE(watched);
    const pid_t pid = (*watched)->pid();
    // With a polling period of one hour, a return within the 30 seconds allowed below can come
    // only from noticing the end of the process, not from the next poll.
    auto watchdog = std::async(std::launch::async,
                               [pid] { return run_watchdog_process({std::to_string(pid)}, std::chrono::hours(1)); });
    // A timeout is the wanted result here: while the watched process lives, the watchdog must
    // still be waiting.
    EXPECT_EQ(watchdog.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Not reaped until the watchdog is done: an ended but unreaped process counts as gone.
    (*watched)->kill();
    ASSERT_EQ(watchdog.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(watchdog.get(), 0);
    EXPECT_TRUE((*watched)->wait(std::chrono::seconds(10)));
}

TEST(Teardown, CleanupAllRunsEveryStepDespiteFailuresAndTwice) {
    test::TempDir dir;
    Lifecycle life(options_for(dir));
    std::atomic<int> calls{0};
    std::vector<std::string> order;
    TeardownHooks h;
    // This hook throws a standard exception and close_mcp throws a plain int, so a teardown that
    // caught just std::exception would stop halfway and skip the later hooks.
    h.shutdown_capsule = [&] {
        ++calls;
        throw std::runtime_error("capsule");
    };
    h.stop_hotkey_listener = [&] { ++calls; };
    h.close_mcp = [&] {
        ++calls;
        throw 42;
    };
    // A meeting is finalised while the audio layer still stands.
    h.finish_meetings = [&] {
        ++calls;
        order.push_back("meetings");
    };
    h.shutdown_recorder = [&] {
        ++calls;
        order.push_back("recorder");
    };
    life.set_teardown_hooks(h);
    life.start_watchdog();
    life.cleanup_all();
    // Five hooks, one call each, the two that throw included. The second cleanup brings the count
    // to 10: hooks are run again rather than forgotten, so a real hook must stand being called
    // twice.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(order, (std::vector<std::string>{"meetings", "recorder"}));
    EXPECT_FALSE(life.watchdog_running());
    life.cleanup_all();
    EXPECT_EQ(calls, 10);
}

TEST(Teardown, GracefulShutdownBoundsItsWaitOnStuckThreads) {
    test::TempDir dir;
    Lifecycle life(options_for(dir));
    std::mutex lock;
    std::vector<TrackedThread> threads;
    // Each entry pairs a name with the event its thread would set on finishing.
    for (int i = 0; i < 3; ++i) threads.push_back({"stuck", std::make_shared<Event>()});
    bool cleaned = false;
    testing::internal::CaptureStdout();
    // The events are never set: returning at all shows each wait is bounded.
    life.graceful_shutdown(ThreadTracking{&lock, &threads, [&] { cleaned = true; }});
    std::string out = testing::internal::GetCapturedStdout();
    // The clean-up callback runs even though no thread finished, and the closing message counts
    // the 3 that are left.
    EXPECT_TRUE(cleaned);
    EXPECT_NE(out.find("🔄 Graceful shutdown..."), std::string::npos);
    EXPECT_NE(out.find("✅ Shutdown complete (3 threads restants)"), std::string::npos);
    testing::internal::CaptureStdout();
    // Without tracking there is nothing to wait for, and the message says so.
    life.graceful_shutdown();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(no thread management)"), std::string::npos);
}

// A signal ends the process even when the capsule never lets go; a second signal changes nothing.
TEST(SignalsDeathTest, CleanupIsBoundedAndFirstSignalOnly) {
    // In this style the child starts the test program again instead of going on from a plain fork,
    // so it does not inherit a process that earlier tests left with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    // Signals are blocked before anything else because threads inherit the mask of their creator.
    // The capsule hook waits on an event nobody sets, so exit code 0 can be reached only through
    // the 300 ms bound.
    EXPECT_EXIT(
        {
            block_termination_signals();
            Lifecycle life(options_for(dir));
            TeardownHooks h;
            h.shutdown_capsule = [] { Event().wait(); };
            life.set_teardown_hooks(h);
            install_signal_handlers(life, std::chrono::milliseconds(300));
            ::kill(getpid(), SIGTERM);
            ::kill(getpid(), SIGINT);
            Event().wait();
        },
        testing::ExitedWithCode(0), "");
}

// The restarted program finds the lock free and takes it.
TEST(HardRestartDeathTest, NewInstanceTakesTheLock) {
    // Forked without re-running the test: the child must use this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    test::TempDir dir;
    // The restarted program is a full one, so it gets a private home folder besides the data
    // folder.
    test::TempDir home;
    test::EnvGuard env;
    // The new program takes its settings from the environment, not from the Options object of the
    // old one. ORBELO_DATA_DIR must therefore name the folder used by options_for, or the two
    // would not compete for the same lock.
    env.set("ORBELO_DATA_DIR", dir.path().string())
        .set("ORBELO_HEADLESS", "1")
        .set("HOME", home.path().string())
        .set("SUPABASE_URL", "")
        .set("SUPABASE_ANON_KEY", "");
    // Exit code 3 marks a child that could not take the lock at all, so that failure is not
    // confused with a failed restart.
    EXPECT_EXIT(
        {
            Lifecycle life(options_for(dir));
            if (!life.check_single_instance()) _exit(3);
            life.set_restart_command({ORBELO_EXECUTABLE});
            hard_restart(life);
        },
        testing::ExitedWithCode(0), "");
    // The new instance writes its own pid and serves.
    pid_t pid = 0;
    // The pid file may be missing or still empty while the restart goes on. stoi then throws, pid
    // goes back to 0 and the wait continues until a number can be read and the port file is there
    // too.
    test::wait_until([&] {
        try {
            pid = std::stoi(test::read_text(dir / PID_FILE));
        } catch (...) {
            pid = 0;
        }
        return pid != 0 && std::filesystem::exists(dir / ".orbelo_port");
    });
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, getpid());
    // The forked child has ended by now, since EXPECT_EXIT waits for it. A live process behind
    // this pid is thus the new instance and not the one that asked for the restart.
    EXPECT_TRUE(process_exists(pid));
    ::kill(pid, SIGTERM);
    // The forked child started this process, not the test, so its end is polled for rather than
    // waited on as a child.
    EXPECT_TRUE(test::wait_until([&] { return !process_exists(pid); }));
}

TEST(KeyStoreWiring, StatusNamesTheEnabledConnectorsThatNeedEachKey) {
    test::TempDir dir;
    ApiKeyManager::Options o;
    o.hosted_mode = [] { return false; };
    ApiKeyManager keys(dir / ".env", dir / "api_providers.yaml", o);
    ASSERT_TRUE(keys.add_custom_provider("Acme", "ACME_API_KEY", "CRM"));
    // The key is optional so that the list below can hold both a connector with no key at all and
    // one whose key is an empty string.
    auto connector = [](std::string name, std::optional<std::string> key) {
        MCPConfig c;
        c.name = std::move(name);
        c.required_api_key = std::move(key);
        return c;
    };
    // Two of the four connectors name "acme", the id that the provider added as "Acme" gets. "Sans
    // clé" and "Vide" need no key and must not appear under any provider.
    install_connector_key_source(keys, [&] {
        return std::vector<MCPConfig>{connector("Acme CRM", "acme"), connector("Sans clé", {}),
                                      connector("Acme ventes", "acme"), connector("Vide", "")};
    });
    auto status = keys.get_all_status();
    ASSERT_EQ(status.other_keys.size(), 2u);  // gladia, acme
    EXPECT_TRUE(status.other_keys[0].used_by_mcps.empty());
    EXPECT_EQ(status.other_keys[1].id, "acme");
    // Names come in the order the source gives them, each listed once.
    EXPECT_EQ(status.other_keys[1].used_by_mcps, (std::vector<std::string>{"Acme CRM", "Acme ventes"}));
}

}  // namespace
}  // namespace orbelo
