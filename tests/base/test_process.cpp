/*
 * Runs real small programs to check how child processes are started, fed, read, limited and ended.
 * The first part goes through run_process, which takes options, input and an optional time-out and
 * gives back one result with exit status and outputs. The second part drives a ChildProcess step
 * by step: spawn, write and read lines, then wait, stop or destroy. Tests that depend on timing
 * first read a line or wait for a state, so that the child is known to be ready before it is
 * signalled. The helpers turn a failed start into a test failure and poll until a process is gone.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

constexpr const char* PYTHON = "/usr/bin/python3";

// Options with only the arguments set; a test then changes just the fields it is about.
ProcessOptions opts(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    return o;
}

// Success here means the child could be started and its end collected. A non-zero exit, a signal
// or a time-out is still a value, to be checked by the caller. The options are taken by value, so
// a test can pass the same object again after changing a field. If the start fails, the failure is
// recorded and an empty result lets the test go on.
ProcessResult run_ok(ProcessOptions o, const std::string& input = {},
                     std::optional<std::chrono::milliseconds> timeout = {}) {
    auto r = run_process(std::move(o), input, timeout);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message + " / " + r.error().detail);
    return r ? *r : ProcessResult{};
}

// True once the process is gone (or only a zombie nobody reaps yet), within a generous bound.
bool ends_within(pid_t pid, std::chrono::milliseconds bound) {
    return test::wait_until(
        [&] {
            // The process can vanish between this check and opening its stat file. The line is
            // then empty, the result is false, and the next poll finds it gone.
            if (!process_exists(pid)) return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The state letter follows the program name in parentheses. The name may itself
            // contain ")", hence the search from the end: in "123 (sleep) Z 1" the last ")" is at
            // index 10 and the state at 12.
            auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        },
        bound);
}

// One program run with its expected result. A child ended by a signal has exit_code -1 and the
// signal in term_signal; a normal exit has term_signal 0.
struct RunCase {
    const char* name;
    std::vector<std::string> argv;
    int exit_code;
    int term_signal;
    std::string out;
    std::string err;
};

class RunProcessTable : public testing::TestWithParam<RunCase> {};

TEST_P(RunProcessTable, ExitStatusAndOutputs) {
    const RunCase& c = GetParam();
    ProcessResult r = run_ok(opts(c.argv));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunProcessTable,
    testing::Values(RunCase{"success", {"true"}, 0, 0, "", ""},
                    RunCase{"exit_code", {"sh", "-c", "exit 3"}, 3, 0, "", ""},
                    RunCase{"both_streams", {"sh", "-c", "echo out; echo err >&2; exit 1"}, 1, 0, "out\n", "err\n"},
                    RunCase{"killed_by_signal", {"sh", "-c", "kill -TERM $$"}, -1, SIGTERM, "", ""},
                    // Every argument reaches the program as it is: no shell splits or expands it.
                    RunCase{"literal_arguments",
                            {"printf", "%s|", "a b", "\"q\" 'r'", "x; echo pwned", "$HOME", "*", "`id`", ""},
                            0,
                            0,
                            "a b|\"q\" 'r'|x; echo pwned|$HOME|*|`id`||",
                            ""},
                    // stdin is /dev/null by default: cat ends at once.
                    RunCase{"stdin_null", {"cat"}, 0, 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, LargeInputAndOutputsFlowConcurrently) {
    // cat writes back while we still feed it: feeding everything first would deadlock.
    std::string input;
    // Builds slightly more than 1 MiB, well above the default 64 KiB of a Linux pipe. Numbered
    // lines make lost or reordered pieces show up in the comparison.
    for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    ProcessResult r = run_ok(opts({"cat"}), input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.size(), input.size());
    // Compared as a boolean so that a failure does not print two texts of a megabyte each.
    EXPECT_TRUE(r.stdout_text == input);

    // Both streams far beyond a pipe's capacity at the same time.
    r = run_ok(opts({PYTHON, "-c",
                     "import sys\n"
                     "for i in range(40):\n"
                     "    sys.stdout.write('o' * 50000); sys.stdout.flush()\n"
                     "    sys.stderr.write('e' * 50000); sys.stderr.flush()\n"}));
    EXPECT_EQ(r.exit_code, 0);
    // 40 rounds of 50000 characters make 2000000 on each stream.
    EXPECT_EQ(r.stdout_text, std::string(2'000'000, 'o'));
    EXPECT_EQ(r.stderr_text, std::string(2'000'000, 'e'));
}

TEST(RunProcess, InputToAChildThatDoesNotReadIsDropped) {
    // The child exits without reading: the write fails with EPIPE, which must not kill us.
    ProcessResult r = run_ok(opts({"sh", "-c", "exec 0<&-; echo done"}), std::string(4 << 20, 'x'));
    // The shell closes its standard input before echo, so the 4 MiB cannot be delivered. The run
    // still counts as a success and keeps the output.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "done\n");
}

TEST(ChildEnvironment, OnlyAllowListedVariablesPass) {
    test::EnvGuard env;
    env.set("MY_SECRET_TOKEN", "s3cr3t").set("MISTRAL_API_KEY", "k").set("LC_TIME", "fr_FR.UTF-8");
    env.set("HOME", "/home/someone").set("ORBELO_DATA_DIR", "/data/orbelo");

    Environment base = base_child_environment();
    EXPECT_EQ(base.count("MY_SECRET_TOKEN"), 0u);
    EXPECT_EQ(base.count("MISTRAL_API_KEY"), 0u);
    EXPECT_EQ(base["LC_TIME"], "fr_FR.UTF-8");
    EXPECT_EQ(base["HOME"], "/home/someone");
    EXPECT_EQ(base["ORBELO_DATA_DIR"], "/data/orbelo");
    // The unfiltered environment does contain the variable, which shows that its absence above
    // comes from the filter and not from a failed set.
    EXPECT_EQ(current_environment()["MY_SECRET_TOKEN"], "s3cr3t");

    ProcessResult r = run_ok(opts({"env"}));
    EXPECT_EQ(r.stdout_text.find("MY_SECRET_TOKEN"), std::string::npos) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("MISTRAL_API_KEY"), std::string::npos);
    EXPECT_NE(r.stdout_text.find("HOME=/home/someone\n"), std::string::npos);

    // An explicit environment is exactly what the child gets.
    ProcessOptions o = opts({"env"});
    o.env = Environment{{"PATH", "/usr/bin:/bin"}, {"FOO", "bar baz"}};
    r = run_ok(o);
    // The variables come out in name order although PATH was given first.
    EXPECT_EQ(r.stdout_text, "FOO=bar baz\nPATH=/usr/bin:/bin\n");
}

TEST(RunProcess, ProgramIsLookedUpOnTheChildPath) {
    test::TempDir dir;
    auto script = dir.write("bin/orbelo-test-tool", "#!/bin/sh\necho tool \"$1\"\n");
    // The lookup wants an executable file, and writing the script does not by itself set the
    // execute bits.
    chmod(script.c_str(), 0755);

    ProcessOptions o = opts({"orbelo-test-tool", "x"});
    // The tool's folder is only on the PATH given to the child, so finding it shows that this PATH
    // is the one searched.
    o.env = Environment{{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run_ok(o).stdout_text, "tool x\n");

    // Not on this process's PATH: without the child's PATH it is not found.
    auto missing = run_process(opts({"orbelo-test-tool"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(RunProcess, RunsInTheGivenFolder) {
    test::TempDir dir;
    ProcessOptions o = opts({"pwd", "-P"});
    o.cwd = dir.path();
    // With -P, pwd prints the path with symbolic links resolved, so the expected folder has to be
    // made canonical too.
    EXPECT_EQ(run_ok(o).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

// A child asked to keep its files private makes them 0600 and its folders 0700 under the
// loosest umask; another keeps the umask it inherits, and so does this process.
TEST(RunProcess, PrivateFilesOfAChildWhateverTheUmask) {
    test::TempDir dir;
    // The mask belongs to the whole process. It is set to 0, the loosest value, and the old one is
    // kept to be put back at the end.
    const mode_t before = ::umask(0);
    for (const bool private_files : {true, false}) {
        const std::string tag = private_files ? "private" : "inherited";
        ProcessOptions o = opts({"sh", "-c", "echo x > " + tag + ".txt && mkdir " + tag});
        o.cwd = dir.path();
        o.private_files = private_files;
        run_ok(o);
        struct stat file = {};
        struct stat folder = {};
        ASSERT_EQ(::stat((dir / (tag + ".txt")).c_str(), &file), 0);
        ASSERT_EQ(::stat((dir / tag).c_str(), &folder), 0);
        // With an inherited mask of 0, the usual creation modes 0666 and 0777 come through
        // unchanged. The private modes are what a mask of 0077 gives: 0666 becomes 0600 and 0777
        // becomes 0700.
        EXPECT_EQ(file.st_mode & 0777, private_files ? 0600u : 0666u) << tag;
        EXPECT_EQ(folder.st_mode & 0777, private_files ? 0700u : 0777u) << tag;
    }
    // umask can only be read by setting it. This call restores the old mask and, by returning 0,
    // shows that starting the children left this process's mask alone.
    EXPECT_EQ(::umask(before), 0u);
}

// A start that must fail, with the kind of error and a piece of its message. An absent cwd leaves
// the working folder unset.
struct StartFailure {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    ErrorKind kind;
    const char* message_part;
};

class StartFailures : public testing::TestWithParam<StartFailure> {};

TEST_P(StartFailures, AreErrorsWithAFrenchMessage) {
    const StartFailure& c = GetParam();
    ProcessOptions o = opts(c.argv);
    o.cwd = c.cwd;
    auto r = run_process(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;

    // The same options through the other entry point: spawn itself has to report the failure,
    // rather than return a child that ends at once.
    auto child = ChildProcess::spawn(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailures,
    testing::Values(
        StartFailure{"not_on_path",
                     {"orbelo-no-such-program"},
                     {},
                     ErrorKind::not_found,
                     "Programme introuvable : orbelo-no-such-program"},
        // Found only by execve failing in the child.
        StartFailure{
            "absolute_missing", {"/nonexistent/orbelo-prog"}, {}, ErrorKind::not_found, "Programme introuvable"},
        StartFailure{"not_executable", {"/etc/passwd"}, {}, ErrorKind::invalid_input, "non exécutable"},
        StartFailure{
            "missing_cwd", {"true"}, "/nonexistent/orbelo-dir", ErrorKind::not_found, "Dossier de travail introuvable"},
        StartFailure{"empty_argv", {}, {}, ErrorKind::invalid_input, "Aucun programme"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunProcess, TimeOutEndsTheChildAndItsChildren) {
    // The shell prints its background child's id, then waits for it.
    ProcessResult r = run_ok(opts({"sh", "-c", "sleep 30 & echo $!; wait"}), {}, 200ms);
    // The result carries the signal that ended the shell, the direct child. The sleep is a
    // separate process, so its end has to be checked through its id.
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGTERM);
    ASSERT_FALSE(r.stdout_text.empty());
    pid_t grandchild = std::stoi(r.stdout_text);
    EXPECT_TRUE(ends_within(grandchild, test::WAIT_BOUND)) << "sleep " << grandchild << " survived";
}

TEST(RunProcess, TimeOutKillsAChildThatIgnoresTerm) {
    // An ignored signal stays ignored across exec, so the sleep ignores TERM as well. If only the
    // sleep were killed, the shell would go on and print "late"; the empty output rules that out.
    ProcessResult r = run_ok(opts({"sh", "-c", "trap '' TERM; sleep 30; echo late"}), {}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.stdout_text, "");
}

TEST(RunProcess, FileSizeLimitStopsALargeWrite) {
    test::TempDir dir;
    auto target = dir / "big";
    // 64 blocks of 65536 bytes make 4 MiB, four times the limit set below, so the write is cut off
    // after at most 16 blocks.
    ProcessOptions o = opts({"dd", "if=/dev/zero", "of=" + target.string(), "bs=65536", "count=64"});
    o.limits.file_size_bytes = 1 << 20;
    ProcessResult r = run_ok(o);
    EXPECT_NE(r.exit_code, 0);  // SIGXFSZ, or an error exit when the signal is ignored
    EXPECT_LE(std::filesystem::file_size(target), 1u << 20);

    // The same command without limits writes the full 4194304 bytes, which shows that the limit,
    // and not dd or the folder, stopped the first run.
    o.limits = {};
    EXPECT_EQ(run_ok(o).exit_code, 0);
    EXPECT_EQ(std::filesystem::file_size(target), 64u * 65536);
}

TEST(RunProcess, AddressSpaceLimitStopsALargeAllocation) {
    ProcessOptions o = opts({PYTHON, "-c", "b = bytearray(768 * 1024 * 1024); print('allocated')"});
    // 256 MiB leaves room for the interpreter to start but not for the 768 MiB array. Python then
    // reports a MemoryError and exits by itself, hence the check on its message.
    o.limits.address_space_bytes = 256ull << 20;
    ProcessResult r = run_ok(o);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.stderr_text.find("MemoryError"), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
}

TEST(RunProcess, StreamsAndBoundsTheOutput) {
    // Handed over piece by piece, nothing kept: the pieces make the whole output.
    ProcessOptions o = opts({PYTHON, "-c", "import sys\nfor i in range(3000): print('ligne', i, flush=True)"});
    std::string seen;
    int pieces = 0;
    // With a callback set, the output goes there and stdout_text stays empty. The view is copied
    // into the string at once, so nothing depends on the chunk after the call returns.
    o.on_stdout = [&](std::string_view chunk) {
        seen.append(chunk);
        ++pieces;
    };
    ProcessResult r = run_ok(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(seen.substr(0, 8), "ligne 0\n");
    EXPECT_EQ(seen.substr(seen.size() - 11), "ligne 2999\n");

    // A child that writes without end is ended past the limit, long before the time-out.
    o = opts({"sh", "-c", "echo begin >&2; exec yes"});
    // Going over this limit ends the child, whereas the stderr limit below only cuts what is kept.
    // The exec turns the shell into yes itself, and the kept text is exactly 100000 bytes however
    // the reads were cut.
    o.stdout_limit = 100000;
    r = run_ok(o, {}, 60s);
    EXPECT_TRUE(r.output_exceeded);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.stdout_text.size(), 100000u);
    EXPECT_EQ(r.stderr_text, "begin\n");

    // Standard error past its bound is read and dropped: the child is not held up by it.
    o = opts({PYTHON, "-c", "import sys\nsys.stderr.write('e' * 3000000)\nprint('fini')"});
    o.stderr_limit = 1000;
    // Had the child been held up on its 3000000 characters, it could not have reached the print
    // that follows them.
    r = run_ok(o, {}, 60s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "fini\n");
    EXPECT_EQ(r.stderr_text, std::string(1000, 'e'));
    EXPECT_TRUE(r.stderr_truncated);
}

// ---- ChildProcess -----------------------------------------------------------------------

std::unique_ptr<ChildProcess> spawn_ok(ProcessOptions o) {
    auto c = ChildProcess::spawn(std::move(o));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    // Passes ownership of the child to the caller. After a failed spawn it returns null, which is
    // why callers check the pointer before using it.
    return c ? std::move(*c) : nullptr;
}

TEST(ChildProcess, ReadsLinesWithATimeOut) {
    ProcessOptions o = opts({"cat"});
    // With the default /dev/null as input, cat would end at once and there would be nothing to
    // write to.
    o.stdin_mode = StdinMode::pipe;
    auto child = spawn_ok(o);
    ASSERT_TRUE(child);

    ASSERT_TRUE(child->write_stdin("first\nsecond\npart"));
    // Both lines arrived through one write, perhaps in one read. The first call must keep what
    // follows its line for the second.
    EXPECT_EQ(child->read_line(test::WAIT_BOUND), "first");
    EXPECT_EQ(child->read_line(test::WAIT_BOUND), "second");
    // "part" has no line end yet: the read gives up after its time-out and keeps it.
    EXPECT_EQ(child->read_line(50ms), std::nullopt);
    EXPECT_TRUE(child->running());
    ASSERT_TRUE(child->write_stdin("ial\n"));
    EXPECT_EQ(child->read_line(test::WAIT_BOUND), "partial");

    ASSERT_TRUE(child->write_stdin("last without end"));
    // Closing the pipe is how cat learns that its input is over. It then exits, and the unfinished
    // last line is handed over because no line end can follow any more.
    child->close_stdin();
    EXPECT_EQ(child->read_line(test::WAIT_BOUND), "last without end");
    EXPECT_EQ(child->read_line(test::WAIT_BOUND), std::nullopt);  // end of stream
    auto result = child->wait(test::WAIT_BOUND);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_FALSE(child->running());
    EXPECT_FALSE(child->write_stdin("closed"));
}

TEST(ChildProcess, ReadAllKeepsBothStreamsFlowing) {
    // stderr is far beyond a pipe's capacity before stdout ends: reading stdout alone would hang.
    auto child = spawn_ok(opts({PYTHON, "-c",
                                "import sys\n"
                                "sys.stderr.write('e' * 1000000); sys.stderr.flush()\n"
                                "print('out')\n"}));
    ASSERT_TRUE(child);
    // While waiting for stdout to end, this call has to take in stderr too and keep it, so that
    // the next call can still return the 1000000 characters.
    EXPECT_EQ(child->read_all_stdout(), "out\n");
    EXPECT_EQ(child->read_all_stderr(), std::string(1000000, 'e'));
    auto result = child->wait(test::WAIT_BOUND);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
}

TEST(ChildProcess, WriteToAChildThatExitedFailsWithoutSigpipe) {
    // The default SIGPIPE action would end this test program.
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);
    ProcessOptions o = opts({"true"});
    o.stdin_mode = StdinMode::pipe;
    auto child = spawn_ok(o);
    ASSERT_TRUE(child);
    // Waiting first makes sure that the reading end of the pipe is closed. Without it, the write
    // could race with the exit and partly succeed.
    ASSERT_TRUE(child->wait(test::WAIT_BOUND));
    EXPECT_FALSE(child->write_stdin(std::string(1 << 20, 'x')));
    EXPECT_FALSE(child->write_stdin("again"));
}

TEST(ChildProcess, WaitTimesOutThenStopKillsAChildIgnoringTerm) {
    auto child = spawn_ok(opts({"sh", "-c", "trap '' TERM; echo ready; sleep 30"}));
    ASSERT_TRUE(child);
    ASSERT_EQ(child->read_line(test::WAIT_BOUND), "ready");  // the trap is in place
    // A wait that runs out is not an error and does not touch the child: it gives no result and
    // the child keeps running.
    EXPECT_EQ(child->wait(20ms), std::nullopt);
    EXPECT_TRUE(child->running());

    // TERM is ignored, so the 200 ms pass without effect and SIGKILL follows.
    ProcessResult r = child->stop(200ms);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_FALSE(child->running());
    // An unreaped zombie would still hold its id, so this shows that stop also collected the
    // child.
    EXPECT_FALSE(process_exists(child->pid()));
}

TEST(ChildProcess, StopEndsChildrenThatOutliveTheLeader) {
    // The shell ends on SIGTERM at once; its background child ignores TERM.
    auto child = spawn_ok(opts({"sh", "-c", "(trap '' TERM; sleep 30) & echo $!; wait"}));
    ASSERT_TRUE(child);
    auto line = child->read_line(test::WAIT_BOUND);
    ASSERT_TRUE(line);
    pid_t grandchild = std::stoi(*line);
    // The result is the shell's own, ended by SIGTERM. The sleep inherits the ignored TERM, so it
    // needs a signal it cannot ignore even though the leader is already gone.
    ProcessResult r = child->stop(5s);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_TRUE(ends_within(grandchild, test::WAIT_BOUND));
}

TEST(ChildProcess, WaitOnOneThreadAndStopOnAnotherAgree) {
    // As the hotkey worker's reader waits while stop() comes from another thread: one reap,
    // and no signal once the child is reaped (its id may already be someone else's).
    for (int i = 0; i < 20; ++i) {
        auto child = spawn_ok(opts({"sleep", "30"}));
        ASSERT_TRUE(child);
        std::optional<ProcessResult> waited;
        std::thread reader([&] { waited = child->wait(test::WAIT_BOUND); });
        ProcessResult stopped = child->stop(test::WAIT_BOUND);
        // waited is written by the other thread, so it is read only after the join.
        reader.join();
        ASSERT_TRUE(waited);
        EXPECT_EQ(waited->term_signal, SIGTERM);
        EXPECT_EQ(stopped.term_signal, SIGTERM);
        child->kill();  // reaped: nothing is sent
        EXPECT_FALSE(child->running());
    }
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        auto child = spawn_ok(opts({"sleep", "30"}));
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(process_exists(pid));
    }
    EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie
}

TEST(ProcessLookups, FindProgramAndProcessExists) {
    test::TempDir dir;
    auto tool = dir.write("tool", "#!/bin/sh\n");
    auto plain = dir.write("plain", "data\n");
    chmod(tool.c_str(), 0755);
    chmod(plain.c_str(), 0644);
    // Three entries: a folder that does not exist, an empty one, and the one holding the tool. The
    // search has to go past the first two.
    const std::string path = "/nonexistent::" + dir.path().string();

    EXPECT_EQ(find_program("tool", path), tool);
    // The file is there, but mode 0644 gives nobody the right to execute it, so it does not count
    // as a program.
    EXPECT_EQ(find_program("plain", path), std::nullopt);
    EXPECT_EQ(find_program("tool", std::string("/usr/bin")), std::nullopt);
    // A name containing a slash is taken as a path and needs no search.
    EXPECT_EQ(find_program(tool.string()), tool);
    EXPECT_EQ(find_program(""), std::nullopt);
    EXPECT_TRUE(find_program("sh").has_value());

    EXPECT_TRUE(process_exists(getpid()));
    // Process 1 usually belongs to root. An ordinary user may not signal it, and that refusal must
    // still count as existing.
    EXPECT_TRUE(process_exists(1));
    // For kill(), 0 means the caller's own process group and -1 means each process it may signal.
    // Neither names a single process, so both must be answered with false.
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

}  // namespace
}  // namespace orbelo
