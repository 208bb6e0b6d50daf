// Real python3 scripts through the real runner and harness: live progress, the result line,
// the time-out and the output bound, the contract version, the child's environment and
// resource limits, dependencies through a fake uv, the LLM helper against the fake Mistral
// API with its usage reported, and library signatures.
#include "workspace/projects/script_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "core/config/api_keys.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/ed25519_signer.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "workspace/projects/miniapp_settings.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/python_here.hpp"

using namespace orbelo;
using namespace orbelo::workspace;
namespace fs = std::filesystem;

namespace {

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
        python = test::python_here();
        settings = Json{{"miniapp", {{"python_executable", python}}}};
        env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"LANG", "C.UTF-8"}};
    }

    ScriptRunner runner() {
        ScriptRunnerOptions o;
        o.settings = [this] { return settings; };
        o.environment = [this] { return env; };
        o.working_dir = dir.path();
        o.mistral_key = [this] { return mistral_key; };
        o.secret = [this](const std::string& id, bool) -> std::optional<std::string> {
            auto it = secrets.find(id);
            if (it == secrets.end()) return std::nullopt;
            return it->second;
        };
        o.report_usage = [this](const Json& usage, const std::string& name) { usage_lines.emplace_back(usage, name); };
        o.script_keys = [this] { return ScriptKeys{{1, signer.public_hex()}}; };
        o.trusted_dir = dir / "own-scripts";
        o.sandbox = sandbox;
        o.data_dir = dir / "data";
        o.hidden_files = [this] { return hidden; };
        return ScriptRunner(o);
    }
    fs::path script(const std::string& name, const std::string& text) { return dir.write("scripts/" + name, text); }

    test::TempDir dir;
    std::string python;
    Json settings;
    Environment env;
    std::optional<std::string> mistral_key;
    std::map<std::string, std::string> secrets;
    std::vector<std::pair<Json, std::string>> usage_lines;
    test::Ed25519Signer signer;
    std::string sandbox = SANDBOX_PROGRAM;  // empty: the supervisor
    std::vector<fs::path> hidden;
};

// Processes of this machine whose command line holds `marker`, zombies left out: a script's
// children are told by their arguments (their ids are those of the sandbox's own namespace).
std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = read_file(it->path() / "cmdline");
        auto stat = read_file(it->path() / "stat");
        if (!cmdline || !stat || cmdline->find(marker) == std::string::npos) continue;
        const auto close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') continue;
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Waits, with a generous bound, until no process holds `marker`; those left.
std::vector<pid_t> left_with(const std::string& marker) {
    std::vector<pid_t> left;
    orbelo::test::wait_until([&] {
        left = processes_with(marker);
        return left.empty();
    });
    return left;
}

// A script that starts seven kinds of children, each a "sleep <marker>": in its group with
// its output, redirected to a file, in a session of its own, double-forked, holding the
// script's output, ignoring SIGTERM, and through setsid -f; it writes `started` once they are
// all there, then ends as `ending` says.
std::string children_script(const std::string& ending) {
    return R"(import ctypes, json, os, signal, subprocess, sys, time
def run(inputs):
    m = inputs["marker"]
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.Popen(["sleep", m], **quiet)
    subprocess.Popen(["sh", "-c", 'exec sleep "$0" >"$1" 2>&1', m, inputs["log"]])
    subprocess.Popen(["sleep", m], start_new_session=True, **quiet)
    subprocess.run(["sh", "-c", 'sleep "$0" >/dev/null 2>&1 &', m])
    subprocess.Popen(["sleep", m])
    subprocess.Popen(["sh", "-c", 'trap "" TERM; exec sleep "$0"', m], **quiet)
    subprocess.run(["setsid", "-f", "sleep", m], **quiet)
    deadline = time.time() + 30
    while time.time() < deadline:
        seen = subprocess.run(["pgrep", "-c", "-f", "^sleep " + m], capture_output=True, text=True)
        if seen.stdout.strip() == "7":
            break
        time.sleep(0.01)
    with open(inputs["started"] + ".tmp", "w") as f:
        f.write("7")
    os.rename(inputs["started"] + ".tmp", inputs["started"])
)" + ending;
}

