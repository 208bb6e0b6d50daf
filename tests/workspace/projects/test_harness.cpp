// The harness as the runner starts it, run directly: the lines it writes for each mode, its
// contract errors, its own resource limits, the signature option, and the script kit.
#include <gtest/gtest.h>

#include <thread>

#include "base/process.hpp"
#include "base/text.hpp"
#include "support/ed25519_signer.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "workspace/projects/miniapp_settings.hpp"
#include "workspace/projects/python_here.hpp"

using namespace orbelo;
using namespace orbelo::workspace;
namespace fs = std::filesystem;

namespace {

// What one harness run gave back. exit_code starts at -1, which no test expects, so a process that
// could not be run shows as a wrong exit code even where the test waits for 1.
struct Answer {
    int exit_code = -1;
    // Standard output cut at its newlines, the newline itself left out.
    std::vector<std::string> lines;
    std::string err;
};

// Runs harness.py under the interpreter of python_here() and waits up to sixty seconds. args
// follows the harness path unchanged, so it normally begins with the script path and the mode;
// input is what the harness reads on stdin. Values in extra are put over the default environment.
Answer harness(const std::vector<std::string>& args, const std::string& input = {}, Environment extra = {}) {
    ProcessOptions o;
    o.argv = {test::python_here(), (python_modules_dir() / "harness.py").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // As the runner starts it: no byte code written beside the harness.
    Environment env{{"PATH", "/usr/bin:/bin"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    // Assigned after the defaults, so a test can replace one of them, PATH for example, as well as
    // add a variable.
    for (auto& [k, v] : extra) env[k] = v;
    o.env = env;
    o.stdin_mode = StdinMode::pipe;
    auto r = run_process(o, input, std::chrono::seconds(60));
    Answer a;
    // Without a result the default Answer goes back: exit code -1 and no lines. Callers that read
    // lines[0] therefore assert the size first, or use at(0), which throws instead of reading past
    // the end.
    if (!r) return a;
    a.exit_code = r->exit_code;
    a.err = r->stderr_text;
    std::size_t start = 0;
    // Each pass takes the text between start and the next newline, then moves start past it. With
    // "a\nb\nc" it stores "a" (0 to 1) and "b" (2 to 3), finds no newline from 4 and stops, so "c"
    // is dropped: only lines the harness finished are counted.
    for (std::size_t nl; (nl = r->stdout_text.find('\n', start)) != std::string::npos; start = nl + 1)
        a.lines.push_back(r->stdout_text.substr(start, nl - start));
    return a;
}

// One row of the table below: the script's text, the mode, the text for stdin, and the exit code
// and lines that must come out. The rows fill it by position, so a field added or moved here
// shifts every row.
struct ProtocolCase {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as gtest demands.
    const char* name;
    std::string script;
    std::string mode;
    std::string input;
    int exit_code;
    std::vector<std::string> lines;  // each as JSON
};

// Looks for the interpreter before each case, because an empty path would become the program to
// start and each case would then fail for a reason that has nothing to do with the harness.
class HarnessProtocol : public testing::TestWithParam<ProtocolCase> {
protected:
    void SetUp() override { ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent"); }
};

TEST_P(HarnessProtocol, LinesAndExitCode) {
    const auto& c = GetParam();
    test::TempDir dir;
    auto path = dir.write("s.py", c.script);
    Answer a = harness({path.string(), c.mode}, c.input);
    EXPECT_EQ(a.exit_code, c.exit_code) << a.err;
    // Must stop the test on a mismatch: the loop counts by the lines received and indexes the
    // expected ones, so an extra line would read past the end of c.lines.
    ASSERT_EQ(a.lines.size(), c.lines.size()) << a.err;
    for (std::size_t i = 0; i < a.lines.size(); ++i)
        EXPECT_EQ(Json::parse(a.lines[i]), Json::parse(c.lines[i])) << a.lines[i];
}

// First line of the scripts whose run() yields. It is wrapped in std::string where it is used,
// since two C strings cannot be joined with +.
const char* const GEN = "def run(inputs):\n";

// Yielded objects with an "event" key come out as they are, and the returned dict follows as the
// last line. With no return value, the last yielded object without that key is the answer: {'a':
// 1} then {'b': 2} gives the single line {"b": 2}. With events alone the run ends in an error
// after them. A script without describe() or check() gets a default answer and exit code 0, while
// one without run() is an error. Each failure is one "__error__" object with exit code 1, after
// whatever the script already wrote.
INSTANTIATE_TEST_SUITE_P(
    Cases, HarnessProtocol,
    testing::Values(
        ProtocolCase{"plain_run",
                     "def run(inputs):\n    return {'got': inputs}\n",
                     "run",
                     R"({"a": "é"})",
                     0,
                     {R"({"got": {"a": "é"}})"}},
        ProtocolCase{"events_then_return",
                     std::string(GEN) + "    yield {'event': 'progress', 'value': 5}\n    yield {'event': "
                                        "'log', 'line': 'x', 'level': 'info'}\n    return {'fin': 1}\n",
                     "run",
                     "",
                     0,
                     {R"({"event": "progress", "value": 5})", R"({"event": "log", "line": "x", "level": "info"})",
                      R"({"fin": 1})"}},
        ProtocolCase{"last_yielded_object",
                     std::string(GEN) + "    yield {'a': 1}\n    yield {'b': 2}\n",
                     "run",
                     "",
                     0,
                     {R"({"b": 2})"}},
        ProtocolCase{"only_events",
                     std::string(GEN) + "    yield {'event': 'step', 'label': 'x', 'state': 'done'}\n",
                     "run",
                     "",
                     1,
                     {R"({"event": "step", "label": "x", "state": "done"})",
                      R"({"__error__": "le resultat final de run() doit etre un dict"})"}},
        ProtocolCase{"blank_input_is_empty",
                     "def run(inputs):\n    return {'n': len(inputs)}\n",
                     "run",
                     "  \n",
                     0,
                     {R"({"n": 0})"}},
        ProtocolCase{
            "invalid_input",
            "def run(inputs):\n    return {}\n",
            "run",
            "{pas",
            1,
            {R"j({"__error__": "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"})j"}},
        ProtocolCase{"run_not_a_dict",
                     "def run(inputs):\n    return [1]\n",
                     "run",
                     "",
                     1,
                     {R"({"__error__": "run() doit renvoyer un dict"})"}},
        ProtocolCase{"no_run", "x = 1\n", "run", "", 1, {R"({"__error__": "run(inputs) est requise"})"}},
        ProtocolCase{"no_describe", "x = 1\n", "describe", "", 0, {R"({"title": "", "form": []})"}},
        ProtocolCase{"describe_not_a_dict",
                     "def describe():\n    return 'x'\n",
                     "describe",
                     "",
                     1,
                     {R"({"__error__": "describe() doit renvoyer un dict"})"}},
        ProtocolCase{"no_check", "x = 1\n", "check", "", 0, {R"({"supported": false})"}},
        ProtocolCase{"check_details",
                     "def check():\n    return {'details': 1}\n",
                     "check",
                     "",
                     0,
                     {R"({"details": 1, "supported": true})"}},
        ProtocolCase{"check_not_a_mapping",
                     "def check():\n    return [1]\n",
                     "check",
                     "",
                     1,
                     {R"({"__error__": "check() doit renvoyer un mapping"})"}},
        ProtocolCase{"unknown_mode_loads_first",
                     "print('\"chargé\"')\n",
                     "fly",
                     "",
                     1,
                     {R"("chargé")", R"({"__error__": "mode inconnu: fly"})"}},
        ProtocolCase{"script_exception",
                     "raise RuntimeError('Échec au chargement')\n",
                     "run",
                     "",
                     1,
                     {R"({"__error__": "Échec au chargement"})"}},
        ProtocolCase{"unserialisable_answer",
                     "import datetime\ndef run(inputs):\n    return {'d': datetime.date(2030, 1, 1)}\n",
                     "run",
                     "",
                     1,
                     {R"({"__error__": "Object of type date is not JSON serializable"})"}}),
    [](const auto& info) { return std::string(info.param.name); });

// For tests that run the harness several times, or with an environment or files that the table
// above has no column for.
class HarnessTest : public ::testing::Test {
protected:
    void SetUp() override { ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent"); }
    // gtest builds a new fixture object for each test, so no script or leftover file passes from
    // one test to another.
    test::TempDir dir;
};

TEST_F(HarnessTest, ArgumentsAndTextEncodings) {
    // One argument is one too few, as the harness needs both a script path and a mode.
    Answer usage = harness({"only-one"});
    EXPECT_EQ(usage.exit_code, 1);
    ASSERT_EQ(usage.lines.size(), 1u);
    EXPECT_EQ(Json::parse(usage.lines[0])["__error__"], "usage: harness <script_path> <describe|run>");

    // This path is never written. The message must end with it exactly as it was passed, so the
    // string is kept for both uses.
    const std::string missing = (dir / "absent.py").string();
    Answer absent = harness({missing, "run"});
    EXPECT_EQ(Json::parse(absent.lines.at(0))["__error__"], "Impossible de charger le script: " + missing);

    // The error object escapes non-ASCII characters; an answer keeps them as they are.
    auto script = dir.write("fr.py",
                            "def run(inputs):\n    raise ValueError('Donnée absente')\ndef "
                            "describe():\n    return {'title': 'Météo'}\n");
    EXPECT_NE(harness({script.string(), "run"}).lines.at(0).find("\\u00e9"), std::string::npos);
    EXPECT_NE(harness({script.string(), "describe"}).lines.at(0).find("Météo"), std::string::npos);
}

TEST_F(HarnessTest, ScriptTreeEndsWhenItsRunnerGoesAway) {
    // The "runner" starts the harness with its output on a pipe, waits until the script has
    // started a child in a session of its own, then exits without a word: the pipe's reading
    // end goes with it, and the harness ends the whole tree.
    const fs::path pid_file = dir / "pid";
    // start_new_session takes the sleep out of the harness's process group, so ending that group
    // alone would leave it running. Its output goes to DEVNULL so that it does not hold the pipe.
    // The pid is written under another name and then renamed, so the runner never sees the file
    // before its content is complete.
    auto script = dir.write("lingers.py", R"(import subprocess, time
def run(inputs):
    c = subprocess.Popen(["sleep", "303"], start_new_session=True, stdout=subprocess.DEVNULL)
    with open(inputs["pid_file"] + ".tmp", "w") as f:
        f.write(str(c.pid))
    import os
    os.rename(inputs["pid_file"] + ".tmp", inputs["pid_file"])
    time.sleep(300)
    return {}
)");
    // Closing stdin gives the harness the end of its input; without it the harness could wait for
    // more. The runner then polls for the pid file for up to sixty seconds. os._exit leaves at
    // once with no cleanup, so nothing in the runner itself stops the harness.
    const std::string runner = R"(import json, os, subprocess, sys, time
harness, script, pid_file = sys.argv[1:4]
p = subprocess.Popen([sys.executable, harness, script, "run"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE)
p.stdin.write(json.dumps({"pid_file": pid_file}).encode())
p.stdin.close()
deadline = time.time() + 60
while not os.path.exists(pid_file) and time.time() < deadline:
    time.sleep(0.01)
os._exit(0)
)";
    ProcessOptions o;
    // With -c, Python puts "-c" in sys.argv[0], so the three paths after the runner's text land in
    // argv[1:4].
    o.argv = {test::python_here(), "-c", runner, (python_modules_dir() / "harness.py").string(), script.string(),
              pid_file.string()};
    o.env = Environment{{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    // Ninety seconds outlast the runner's own deadline of sixty, so a script that never reports
    // its pid ends the runner normally and not by this timeout.
    auto ran = run_process(o, {}, std::chrono::seconds(90));
    ASSERT_TRUE(ran);
    const int left = std::stoi(test::read_text(pid_file));
    // A real process has a positive pid; zero and negative numbers stand for process groups in
    // kill(), so they could not tell whether the sleep is still there.
    ASSERT_GT(left, 0);
    // Polled, because the harness notices the closed pipe a little after the runner is gone.
    // Ninety seconds for the runner and thirty here stay well below the 303 of the sleep, so its
    // disappearance cannot be its own normal end.
    EXPECT_TRUE(test::wait_until([&] { return !process_exists(left); }, std::chrono::seconds(30)));
}

TEST_F(HarnessTest, ScriptIsCompiledFromItsBytesWhateverItsName) {
    // An upper-case extension loads, and no bytecode is left beside the script.
    auto upper = dir.write("Rapport.PY", "def run(inputs):\n    return {'nom': __name__}\n");
    Answer a = harness({upper.string(), "run"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // The module name is fixed by the harness and does not come from "Rapport.PY". As it is not
    // "__main__" either, a block guarded by that name does not run.
    EXPECT_EQ(Json::parse(a.lines.at(0))["nom"], "orbelo_miniapp_script");
    EXPECT_FALSE(fs::exists(dir / "__pycache__"));
    // The colon after run(inputs) is left out on purpose. Only Python's "expected ':'" is looked
    // for, as the text around it belongs to the interpreter.
    auto broken = dir.write("broken.py", "def run(inputs)\n    return {}\n");
    Answer b = harness({broken.string(), "run"});
    EXPECT_EQ(b.exit_code, 1);
    EXPECT_NE(Json::parse(b.lines.at(0))["__error__"].get<std::string>().find("expected ':'"), std::string::npos);
}

TEST_F(HarnessTest, ResourceLimitsFromTheEnvironment) {
    // Reports the soft limits the script itself runs under, with -1 for "no limit" so that the
    // tests can compare plain numbers.
    auto probe = dir.write("limits.py", R"(import resource
def run(inputs):
    out = {}
    for name in ("RLIMIT_AS", "RLIMIT_CPU", "RLIMIT_FSIZE"):
        soft, hard = resource.getrlimit(getattr(resource, name))
        out[name] = -1 if soft == resource.RLIM_INFINITY else soft
    return out
)");
    // Runs the probe with the given variables and returns its answer. If nothing came out it
    // returns a null Json, because back() on an empty vector is undefined; the comparisons that
    // follow then fail.
    auto limits = [&](Environment env) {
        Answer a = harness({probe.string(), "run"}, "", std::move(env));
        EXPECT_EQ(a.exit_code, 0) << a.err;
        return a.lines.empty() ? Json() : Json::parse(a.lines.back());
    };
    // Megabytes become bytes, and a fraction counts before the result is cut to a whole number:
    // 0.5 × 1048576 = 524288. Processor time is in whole seconds, so 7.9 becomes 7.
    Json set = limits({{"ORBELO_MINIAPP_RLIMIT_AS_MB", "1024"},
                       {"ORBELO_MINIAPP_RLIMIT_CPU_S", "7.9"},
                       {"ORBELO_MINIAPP_RLIMIT_FSIZE_MB", "0.5"}});
    EXPECT_EQ(set["RLIMIT_AS"], 1024LL * 1048576);
    EXPECT_EQ(set["RLIMIT_CPU"], 7);
    EXPECT_EQ(set["RLIMIT_FSIZE"], 524288);
    // A value that is not a positive number sets no limit. "nan" has its own place because
    // Python's float() accepts it. The expected -1 also relies on the test process having no
    // address-space limit, since a child inherits its parent's limits.
    for (const char* bad : {"0", "-5", "abc", "", "nan"}) {
        Json none = limits({{"ORBELO_MINIAPP_RLIMIT_AS_MB", bad}});
        EXPECT_EQ(none["RLIMIT_AS"], -1) << bad;
    }
    // With ORBELO_SCRIPT_TRUSTED at 1 both limit variables are ignored, though their values are
    // valid and the first one was applied above.
    Json trusted = limits({{"ORBELO_SCRIPT_TRUSTED", "1"},
                           {"ORBELO_MINIAPP_RLIMIT_AS_MB", "1024"},
                           {"ORBELO_MINIAPP_RLIMIT_CPU_S", "5"}});
    EXPECT_EQ(trusted["RLIMIT_AS"], -1);
    EXPECT_EQ(trusted["RLIMIT_CPU"], -1);

    // The limit holds for the script: an allocation past it fails inside the script, told in
    // French with the limit.
    auto hungry = dir.write("hungry.py", "def run(inputs):\n    b = bytearray(900 * 1024 * 1024)\n    return {}\n");
    // 900 MB asked for under a limit of 256 leaves no doubt that the allocation fails, while the
    // interpreter still has room to start and to write its error. The 256 in the message is the
    // value of the variable.
    Answer a = harness({hungry.string(), "run"}, "", {{"ORBELO_MINIAPP_RLIMIT_AS_MB", "256"}});
    EXPECT_EQ(a.exit_code, 1);
    EXPECT_EQ(Json::parse(a.lines.at(0))["__error__"], "script interrompu : mémoire insuffisante (limite de 256 Mo)");
}

TEST_F(HarnessTest, SignatureOptionChecksTheScriptBeforeLoadingIt) {
    test::Ed25519Signer signer;
    // The same string is written to disk and signed, since the signature covers the script's exact
    // text. The print at module level is a marker: loading the script writes "chargé" before any
    // answer.
    const std::string source = "print('chargé')\ndef run(inputs):\n    return {'ok': 1}\n";
    auto path = dir.write("signed.py", source);
    // One pair whose first part is a string makes a JSON object: the key version as a string,
    // mapped to the public key in hexadecimal.
    const std::string keys = Json{{"2", signer.public_hex()}}.dump();
    Answer good = harness({path.string(), "run", "--sig-key-version", "2", "--sig", signer.sign(source)}, "",
                          {{"ORBELO_SCRIPT_PUB_KEYS", keys}});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    // The last line is taken because the marker comes first. It is compared as raw text, so the
    // space Python's json puts after a colon counts.
    EXPECT_EQ(good.lines.back(), R"({"ok": 1})");

    // Key and version are the known ones, so the refusal comes from the signed text alone. A
    // single output line shows that the marker was not printed.
    Answer forged = harness({path.string(), "run", "--sig", signer.sign("autre chose"), "--sig-key-version", "2"}, "",
                            {{"ORBELO_SCRIPT_PUB_KEYS", keys}});
    EXPECT_EQ(forged.exit_code, 1);
    ASSERT_EQ(forged.lines.size(), 1u);  // never loaded
    EXPECT_EQ(Json::parse(forged.lines[0])["__error__"], "signature invalide — script library refuse");
    // A key version that is not an integer is ignored (1 is used, which is unknown here).
    Answer wrong_version = harness({path.string(), "run", "--sig", signer.sign(source), "--sig-key-version", "deux"},
                                   "", {{"ORBELO_SCRIPT_PUB_KEYS", keys}});
    EXPECT_EQ(wrong_version.exit_code, 1);
    // With no known keys a signature cannot be checked, and the script is refused instead of being
    // run as if it had none.
    Answer no_keys = harness({path.string(), "run", "--sig", signer.sign(source)});
    EXPECT_EQ(no_keys.exit_code, 1);
    // An option without its value is ignored.
    EXPECT_EQ(harness({path.string(), "run", "--sig"}).exit_code, 0);
}

TEST_F(HarnessTest, KitBuildersGiveTheContractObjects) {
    // opts and linked are changed after the builders were called. The expected "options" hold no
    // "c" and the expected "options_map" no "b", so a builder has to copy what it is given. Only
    // kit.py is in the folder: the harness is what makes sdk importable.
    auto path = dir.write("kit.py", R"(import sdk
def run(inputs):
    opts = ["a", "b"]
    linked = {"a": [{"value": "1", "label": "Un"}]}
    built = {
        "p": [sdk.progress(2.5), sdk.progress(3.5), sdk.progress(150), sdk.progress("x"), sdk.progress(-3, "bas"),
              sdk.progress(float("nan")), sdk.progress(True)],
        "text": sdk.field_text("nom", "Nom"),
        "select": sdk.field_select("c", "Choix", opts),
        "select_default": sdk.field_select("c", "Choix", opts, default="b"),
        "number": sdk.field_number("n", "Nombre", max=9),
        "linked": sdk.field_select_linked("v", "Ville", "c", linked, placeholder="Choisir"),
        "list": sdk.field_dynamic_list("l", "Lignes", [sdk.field_text("x", "X")]),
        "stat": sdk.stat("Total", 3, status="ok"),
        "table": sdk.table(["a"], [[1]], label="T"),
        "bars": sdk.bars([{"label": "x", "value": 1}]),
        "status": sdk.status("API", "warn"),
        "markdown": sdk.markdown("**ok**"),
        "step": sdk.step("Lecture"),
        "log": sdk.log("vu", "warn"),
    }
    opts.append("c")
    linked["b"] = []
    return built
)");
    Answer a = harness({path.string(), "run"});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    Json k = Json::parse(a.lines.back());
    // Halves round to the even neighbour, as Python's round() does: 2.5 gives 2 and 3.5 gives 4.
    // Results are held between 0 and 100, so 150 gives 100 and -3 gives 0. Text, NaN and True
    // count as 0; True would otherwise pass for the integer 1. The label appears only when given.
    EXPECT_EQ(k["p"], Json::parse(R"([{"event":"progress","value":2},{"event":"progress","value":4},
        {"event":"progress","value":100},{"event":"progress","value":0},{"event":"progress","value":0,"label":"bas"},
        {"event":"progress","value":0},{"event":"progress","value":0}])"));
    // Comparing the dumped text checks the order of the keys and the absence of others, not just
    // the values. A text field carries "required" and "default" even when the call gave neither.
    EXPECT_EQ(k["text"].dump(), R"({"id":"nom","type":"text","label":"Nom","required":false,"default":""})");
    // A select without a default has no "default" key at all, unlike a text field.
    EXPECT_EQ(k["select"].dump(), R"({"id":"c","type":"select","label":"Choix","options":["a","b"]})");
    EXPECT_EQ(k["select_default"]["default"], "b");
    // The default falls back to 0, "max" is there because it was given, and no "min" is written.
    EXPECT_EQ(k["number"].dump(), R"({"id":"n","type":"number","label":"Nombre","default":0,"max":9})");
    EXPECT_EQ(
        k["linked"].dump(),
        R"({"id":"v","type":"select-linked","label":"Ville","source":"c","options_map":{"a":[{"value":"1","label":"Un"}]},"required":false,"placeholder":"Choisir"})");
    // The call gave neither the button's label nor a maximum, so these are the builder's own
    // defaults.
    EXPECT_EQ(k["list"]["add_label"], "Ajouter");
    EXPECT_EQ(k["list"]["max"], 20);
    EXPECT_EQ(k["stat"].dump(), R"({"type":"stat","label":"Total","value":3,"status":"ok"})");
    EXPECT_EQ(k["table"].dump(), R"({"type":"table","columns":["a"],"rows":[[1]],"label":"T"})");
    EXPECT_EQ(k["bars"].dump(), R"({"type":"bars","items":[{"label":"x","value":1}]})");
    EXPECT_EQ(k["status"].dump(), R"({"type":"status","label":"API","state":"warn"})");
    EXPECT_EQ(k["markdown"].dump(), R"({"type":"markdown","content":"**ok**"})");
    // A step built from its label alone starts as "running".
    EXPECT_EQ(k["step"].dump(), R"({"event":"step","label":"Lecture","state":"running"})");
    EXPECT_EQ(k["log"].dump(), R"({"event":"log","line":"vu","level":"warn"})");
}

}  // namespace
