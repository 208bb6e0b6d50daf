// The script runner's cost around a small script: describe, and a run that returns at once,
// beside `python3 script.py` alone (the interpreter starting and loading the same file) and
// the harness started by hand without the runner; then one run of an empty script inside the
// sandbox (bubblewrap) against one outside it (under the supervisor, as where bubblewrap cannot
// make its namespaces). The empty script lies in a project of a data folder that holds forty
// others, an installed instance's folder stands in the home folder: the sandbox masks them all,
// with the program's files read-only (target: a ratio of 1.2 at most). All are interleaved,
// one of each per round, median over the rounds, in one run.
//
//   bench_script_runner [rounds=20]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "workspace/projects/miniapp_settings.hpp"
#include "workspace/projects/script_runner.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace orbelo;
using namespace orbelo::workspace;

namespace {

const char* const SCRIPT = R"(# /// script
# [tool.orbelo]
# description = "Somme"
# ///
def describe():
    return {"title": "Somme", "form": [{"id": "a", "type": "number", "label": "A"}]}

def run(inputs):
    return {"report": "ok", "sum": inputs.get("a", 0) + 1}

if __name__ == "__main__":
    run({"a": 1})
)";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

bool run_ok(const std::vector<std::string>& argv, const std::string& input = {}) {
    ProcessOptions o;
    o.argv = argv;
    o.env = current_environment();
    auto r = run_process(o, input, std::chrono::seconds(60));
    return r && r->exit_code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    ProcessOptions find;
    find.argv = {"python3", "-c", "import sys; print(sys.executable)"};
    auto found = run_process(find, {}, std::chrono::seconds(60));
    if (!found || found->exit_code != 0) {
        std::fprintf(stderr, "python3 absent\n");
        return 77;
    }
    const std::string python = trim(found->stdout_text);
    const fs::path dir = fs::temp_directory_path() / ("orbelo_bench_runner_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = dir / "script.py";
    (void)write_file_atomic(script, SCRIPT);
    const std::string harness = (python_modules_dir() / "harness.py").string();

    ScriptRunnerOptions options;
    options.settings = [&] { return Json{{"miniapp", {{"python_executable", python}}}}; };
    options.working_dir = dir;
    options.report_usage = [](const Json&, const std::string&) {};
    options.script_keys = [] { return ScriptKeys{}; };
    ScriptRunner runner(options);
    // The places the sandbox masks: this run's data folder (forty projects, uploads, keys),
    // an installed instance's folder in the home folder.
    const fs::path data = dir / "data", home = dir / "home";
    for (int p = 0; p < 40; ++p) {
        const fs::path project = data / "projects" / ("projet-" + std::to_string(p));
        fs::create_directories(project / "runs");
        (void)write_file_atomic(project / "meta.json", "{}");
    }
    fs::create_directories(data / "chat-uploads" / "conv");
    (void)write_file_atomic(data / ".env", "MISTRAL_API_KEY=cle\n");
    (void)write_file_atomic(data / ".orbelo_csrf", "jeton");
    fs::create_directories(home / ".local" / "share" / "Orbelo");
    (void)write_file_atomic(home / ".local" / "share" / "Orbelo" / ".env", "MISTRAL_API_KEY=cle\n");
    Environment env = current_environment();
    env["HOME"] = home.string();
    options.environment = [env] { return env; };
    options.data_dir = data;
    const fs::path empty = data / "projects" / "projet-7" / "script.py";
    (void)write_file_atomic(empty, "def run(inputs):\n    return {}\n");
    ScriptRunner inside(options);
    ScriptRunnerOptions outside_options = options;
    outside_options.sandbox = "";
    ScriptRunner outside(outside_options);
    const bool sandboxed = sandbox_usable(SANDBOX_PROGRAM);

    std::vector<double> alone, by_hand, describe, run, in_sandbox, out_of_sandbox;
    int failures = 0;
    for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the caches and is dropped
        auto t = Clock::now();
        failures += !run_ok({python, script.string()});
        const double a = ms_since(t);
        t = Clock::now();
        failures += !run_ok({python, harness, script.string(), "run"}, "{\"a\": 1}");
        const double h = ms_since(t);
        t = Clock::now();
        failures += !runner.describe(script).ok;
        const double d = ms_since(t);
        t = Clock::now();
        failures += !runner.run(script, Json{{"a", 1}}).ok;
        const double r = ms_since(t);
        t = Clock::now();
        failures += !inside.run(empty, Json::object()).ok;
        const double in = ms_since(t);
        t = Clock::now();
        failures += !outside.run(empty, Json::object()).ok;
        const double out = ms_since(t);
        if (i == 0) continue;
        in_sandbox.push_back(in);
        out_of_sandbox.push_back(out);
        alone.push_back(a);
        by_hand.push_back(h);
        describe.push_back(d);
        run.push_back(r);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);

    const double base = median(alone);
    std::printf("rounds: %d (failures: %d), interpreter %s\n", rounds, failures, python.c_str());
    std::printf("python3 script.py alone     median %7.1f ms\n", base);
    std::printf("harness by hand (run)       median %7.1f ms  x%.2f\n", median(by_hand), median(by_hand) / base);
    std::printf("runner describe             median %7.1f ms  x%.2f  overhead %+.1f ms\n", median(describe),
                median(describe) / base, median(describe) - base);
    std::printf("runner run                  median %7.1f ms  x%.2f  overhead %+.1f ms\n", median(run),
                median(run) / base, median(run) - base);
    std::printf("runner's own part of a run (runner run - harness by hand): %+.1f ms\n", median(run) - median(by_hand));
    const double in = median(in_sandbox), out = median(out_of_sandbox);
    std::printf("empty script, %s median %7.1f ms\n", sandboxed ? "in the sandbox      " : "(no sandbox here)   ", in);
    std::printf("empty script, supervisor    median %7.1f ms\n", out);
    std::printf("sandbox / outside ratio: %.2f (%+.1f ms; target 1.2 at most)\n", out > 0 ? in / out : 0.0, in - out);
    return failures ? 1 : 0;
}