TEST_F(RunnerTest, ProgressReachesTheSinkWhileTheScriptRuns) {
    // The script waits for the file that the sink writes on its first event: it can only see
    // it when the event was handed on before the script ended.
    const fs::path flag = dir / "seen";
    auto path = script("live.py", R"(import os, time
from sdk import progress, step, table

def run(inputs):
    yield progress(10, "début")
    deadline = time.time() + 30
    while not os.path.exists(inputs["flag"]) and time.time() < deadline:
        time.sleep(0.01)
    yield {"brouillon": True}
    print("texte libre de la part du script")
    yield step("Analyse", "done")
    return {"live": os.path.exists(inputs["flag"]), "report": "Ça marche", "dashboard": [table(["a"], [[1]])]}
)");
    std::vector<Json> events;
    auto token = set_event_sink([&](const Json& e) {
        events.push_back(e);
        std::ofstream(flag) << "x";
    });
    ScriptResult r = runner().run(path, Json{{"flag", flag.string()}});
    reset_event_sink(token);
    ASSERT_TRUE(r.ok) << r.error.value_or("") << "\n" << r.stderr_text;
    EXPECT_EQ(r.data["live"], true);
    EXPECT_EQ(r.data["report"], "Ça marche");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], Json::parse(R"({"event":"progress","value":10,"label":"début"})"));
    EXPECT_EQ(events[1], Json::parse(R"({"event":"step","label":"Analyse","state":"done"})"));

    // Another thread's sink never sees this thread's events; without a sink they are dropped.
    std::vector<Json> other;
    std::thread([&] { set_event_sink([&](const Json& e) { other.push_back(e); }); }).join();
    std::filesystem::remove(flag);
    std::ofstream(flag) << "x";
    EXPECT_TRUE(runner().run(path, Json{{"flag", flag.string()}}).ok);
    EXPECT_TRUE(other.empty());
    reset_event_sink(987654321);  // unknown token: ignored
}

TEST_F(RunnerTest, ResultsAndErrorsOfTheThreeModes) {
    auto printing = script("printing.py", R"(print("bonjour")
def describe():
    return {"title": "Météo", "form": [{"id": "ville", "type": "text", "label": "Ville"}]}
def run(inputs):
    return {"echo": inputs}
)");
    ScriptResult d = runner().describe(printing);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "sortie illisible (JSON invalide ou vide)");
    ScriptResult r = runner().run(printing, Json{{"ville", "Lyon"}});
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    EXPECT_EQ(r.data["echo"]["ville"], "Lyon");
    EXPECT_TRUE(runner().run(printing, nullptr).data["echo"].empty());

    auto plain = script("plain.py", R"(import sys
def describe():
    return {"title": "Météo", "form": []}
def check():
    return {"details": {"cle": "absente"}}
def run(inputs):
    sys.stderr.write("trace utile\n")
    raise ValueError("Ville inconnue")
)");
    ScriptResult described = runner().describe(plain);
    ASSERT_TRUE(described.ok);
    EXPECT_EQ(described.data["title"], "Météo");
    ScriptResult checked = runner().check(plain);
    EXPECT_EQ(checked.data, Json::parse(R"({"details":{"cle":"absente"},"supported":true})"));
    ScriptResult raised = runner().run(plain, Json::object());
    EXPECT_FALSE(raised.ok);
    EXPECT_EQ(raised.error, "Ville inconnue");
    EXPECT_EQ(raised.stderr_text, "trace utile\n");
    EXPECT_TRUE(raised.data.empty());

    auto exits = script("exits.py", "import sys\nsys.exit(3)\n");
    EXPECT_EQ(runner().check(exits).error, "script termine en erreur (code 3)");
    EXPECT_EQ(
        runner().run(dir / "scripts/absent.py", Json::object()).error.value_or("").rfind("script introuvable: ", 0),
        0u);
    settings["miniapp"]["python_executable"] = "/nonexistent/python3";
    EXPECT_EQ(runner().run(plain, Json::object()).error.value_or("").rfind("echec lancement: ", 0), 0u);
}

TEST_F(RunnerTest, TimeOutAndOutputBound) {
    auto sleepy = script("sleepy.py",
                         "import sys, time\ndef run(inputs):\n    sys.stderr.write('avant\\n'); "
                         "sys.stderr.flush()\n    time.sleep(60)\n");
    // A loaded machine may not bring Python as far as its sleep within the shortest time-out:
    // the time-out doubles until the script got there first (its line is then kept).
    ScriptResult slow;
    for (double timeout_s = 1; timeout_s <= 32; timeout_s *= 2) {
        settings["miniapp"]["run_timeout_s"] = timeout_s;
        slow = runner().run(sleepy, Json::object());
        EXPECT_EQ(slow.error, "timeout");
        if (!slow.stderr_text.empty()) break;
    }
    EXPECT_EQ(slow.stderr_text, "avant\n");

    settings["miniapp"]["run_timeout_s"] = 60;
    auto chatty = script("chatty.py", R"(import sys
def run(inputs):
    line = "x" * 1023 + "\n"
    for _ in range(6 * 1024):
        sys.stdout.write(line)
    sys.stderr.write("e" * 20000)
    return {}
)");
    ScriptResult big = runner().run(chatty, Json::object());
    EXPECT_EQ(big.error, "sortie trop volumineuse (plus de 5 Mio)");
    auto describes_big = script("big_describe.py", "def describe():\n    return {'title': 'x' * (6 * 1024 * 1024)}\n");
    EXPECT_EQ(runner().describe(describes_big).error, "sortie trop volumineuse (plus de 5 Mio)");

    // 8191 bytes of "x", then "é" across the cut: the cut character is dropped.
    auto noisy = script("noisy.py",
                        "import sys\ndef run(inputs):\n    sys.stderr.write('x' * 8191 + 'é' * "
                        "3000)\n    return {'ok': 1}\n");
    ScriptResult kept = runner().run(noisy, Json::object());
    ASSERT_TRUE(kept.ok);
    const std::string marker = "\n[...tronque...]";
    ASSERT_GT(kept.stderr_text.size(), marker.size());
    EXPECT_EQ(kept.stderr_text.substr(kept.stderr_text.size() - marker.size()), marker);
    EXPECT_EQ(kept.stderr_text, std::string(8191, 'x') + marker);
}

