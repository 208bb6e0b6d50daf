// Script vetting: launch modes read from the text, the risk scan over the syntax tree that the
// real interpreter parses, the model's second opinion and the consensus, the explanation, and
// which scripts are the program's own.
#include "workspace/projects/script_vetting.hpp"

#include <gtest/gtest.h>

#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "workspace/projects/python_here.hpp"

using namespace orbelo;
using namespace orbelo::workspace;
namespace fs = std::filesystem;

namespace {

// This fixture differs from WITHOUT_DESCRIBE just by its describe() function, so any difference in
// the modes reported for the two comes from that definition.
const char* const WITH_DESCRIBE =
    "def describe():\n    return {'title': 'T', 'form': []}\n\ndef run(inputs):\n    return {}\n";
const char* const WITHOUT_DESCRIBE = "def run(inputs):\n    return {}\n";

TEST(Analyze, LaunchModesFollowTheScriptText) {
    // An empty list of declared modes means there is nothing to contradict: the modes are still
    // worked out from the text, and no issue is raised.
    Json all = analyze(WITH_DESCRIBE, {});
    EXPECT_EQ(all["supported_modes"], Json::parse(R"(["miniapp","connector","schedule","webhook"])"));
    EXPECT_TRUE(all["issues"].empty());
    EXPECT_EQ(analyze(WITHOUT_DESCRIBE, {})["supported_modes"], Json::parse(R"(["schedule","webhook"])"));
    // The signature is matched loosely: async, a space before the parenthesis and arguments are
    // accepted, and a function with no body still counts. The next two checks set the limits:
    // describe_form is another name, and a def sitting inside a string literal is no definition.
    EXPECT_TRUE(analyze("async def describe (x):\n", {})["signals"]["has_describe"]);
    EXPECT_FALSE(analyze("def describe_form():\n", {})["signals"]["has_describe"]);
    EXPECT_FALSE(analyze("x = 'def describe('\n", {})["signals"]["has_describe"]);
    EXPECT_FALSE(analyze(WITH_DESCRIBE, {}, false)["signals"]["has_describe"]);  // the caller knows better

    // need_input anywhere, even in a comment, keeps only the form mode.
    Json asks = analyze(std::string(WITH_DESCRIBE) + "# need_input\n", {"connector", "miniapp"});
    // need_input rules out connector, and also schedule and webhook, which the same script
    // supports without the marker. The message for connector is the single issue, since miniapp
    // can still be honoured.
    EXPECT_EQ(asks["supported_modes"], Json::parse(R"(["miniapp"])"));
    ASSERT_EQ(asks["issues"].size(), 1u);
    EXPECT_EQ(asks["issues"][0]["message"],
              "« connector » declare mais le script utilise need_input : une saisie en cours "
              "d'execution n'est "
              "possible qu'en mini-app.");

    // With a non-empty declaration the supported modes are those both declared and possible:
    // schedule is missing here, although the same script gets it when nothing is declared.
    Json hook = analyze(WITHOUT_DESCRIBE, {"webhook", "sms", "miniapp", "connector"});
    // The declared list comes back as it was given, in its order and with the unknown sms kept.
    EXPECT_EQ(hook["declared_modes"], Json::parse(R"(["webhook","sms","miniapp","connector"])"));
    EXPECT_EQ(hook["supported_modes"], Json::parse(R"(["webhook"])"));
    // Comparing the whole array also fixes the order: the three errors come first, then the
    // warning, although webhook was declared first. A warning does not remove its mode from the
    // supported ones.
    EXPECT_EQ(hook["issues"], Json::parse(R"([
        {"level":"error","mode":"sms","message":"Mode inconnu : sms."},
        {"level":"error","mode":"miniapp","message":"« miniapp » declare mais pas de describe() : aucun formulaire a presenter."},
        {"level":"error","mode":"connector","message":"« connector » declare mais pas de describe() : l'IA n'a aucun champ a remplir."},
        {"level":"warning","mode":"webhook","message":"« webhook » declare mais le script ne lit pas _webhook_payload."}])"));
    EXPECT_TRUE(analyze("p = inputs['_webhook_payload']\n", {"webhook"})["issues"].empty());
}

// One script with the scan result expected for it. The name becomes the suffix of the test name,
// so it must be unique in the suite and hold only letters, digits and underscores.
struct ScanCase {
    const char* name;
    std::string source;
    std::vector<std::string> dependencies;
    std::string level;
    Json findings;  // [severity, category, message, line] per finding
};

class Scan : public testing::TestWithParam<ScanCase> {
protected:
    // SetUp runs before each case, because the scan needs a real interpreter to parse the source.
    void SetUp() override { ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent"); }
};

TEST_P(Scan, FindingsOfTheSyntaxTree) {
    const auto& c = GetParam();
    ScanOptions o;
    o.python = test::python_here();
    Json r = scan_script(c.source, c.dependencies, o);
    EXPECT_EQ(r["level"], c.level) << r.dump();
    Json got = Json::array();
    // Each finding is reduced to a row of four values, so the expectations stay short. The
    // comparison is exact: a missing, extra or reordered finding fails the case, and the dump
    // shows what was obtained.
    for (const auto& f : r["findings"]) got.push_back({f["severity"], f["category"], f["message"], f["line"]});
    EXPECT_EQ(got, c.findings) << got.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    testing::Values(
        ScanCase{"clean", "import json\nprint(json.dumps({}))\n", {}, "low", Json::array()},
        ScanCase{
            "declared_dependency",
            "import requests\n",
            {"requests>=2.31"},
            "low",
            Json::parse(
                R"j([["info","reseau","Dépendance déclarée via PEP 723, non bloquée (Import réseau « requests »)",1]])j")},
        ScanCase{"dotted_network",
                 "\nimport urllib.request\n",
                 {},
                 "high",
                 Json::parse(R"([["high","reseau","Import réseau « urllib.request »",2]])")},
        ScanCase{
            "from_os_and_alias", "from os import system\nimport os as o\no.system('x')\n", {}, "low", Json::array()},
        ScanCase{"os_call",
                 "import os\nos.system('ls')\n",
                 {},
                 "high",
                 Json::parse(R"([["high","process","Appel « os.system() »",2]])")},
        ScanCase{"open_modes",
                 "open(p, 'rb')\nopen(p, mode='a')\nopen(p, 'r', mode='w')\nopen(p, m)\n",
                 {},
                 "medium",
                 Json::parse(R"([["medium","fichiers","Ouverture de fichier en écriture",2],
                                 ["medium","fichiers","Ouverture de fichier en écriture",3]])")},
        ScanCase{
            "while_loops",
            "while True:\n    for i in x:\n        break\nwhile True:\n    pass\nwhile 1:\n    "
            "pass\n",
            {},
            "medium",
            Json::parse(R"j([["medium","boucle","Boucle « while True » sans sortie visible (break/return)",4]])j")},
        ScanCase{"dynamic_and_modules",
                 "import subprocess, ctypes\nimport shutil\nfrom . import helpers\nfrom .net "
                 "import socket\n"
                 "eval('1')\nshutil.rmtree('/')\nsubprocess.run([])\nsocket.socket()\n",
                 {"Shutil"},
                 "high",
                 Json::parse(R"j([["high","process","Import process « subprocess »",1],
                                 ["high","bas-niveau","Import bas niveau « ctypes »",1],
                                 ["info","fichiers","Dépendance déclarée via PEP 723, non bloquée (Import « shutil » (ops fichiers))",2],
                                 ["high","eval","Appel « eval() » (exécution dynamique)",5],
                                 ["high","fichiers","Appel « shutil.rmtree() »",6],
                                 ["high","process","Appel « subprocess.run() »",7],
                                 ["high","reseau","Appel « socket.socket() »",8]])j")},
        ScanCase{"syntax_error",
                 "def f(:\n    pass\n",
                 {},
                 "high",
                 Json::parse(R"([["high","syntaxe","Le script ne compile pas : invalid syntax",1]])")},
        ScanCase{"invalid_utf8_decoded",
                 "x = '\xff'\nimport socket\n",
                 {},
                 "high",
                 Json::parse(R"([["high","reseau","Import réseau « socket »",2]])")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanFailure, AScanThatCannotRunIsNeverClean) {
    ScanOptions missing;
    // This part needs no Python, so it comes before the prerequisite check and runs even on a
    // machine without an interpreter.
    missing.python = "/nonexistent/python3";
    Json r = scan_script("import os\n", {}, missing);
    EXPECT_EQ(r["level"], "high");
    ASSERT_EQ(r["findings"].size(), 1u);
    EXPECT_EQ(r["findings"][0]["category"], "analyse");
    // rfind with position 0 is a starts-with test. The rest of the message is left free, since it
    // depends on how the launch failed.
    EXPECT_EQ(r["findings"][0]["message"].get<std::string>().rfind("Analyse impossible : ", 0), 0u);

    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    test::TempDir dir;
    ScanOptions crashing;
    crashing.python = test::python_here();
    // The replacement helper ends at once with status 3 and prints nothing, which must give an
    // analysis finding and not an empty list.
    crashing.helper = dir.write("crash.py", "import os\nos._exit(3)\n");
    EXPECT_EQ(scan_script("x = 1\n", {}, crashing)["findings"][0]["category"], "analyse");
    // This helper exits normally but prints text that is not JSON, so a successful exit status is
    // not enough to accept its output.
    crashing.helper = dir.write("garbage.py", "print('pas du json')\n");
    EXPECT_EQ(scan_script("x = 1\n", {}, crashing)["level"], "high");
    // The parser's own refusals other than a syntax error (null bytes) are no clean scan either.
    ScanOptions real;
    real.python = test::python_here();
    // The length 7 is explicit because a string built from the bare literal would stop at the null
    // byte and scan just "x = 1", which is valid Python.
    Json nul = scan_script(std::string("x = 1\0\n", 7), {}, real);
    EXPECT_EQ(nul["level"], "high") << nul.dump();
}

struct VerdictCase {
    const char* name;
    std::string reply;
    Json verdict;
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

// The whole object is compared, so available, dangerous and reason are all fixed for each reply.
TEST_P(Verdict, IsReadFromTheModelReply) { EXPECT_EQ(parse_danger_verdict(GetParam().reply), GetParam().verdict); }

// The JSON object is picked out of the surrounding text: in the fenced case the later {x} must not
// be taken into it. The number 1 counts as true, a missing reason becomes empty, and a reason of
// 400 characters is cut to 300. A reply that is valid JSON but not an object, such as [1, 2], is
// as unreadable as plain prose: available is false and dangerous stays false.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verdict,
    testing::Values(VerdictCase{"compact", R"({"dangerous": true, "reason": "efface tout"})",
                                Json{{"available", true}, {"dangerous", true}, {"reason", "efface tout"}}},
                    VerdictCase{"fenced", "Voici :\n```json\n{\"dangerous\": false, \"reason\": \"ok\"}\n```\nfin {x}",
                                Json{{"available", true}, {"dangerous", false}, {"reason", "ok"}}},
                    VerdictCase{"prose_around", "Je pense {\"dangerous\": 1} voilà",
                                Json{{"available", true}, {"dangerous", true}, {"reason", ""}}},
                    VerdictCase{"long_reason", "{\"dangerous\": false, \"reason\": \"" + std::string(400, 'r') + "\"}",
                                Json{{"available", true}, {"dangerous", false}, {"reason", std::string(300, 'r')}}},
                    VerdictCase{"not_json", "non dangereux",
                                Json{{"available", false}, {"dangerous", false}, {"reason", "Reponse illisible"}}},
                    VerdictCase{"array", "[1, 2]",
                                Json{{"available", false}, {"dangerous", false}, {"reason", "Reponse illisible"}}},
                    VerdictCase{"truncated", "{\"dangerous\": tr",
                                Json{{"available", false}, {"dangerous", false}, {"reason", "Reponse illisible"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Consensus, OnlyAHighScanAsksAndOnlyBothTogetherBlock) {
    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    ScanOptions o;
    o.python = test::python_here();
    // The list keeps growing through the whole test, so its size tells how many times the model
    // has been asked so far.
    std::vector<std::pair<std::string, std::string>> asked;
    std::optional<std::string> answer;
    // The captures are by reference, so setting answer between two calls changes what the same
    // chat returns. While it is empty, the chat fails with a network error.
    VettingChat chat = [&](const std::string& user, const std::string& system) -> Result<std::string> {
        asked.emplace_back(user, system);
        if (!answer) return fail(ErrorKind::network, "injoignable");
        return *answer;
    };

    // A medium scan is settled without the model: the verdict is null, which differs from a
    // verdict marked unavailable, and the chat is not called.
    Json medium = assess_script("open('x', 'w')\n", {}, o, chat);
    EXPECT_EQ(medium["level"], "medium");
    EXPECT_FALSE(medium["blocked"]);
    EXPECT_TRUE(medium["llm_verdict"].is_null());
    EXPECT_TRUE(asked.empty());

    Json unreachable = assess_script("import os\nos.system('rm -rf ~')\n", {}, o, chat);
    EXPECT_EQ(unreachable["level"], "high");
    EXPECT_FALSE(unreachable["blocked"]);
    // A failed call leaves the reason empty, whereas a reply that cannot be read carries "Reponse
    // illisible". Neither blocks the script; the level stays high.
    EXPECT_EQ(unreachable["llm_verdict"], Json::parse(R"({"available":false,"dangerous":false,"reason":""})"));
    ASSERT_EQ(asked.size(), 1u);
    // The prompt lists the findings with their line numbers, L2 here, then the script as it is.
    // Its final newline is kept, hence the blank line before the closing fence.
    EXPECT_EQ(asked[0].first,
              "Motifs detectes :\n- L2: Appel « os.system() »\n\nScript :\n```python\nimport "
              "os\nos.system('rm -rf ~')\n\n```");
    EXPECT_EQ(asked[0].second.rfind("Tu es un auditeur de securite Python.", 0), 0u);

    answer = R"({"dangerous": true, "reason": "supprime le dossier personnel"})";
    Json blocked = assess_script("import os\nos.system('rm -rf ~')\n", {}, o, chat);
    EXPECT_TRUE(blocked["blocked"]);
    answer = R"({"dangerous": false, "reason": "usage local"})";
    EXPECT_FALSE(assess_script("def f(:\n", {}, o, chat)["blocked"]);  // does not parse: asked, not blocked
    // Three high scans have asked once each, and the medium one added nothing.
    EXPECT_EQ(asked.size(), 3u);
}

TEST(Explain, ReplyTrimmedAndCutOrEmptyOnFailure) {
    std::string sent;
    VettingChat chat = [&](const std::string& user, const std::string&) -> Result<std::string> {
        sent = user;
        return "  - Calcule un total\n" + std::string(2000, 'x');
    };
    std::string text = explain_script("  print(1)  \n", chat);
    // The two leading spaces are gone, so the first line takes 18 characters, its newline one, and
    // the twentieth is the first x. The trimmed reply has 2019 characters and is cut to 1500.
    EXPECT_EQ(text.substr(0, 20), "- Calcule un total\nx");
    EXPECT_EQ(text.size(), 1500u);
    // Here the script is trimmed before it is put between the fences, unlike in the prompt of
    // assess_script.
    EXPECT_EQ(sent, "Script a expliquer :\n```python\nprint(1)\n```");
    // The chat would have returned a long text, so an empty result shows that a blank script gets
    // no explanation. A failing chat, checked next, also gives an empty string instead of an
    // error.
    EXPECT_EQ(explain_script(" \n", chat), "");
    EXPECT_EQ(explain_script("x",
                             [](const std::string&, const std::string&) -> Result<std::string> {
                                 return fail(ErrorKind::network, "injoignable");
                             }),
              "");
}

TEST(Trusted, OnlyScriptsInsideTheProgramFolderResolved) {
    test::TempDir dir;
    const fs::path own = dir / "src/scripts";
    dir.write("src/scripts/gmail/run.py", "x");
    dir.write("elsewhere/run.py", "x");
    // The link needs its parent folder to exist, so it is created after gmail/run.py has been
    // written below it.
    fs::create_symlink(dir / "elsewhere/run.py", own / "link.py");
    // The folder name begins with the same characters as src/scripts, so comparing the paths as
    // plain text prefixes would wrongly accept its files.
    fs::create_directories(dir / "src/scripts-extra");
    dir.write("src/scripts-extra/run.py", "x");
    EXPECT_TRUE(is_trusted(own / "gmail/run.py", own));
    // A path with .. is judged by where it ends up: this one comes back inside the folder, while
    // the one through ../../elsewhere leaves it and is refused.
    EXPECT_TRUE(is_trusted(own / "gmail/../gmail/run.py", own));
    EXPECT_FALSE(is_trusted(own / "link.py", own));  // the link leads outside
    EXPECT_FALSE(is_trusted(dir / "src/scripts-extra/run.py", own));
    EXPECT_FALSE(is_trusted(own / "../../elsewhere/run.py", own));
    // Being located under the folder is not enough: a file that does not exist is refused, as is
    // the folder itself. A program folder that does not exist accepts nothing, even for a real
    // script.
    EXPECT_FALSE(is_trusted(own / "missing.py", own));
    EXPECT_FALSE(is_trusted(own, own));
    EXPECT_FALSE(is_trusted(own / "gmail/run.py", dir / "no-such-folder"));
}

}  // namespace