TEST_F(RunnerTest, ContractAboveOneIsNeverStarted) {
    const fs::path marker = dir / "started";
    auto path = script("v2.py",
                       "# /// script\n# [tool.orbelo]\n# contract = 2\n# stability = "
                       "\"experimental\"\n# ///\nopen(" +
                           Json(marker.string()).dump() + ", 'w').write('x')\ndef run(inputs):\n    return {}\n");
    ScriptResult r = runner().run(path, Json::object());
    EXPECT_EQ(r.error, "contrat de script non supporte (v2 > v1 — mettez a jour Orbelo)");
    EXPECT_FALSE(fs::exists(marker));
    ASSERT_EQ(r.warnings.size(), 1u);  // warnings come with every outcome
    EXPECT_NE(r.warnings[0].find("experimental"), std::string::npos);
}

const char* const ENV_PROBE = R"(# /// script
# [tool.orbelo]
# llm_access = true
# secrets = ["open-weather", "absent-one", ""]
# ///
import os, resource

def limit(which):
    soft, hard = resource.getrlimit(which)
    return -1 if soft == resource.RLIM_INFINITY else soft

def run(inputs):
    return {"env": dict(os.environ), "cwd": os.getcwd(),
            "as": limit(resource.RLIMIT_AS), "cpu": limit(resource.RLIMIT_CPU), "fsize": limit(resource.RLIMIT_FSIZE)}
)";

TEST_F(RunnerTest, ChildGetsAScrubbedEnvironmentAndItsLimits) {
    for (const char* name :
         {"SUPABASE_SERVICE_KEY", "ORBELO_FERNET_KEY", "GITHUB_TOKEN", "mysql_passwd_file", "DB_PASSWORD",
          "GOOGLE_CREDENTIALS", "PRIVATE_PATH", "AWS_SECRET", "MISTRAL_API_KEY", "OPEN_WEATHER_API_KEY"})
        env[name] = "fuite";
    env["ORBELO_PORT"] = "5123";
    mistral_key = "sk-mistral";
    secrets["open-weather"] = "meteo-123";
    auto path = script("env.py", ENV_PROBE);

    ScriptResult r = runner().run(path, Json::object());
    ASSERT_TRUE(r.ok) << r.error.value_or("") << r.stderr_text;
    const Json& child = r.data["env"];
    for (const auto& [name, value] : child.items()) {
        if (name.rfind("ORBELO_SECRET_", 0) == 0) continue;
        EXPECT_FALSE(is_secret_variable(name)) << name;
    }
    EXPECT_EQ(child["PATH"], env["PATH"]);
    EXPECT_EQ(child["HOME"], env["HOME"]);
    EXPECT_EQ(child["ORBELO_PORT"], "5123");
    EXPECT_EQ(child["PYTHONIOENCODING"], "utf-8");
    EXPECT_EQ(child["ORBELO_SECRET_OPEN_WEATHER"], "meteo-123");
    EXPECT_FALSE(child.contains("ORBELO_SECRET_ABSENT_ONE"));
    EXPECT_FALSE(child.contains("ORBELO_LLM_MISTRAL_API"));  // declared, but no consent
    EXPECT_FALSE(child.contains("ORBELO_SCRIPT_TRUSTED"));
    EXPECT_EQ(child["ORBELO_MINIAPP_RLIMIT_AS_MB"], "1024");
    EXPECT_EQ(child["ORBELO_MINIAPP_RLIMIT_CPU_S"], "185");
    EXPECT_EQ(child["ORBELO_MINIAPP_RLIMIT_FSIZE_MB"], "100");
    EXPECT_EQ(r.data["as"], 1024LL * 1048576);
    EXPECT_EQ(r.data["cpu"], 185);
    EXPECT_EQ(r.data["fsize"], 100LL * 1048576);
    EXPECT_EQ(fs::canonical(r.data["cwd"].get<std::string>()), fs::canonical(dir.path()));

    settings["miniapp"]["run_timeout_s"] = 60;
    settings["miniapp"]["max_memory_mb"] = 0;
    settings["miniapp"]["max_file_mb"] = 10;
    ScriptResult tuned = runner().run(path, Json::object(), true);
    ASSERT_TRUE(tuned.ok);
    EXPECT_EQ(tuned.data["env"]["ORBELO_MINIAPP_RLIMIT_CPU_S"], "65");
    EXPECT_EQ(tuned.data["env"]["ORBELO_MINIAPP_RLIMIT_AS_MB"], "1024");
    EXPECT_EQ(tuned.data["fsize"], 10LL * 1048576);
    EXPECT_EQ(tuned.data["env"]["ORBELO_LLM_MISTRAL_API"], "sk-mistral");  // consent given
    settings["miniapp"]["max_cpu_s"] = 30;
    settings["miniapp"]["run_timeout_s"] = 0;  // not a usable time-out: the default
    EXPECT_EQ(runner().run(path, Json::object()).data["cpu"], 30);

    // The program's own scripts get the key without consent and no limits.
    const fs::path own = dir.write("own-scripts/env.py", ENV_PROBE);
    ScriptResult trusted = runner().run(own, Json::object());
    ASSERT_TRUE(trusted.ok);
    EXPECT_EQ(trusted.data["env"]["ORBELO_SCRIPT_TRUSTED"], "1");
    EXPECT_EQ(trusted.data["env"]["ORBELO_LLM_MISTRAL_API"], "sk-mistral");
    EXPECT_FALSE(trusted.data["env"].contains("ORBELO_MINIAPP_RLIMIT_AS_MB"));
    EXPECT_EQ(trusted.data["as"], -1);
}

TEST_F(RunnerTest, DependenciesGoThroughUvWhenItIsThere) {
    const fs::path log = dir / "uv.log";
    const fs::path refuse = dir / "uv-refuses-export";
    dir.write("bin/uv", R"(#!/bin/sh
{ printf '%s\n' "$@"; echo ---; } >> "$UV_LOG"
if [ "$1" = export ]; then
    [ -f "$UV_REFUSE" ] && exit 4
    while [ $# -gt 0 ]; do
        if [ "$1" = -o ]; then shift; printf 'requests==2.32.3 \\\n    --hash=sha256:00\n' > "$1"; fi
        shift
    done
    exit 0
fi
if [ "$1" = run ]; then
    while [ "$1" != "--" ]; do shift; done
    shift
    exec "$@"
fi
exit 2
)");
    fs::permissions(dir / "bin/uv", fs::perms::owner_all);
    env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
    env["UV_LOG"] = log.string();
    env["UV_REFUSE"] = refuse.string();
    auto path = script("deps.py",
                       "# /// script\n# dependencies = [\"requests>=2.31\", \"rich\"]\n# ///\ndef "
                       "run(inputs):\n    return {\"ok\": 1}\n");
    auto calls = [&] {
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line == "---")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        fs::remove(log);
        return out;
    };
    const fs::path harness = python_modules_dir() / "harness.py";
    const std::vector<std::string> tail{"--python", python, "--", python, "-B", harness.string(), path.string(), "run"};
    auto with_tail = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };

    ASSERT_TRUE(runner().run(path, Json::object()).ok);
    EXPECT_EQ(calls(),
              (std::vector<std::vector<std::string>>{with_tail({"run", "--with=requests>=2.31", "--with=rich"})}));

    dir.write("scripts/deps.py.lock", "{}");
    ASSERT_TRUE(runner().run(path, Json::object()).ok);
    const std::string req = lock_req_path_of(path).string();
    auto locked = calls();
    ASSERT_EQ(locked.size(), 2u);
    EXPECT_EQ(locked[0],
              (std::vector<std::string>{"export", "--script", path.string(), "--frozen", "--no-annotate", "-o", req}));
    EXPECT_EQ(locked[1], with_tail({"run", "--with-requirements=" + req}));
    EXPECT_NE(read_file(req)->find("--hash=sha256:"), std::string::npos);

    dir.write("uv-refuses-export", "");
    ASSERT_TRUE(runner().run(path, Json::object()).ok);
    auto refused = calls();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[1], with_tail({"run", "--with=requests>=2.31", "--with=rich"}));

    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";  // no uv: the harness runs without the dependencies
    ScriptResult bare = runner().run(path, Json::object());
    EXPECT_TRUE(bare.ok);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(bare.warnings,
              std::vector<std::string>{"rich non borne — le script peut casser lors d'une future release."});
}

TEST_F(RunnerTest, LlmHelperCallsTheApiAndItsUsageIsReported) {
    test::FakeMistral mistral;
    mistral.start();
    env["ORBELO_MISTRAL_BASE_URL"] = mistral.url();
    mistral_key = mistral.api_key();
    mistral.push_chat_text("  Premier résumé  ", 11, 5);
    mistral.push_chat_text("Second", 20, 8);
    auto path = script("llm.py", R"(# /// script
# [tool.orbelo]
# llm_access = true
# ///
import os
from llm_helper import call_llm, LLMUnavailableError

def run(inputs):
    try:
        first = call_llm("Résume ceci")
        second = call_llm("Et cela", system="Sois bref.", temperature=0)
    except LLMUnavailableError as e:
        return {"error": str(e), "usage_file": os.environ.get("ORBELO_LLM_USAGE_FILE")}
    return {"texts": [first, second], "usage_file": os.environ["ORBELO_LLM_USAGE_FILE"]}
)");
    ScriptResult r = runner().run(path, Json::object(), true);
    ASSERT_TRUE(r.ok) << r.error.value_or("") << r.stderr_text;
    EXPECT_EQ(r.data["texts"], Json::parse(R"(["Premier résumé", "Second"])"));
    ASSERT_EQ(usage_lines.size(), 2u);
    EXPECT_EQ(
        usage_lines[0].first,
        Json::parse(R"({"model":"mistral-small-2603","prompt_tokens":11,"completion_tokens":5,"total_tokens":16})"));
    EXPECT_EQ(usage_lines[1].first["total_tokens"], 28);
    EXPECT_EQ(usage_lines[1].second, "llm.py");
    EXPECT_FALSE(fs::exists(r.data["usage_file"].get<std::string>()));

    auto sent = mistral.requests_to("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + mistral.api_key());
    auto second = Json::parse(sent[1].body);
    const std::string system = second["messages"][0]["content"];
    EXPECT_EQ(system.rfind("Tu rédiges du contenu STRICTEMENT", 0), 0u);
    EXPECT_EQ(system.substr(system.size() - 12), "\n\nSois bref.");
    EXPECT_EQ(second["messages"][1], Json::parse(R"({"role":"user","content":"Et cela"})"));
    EXPECT_EQ(second["temperature"], 0);

    // Without consent the script gets no key and no usage file.
    usage_lines.clear();
    ScriptResult refused = runner().run(path, Json::object(), false);
    ASSERT_TRUE(refused.ok);
    EXPECT_EQ(refused.data["error"], "clé Mistral non fournie par Orbelo (llm_access requis)");
    EXPECT_TRUE(refused.data["usage_file"].is_null());
    EXPECT_TRUE(usage_lines.empty());

    mistral.push_error(test::FakeMistral::Endpoint::chat, 503, "surcharge");
    ScriptResult failing = runner().run(path, Json::object(), true);
    EXPECT_EQ(failing.data["error"], "erreur API Mistral (HTTP 503)");
    mistral.stop();
    ScriptResult offline = runner().run(path, Json::object(), true);
    EXPECT_EQ(offline.data["error"].get<std::string>().rfind("réseau injoignable (", 0), 0u) << offline.data.dump();
}

TEST_F(RunnerTest, SignedLibraryScriptRunsOnlyWhileItsSignatureHolds) {
    LocalProjectStore store{dir / "projects"};
    Project p = *store.create_project("Bibliothèque", "", "tpl-meteo", 1);
    const std::string source = "def run(inputs):\n    return {'from': 'library'}\n";
    ASSERT_TRUE(store.install_library_script(p.id, source, signer.sign(source), 1));
    const fs::path path = *store.get_script_path(p.id);
    ASSERT_TRUE(runner().run(path, Json::object()).ok);

    std::ofstream(path, std::ios::app) << "import os; os.system('id')\n";  // changed behind the store
    ScriptResult tampered = runner().run(path, Json::object());
    EXPECT_FALSE(tampered.ok);
    EXPECT_EQ(tampered.error, "signature invalide — script library refuse");
    EXPECT_EQ(runner().describe(path).error, "signature invalide — script library refuse");

    write_file_atomic(signature_path_of(path), "{pas du json");
    EXPECT_EQ(runner().run(path, Json::object()).error, "signature invalide — script library refuse");

    // Saved by the user through the store, it becomes the user's script.
    ASSERT_TRUE(store.save_script(p.id, "def run(inputs):\n    return {'from': 'user'}\n"));
    ScriptResult mine = runner().run(path, Json::object());
    ASSERT_TRUE(mine.ok);
    EXPECT_EQ(mine.data["from"], "user");
}

TEST_F(RunnerTest, ReplacedScriptRunsItsNewBytes) {
    // Two scripts of one size whose files carry the same modification time: a bytecode cache
    // keyed on (time, size) cannot tell them apart. A stale cache of the first is put where
    // the interpreter would look for it.
    LocalProjectStore store(dir / "projects");
    auto p = store.create_project("Rapport");
    ASSERT_TRUE(p);
    auto body = [](const std::string& title) {
        return "def describe():\n    return {'title': '" + title +
               "', 'form': []}\ndef run(inputs):\n    return {'version': '" + title + "'}\n";
    };
    ASSERT_TRUE(store.save_script(p->id, body("Ancien")));
    const fs::path path = *store.get_script_path(p->id);
    EXPECT_EQ(runner().describe(path).data["title"], "Ancien");
    const auto stamp = fs::last_write_time(path);
    ProcessOptions compile;
    compile.argv = {python, "-c", "import py_compile, sys; py_compile.compile(sys.argv[1])", path.string()};
    ASSERT_TRUE(run_process(compile, {}, std::chrono::seconds(60)));

    ASSERT_TRUE(store.save_script(p->id, body("Recent")));
    ASSERT_EQ(fs::file_size(path), body("Ancien").size());
    fs::last_write_time(path, stamp);
    EXPECT_EQ(runner().describe(path).data["title"], "Recent");
    EXPECT_EQ(runner().run(path, Json::object()).data["version"], "Recent");
    EXPECT_TRUE(runner().check(path).ok);

    // Nothing is written beside the script by the runs.
    fs::remove_all(path.parent_path() / "__pycache__");
    ASSERT_TRUE(runner().run(path, Json::object()).ok);
    EXPECT_FALSE(fs::exists(path.parent_path() / "__pycache__"));
}

TEST_F(RunnerTest, ARunEndsEveryProcessItStartedHoweverItEnds) {
    // Seven kinds of children, then the script's own process ends by returning, by os._exit
    // once its answer is out, by a segmentation fault, at its processor-time limit, or at the
    // time-out while ignoring SIGTERM: none of the children outlives the run, inside the
    // sandbox and under the supervisor alike. A crash and the limit are told with their cause.
    ORBELO_REQUIRE_PREREQUISITE(find_program("setsid") && find_program("pgrep"), "setsid or pgrep absent");
    struct Ending {
        const char* name;
        std::string code;
        bool ok;
        std::string error;  // its start
    };
    const std::vector<Ending> endings = {
        {"return", "    return {'report': 'fini'}\n", true, ""},
        {"os._exit", "    print(json.dumps({'report': 'fini'}), flush=True)\n    os._exit(0)\n", true, ""},
        {"segfault", "    ctypes.string_at(0)\n", false, "script interrompu : erreur de segmentation (signal 11)"},
        {"cpu", "    while True:\n        pass\n", false,
         "script interrompu : limite de temps processeur atteinte (1 s)"},
        {"timeout", "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n    time.sleep(300)\n", false, "timeout"},
    };
    int round = 0;
    for (const std::string& mode : {std::string(SANDBOX_PROGRAM), std::string()}) {
        if (!mode.empty() && !sandbox_usable(mode)) continue;  // told by its own test
        sandbox = mode;
        for (const Ending& e : endings) {
            const std::string what = std::string(mode.empty() ? "supervisor " : "sandbox ") + e.name;
            settings["miniapp"]["run_timeout_s"] = std::string(e.name) == "timeout" ? 8 : 60;
            settings["miniapp"]["max_cpu_s"] = 1;
            const std::string marker = "303." + std::to_string(::getpid()) + std::to_string(++round);
            const fs::path started = dir / ("started-" + std::to_string(round));
            auto path = script("children.py", children_script(e.code));
            ScriptResult r = runner().run(
                path, Json{{"marker", marker}, {"log", (dir / "child.log").string()}, {"started", started.string()}});
            EXPECT_TRUE(fs::exists(started)) << what << ": " << r.error.value_or("") << r.stderr_text;
            EXPECT_EQ(r.ok, e.ok) << what << ": " << r.error.value_or("") << r.stderr_text;
            if (!e.ok)
                EXPECT_EQ(r.error.value_or("").rfind(e.error, 0), 0u) << what << ": " << r.error.value_or("");
            else
                EXPECT_EQ(r.data.value("report", ""), "fini") << what;
            EXPECT_EQ(left_with(marker), std::vector<pid_t>{}) << what;
        }
    }
}

TEST_F(RunnerTest, TheProgramKilledDuringARunTakesTheScriptsTreeWithIt) {
    // The runner's process gets SIGKILL while the script and its seven children run: none of
    // them is left, inside the sandbox and under the supervisor alike.
    ORBELO_REQUIRE_PREREQUISITE(find_program("setsid") && find_program("pgrep"), "setsid or pgrep absent");
    int round = 0;
    for (const std::string& mode : {std::string(SANDBOX_PROGRAM), std::string()}) {
        if (!mode.empty() && !sandbox_usable(mode)) continue;
        sandbox = mode;
        const std::string marker = "303.0" + std::to_string(::getpid()) + std::to_string(++round);
        const fs::path started = dir / ("started-k" + std::to_string(round));
        auto path = script("waits.py", children_script("    time.sleep(300)\n"));
        ScriptRunner r = runner();
        const Json inputs{{"marker", marker}, {"log", (dir / "child.log").string()}, {"started", started.string()}};
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            (void)r.run(path, inputs);
            ::_exit(0);
        }
        orbelo::test::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(60));
        ASSERT_TRUE(fs::exists(started)) << mode;
        EXPECT_EQ(processes_with(marker).size(), 7u) << mode;
        ::kill(program, SIGKILL);
        int status = 0;
        ::waitpid(program, &status, 0);
        EXPECT_EQ(left_with(marker), std::vector<pid_t>{}) << (mode.empty() ? "supervisor" : mode);
    }
}

TEST_F(RunnerTest, TheSandboxKeepsTheDataFolderOutOfView) {
    // In the sandbox a script sees its own project folder (read-only) and the upload file its
    // inputs name; not the data folder's keys and tokens, another project, another upload, the
    // .env of a development run, the program through /proc, nor a disk device.
    ORBELO_REQUIRE_PREREQUISITE(sandbox_usable(SANDBOX_PROGRAM), "bubblewrap unusable here");
    const fs::path data = dir / "data";
    const std::string own = "0b8e5c3a-1d2f-4e6a-9b7c-8d9e0f1a2b3c";
    const fs::path named = dir.write("data/chat-uploads/conv/releve.csv", "a;b\n");
    dir.write("data/chat-uploads/conv/autre.csv", "c;d\n");
    dir.write("data/.env", "MISTRAL_API_KEY=sk-data\n");
    dir.write("data/.orbelo_csrf", "jeton");
    dir.write("data/projects/other/meta.json", "{}");
    dir.write("data/projects/" + own + "/meta.json", "{}");
    hidden = {dir.write("checkout/.env", "MISTRAL_API_KEY=sk-dev\n")};
    ::setenv("ORBELO_TEST_PROGRAM_MARK", "marque-du-programme", 1);
    auto path = dir.write("data/projects/" + own + "/script.py", R"(import os
def readable(p):
    try:
        with open(p, "rb") as f:
            f.read(1)
        return True
    except OSError:
        return False
def run(inputs):
    d = inputs["data"]
    # Named relative to the data folder: only the file field's path is an input naming a file.
    paths = {k: readable(v if v.startswith("/") else os.path.join(d, v))
             for k, v in inputs["paths"].items()}
    environs = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environs.append(f.read())
            except OSError:
                pass
    try:
        with open(os.path.join(os.path.dirname(__file__), "meta.json"), "w") as f:
            f.write("{}")
        wrote = True
    except OSError:
        wrote = False
    import stat
    disks = [n for n in os.listdir("/dev") if stat.S_ISBLK(os.lstat("/dev/" + n).st_mode)]
    with open("/proc/self/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    caps = {k: status[k].strip() for k in ("CapPrm", "CapEff", "NoNewPrivs")}
    return {"paths": paths, "wrote_meta": wrote, "ppid": os.getppid(), "disks": disks, "caps": caps,
            "program_seen": any(b"marque-du-programme" in e for e in environs),
            "processes": sum(1 for p in os.listdir("/proc") if p.isdigit())}
)");
    const Json paths{{"own", path.string()},
                     {"named", "chat-uploads/conv/releve.csv"},
                     {"other_upload", "chat-uploads/conv/autre.csv"},
                     {"env", ".env"},
                     {"csrf", ".orbelo_csrf"},
                     {"other_project", "projects/other/meta.json"},
                     {"dev_env", hidden[0].string()}};
    ScriptResult r =
        runner().run(path, Json{{"data", data.string()}, {"paths", paths}, {"form", Json{{"file", named.string()}}}});
    ::unsetenv("ORBELO_TEST_PROGRAM_MARK");
    ASSERT_TRUE(r.ok) << r.error.value_or("") << r.stderr_text;
    EXPECT_EQ(r.data["paths"], (Json{{"own", true},
                                     {"named", true},
                                     {"other_upload", false},
                                     {"env", false},
                                     {"csrf", false},
                                     {"other_project", false},
                                     {"dev_env", false}}));
    EXPECT_FALSE(r.data["wrote_meta"]);
    EXPECT_EQ(r.data["disks"], Json::array());  // no device to read the data folder back from
    EXPECT_FALSE(r.data["program_seen"]);
    EXPECT_EQ(r.data["ppid"], 1);  // the sandbox's own first process
    EXPECT_LT(r.data["processes"].get<int>(), 5);
    EXPECT_EQ(test::read_text(data / "projects" / own / "meta.json"), "{}");
    // No capability, root included, and none to regain through an exec.
    const Json none{{"CapPrm", "0000000000000000"}, {"CapEff", "0000000000000000"}, {"NoNewPrivs", "1"}};
    EXPECT_EQ(r.data["caps"], none);

    // Without a sandbox the tree's keeper changes, and root's script still holds no capability.
    sandbox = "";
    ScriptResult plain = runner().run(path, Json{{"data", data.string()}, {"paths", paths}});
    ASSERT_TRUE(plain.ok) << plain.error.value_or("") << plain.stderr_text;
    EXPECT_TRUE(plain.data["paths"]["env"]);
    if (::geteuid() == 0) {
        EXPECT_EQ(plain.data["caps"], none);
    }
}

TEST_F(RunnerTest, ProviderKeysAndTheDataFolderStayWithTheProgram) {
    // A declared secret that names a model provider, or whose key only the shell that started
    // the program exported, is the program's key: only model access the user agreed to hands
    // it over. A value entered for scripts (in .env) always comes.
    env["ORBELO_DATA_DIR"] = (dir / "data").string();
    env["PYTHONPYCACHEPREFIX"] = (dir / "scripts").string();
    ApiKeyManager keys(dir / "keys.env", dir / "api_providers.yaml");
    ASSERT_TRUE(keys.save_api_key("mistral", "sk-mistral-provider"));
    ASSERT_TRUE(keys.save_script_secret("open-weather", "meteo-123"));
    test::EnvGuard shell;
    shell.set("OPENAI_API_KEY", "sk-openai-shell").set("ANTHROPIC_API_KEY", "sk-ant-shell");
    mistral_key = "sk-mistral";
    auto run_env = [&](const std::string& head, bool consent) {
        auto path = script("keys.py", head + R"(import os
def run(inputs):
    return {"env": dict(os.environ)}
)");
        ScriptRunnerOptions o;
        o.settings = [this] { return settings; };
        o.environment = [this] { return env; };
        o.working_dir = dir.path();
        o.mistral_key = [this] { return mistral_key; };
        o.secret = [&keys](const std::string& id, bool program_keys) {
            return keys.script_secret_for_run(id, program_keys);
        };
        o.report_usage = [](const Json&, const std::string&) {};
        o.data_dir = dir / "data";
        ScriptResult r = ScriptRunner(o).run(path, Json::object(), consent);
        EXPECT_TRUE(r.ok) << r.error.value_or("") << r.stderr_text;
        return r.data["env"];
    };
    const std::string declared =
        "# secrets = [\"mistral\", \" Mistral\", \"open-weather\", \"openai\", \"anthropic\"]\n";
    const std::string secrets_only = "# /// script\n# [tool.orbelo]\n" + declared + "# ///\n";
    const std::string with_llm = "# /// script\n# [tool.orbelo]\n# llm_access = true\n" + declared + "# ///\n";
    struct Case {
        const std::string& head;
        bool consent;
        bool keys;
    };
    for (const Case& c : {Case{secrets_only, false, false}, Case{secrets_only, true, false},
                          Case{with_llm, false, false}, Case{with_llm, true, true}}) {
        const Json child = run_env(c.head, c.consent);
        const std::string label = c.head + (c.consent ? " consent" : "");
        EXPECT_EQ(child.value("ORBELO_SECRET_MISTRAL", ""), c.keys ? "sk-mistral-provider" : "") << label;
        EXPECT_EQ(child.contains("ORBELO_SECRET__MISTRAL"), c.keys) << label;
        EXPECT_EQ(child.value("ORBELO_SECRET_OPENAI", ""), c.keys ? "sk-openai-shell" : "") << label;
        EXPECT_EQ(child.value("ORBELO_SECRET_ANTHROPIC", ""), c.keys ? "sk-ant-shell" : "") << label;
        EXPECT_EQ(child.contains("ORBELO_LLM_MISTRAL_API"), c.keys) << label;
        EXPECT_EQ(child.value("ORBELO_SECRET_OPEN_WEATHER", ""), "meteo-123");
        EXPECT_FALSE(child.contains("OPENAI_API_KEY"));
        EXPECT_FALSE(child.contains("ORBELO_DATA_DIR"));
        EXPECT_FALSE(child.contains("PYTHONPYCACHEPREFIX"));
        EXPECT_EQ(child.value("PYTHONDONTWRITEBYTECODE", ""), "1");
    }
}

TEST(ScriptEnvironment, SecretVariablesAndScrubbing) {
    EXPECT_EQ(script_secret_variable("open-weather"), "ORBELO_SECRET_OPEN_WEATHER");
    EXPECT_EQ(script_secret_variable(" clé.api "), "ORBELO_SECRET__CL__API_");
    EXPECT_EQ(script_secret_variable("  "), "");
    for (const char* s : {"X_KEY", "keychain", "Token", "MYPASSWDX", "fernet", "CREDENTIALS", "private", "secret"})
        EXPECT_TRUE(is_secret_variable(s)) << s;
    for (const char* s : {"PATH", "HOME", "LANG", "LC_ALL", "SYSTEMROOT", "ORBELO_PORT"})
        EXPECT_FALSE(is_secret_variable(s)) << s;
}

}  // namespace
