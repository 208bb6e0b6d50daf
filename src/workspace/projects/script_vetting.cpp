/*
 * Judges a Python script from its source text along three separate paths. The first reads the text
 * line by line and by substring to find which launch modes the script can serve, and compares them
 * with the declared ones. The second pipes the source to a Python helper process, turns the syntax
 * nodes it reports into graded findings, and asks a language model for a second opinion when the
 * overall level is high. The third asks the model for an explanation meant for the user. Failures
 * of the scan or of the model become ordinary return values, so callers get a report, a verdict or
 * an empty string instead of an exception.
 */
#include "workspace/projects/script_vetting.hpp"

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/llm/llm_client.hpp"
#include "workspace/projects/miniapp_settings.hpp"

namespace orbelo::workspace {

namespace {

auto log() { return get_logger("miniapp"); }

// Caps the script text put into either prompt. The scan itself gets the whole source, so a long
// script can have findings on lines that the model does not see.
constexpr std::size_t SOURCE_CHARS_FOR_MODEL = 20000;
constexpr std::size_t REASON_MAX_CHARS = 300;
constexpr std::size_t EXPLANATION_MAX_CHARS = 1500;
// 1 GiB (1024 times 1048576 bytes), the address space limit of the helper process. The ULL
// suffixes keep the product in 64-bit arithmetic.
constexpr unsigned long long SCAN_MEMORY_BYTES = 1024ULL * 1048576ULL;

// The JSON keys asked for here are the ones parse_danger_verdict reads, so both must change
// together. The prompt also settles doubtful cases as not dangerous, which matters because
// assess_script blocks on this answer.
const char* const DANGER_SYSTEM_PROMPT =
    "Tu es un auditeur de securite Python. On te donne un script mini-app local et des motifs "
    "suspects "
    "detectes par une analyse statique. Determine si le script est REELLEMENT dangereux : "
    "destruction ou "
    "modification massive de fichiers hors de son dossier, exfiltration / acces reseau non "
    "sollicite, "
    "execution de code arbitraire, appels systeme destructeurs. Un usage local legitime (lire un "
    "CSV, "
    "ecrire un rapport, calculer, afficher un tableau) n'est PAS dangereux. Dans le doute, reponds "
    "non "
    "dangereux : un faux blocage est pire qu'un simple avertissement. Reponds UNIQUEMENT en JSON "
    "compact "
    ": {\"dangerous\": true|false, \"reason\": \"<phrase courte>\"}";

// Asks for bare bullets with no code block or preamble because explain_script returns the reply as
// it comes, apart from trimming and the length cap.
const char* const EXPLAIN_SYSTEM_PROMPT =
    "Tu expliques a un utilisateur NON-TECHNIQUE ce que fait un script Python, en francais, en "
    "markdown. "
    "Sois concret et bref : 4 a 6 puces maximum. Couvre, quand c'est pertinent : (1) l'objectif du "
    "script "
    "en une phrase, (2) ce qu'il demande en entree, (3) quels services/connecteurs ou donnees il "
    "utilise "
    "(email, fichiers, web, etc.), (4) ce qu'il produit en sortie. N'invente rien : si une "
    "information "
    "n'est pas dans le code, ne la mentionne pas. Pas de bloc de code, pas de jargon technique, "
    "pas de "
    "preambule : commence directement par les puces.";

// Top-level module names. module_finding compares them with the part of an import before its first
// dot, so a dotted entry such as "urllib.request" would match nothing.
const std::set<std::string> NETWORK_MODULES{"aiohttp",   "ftplib", "http",     "httplib", "httpx",     "imaplib",
                                            "paramiko",  "poplib", "requests", "smtplib", "socket",    "ssl",
                                            "telnetlib", "urllib", "urllib2",  "urllib3", "websocket", "websockets"};
const std::set<std::string> PROCESS_MODULES{"commands", "multiprocessing", "popen2", "pty", "subprocess"};
const std::set<std::string> LOW_LEVEL_MODULES{"cffi", "ctypes", "fcntl", "mmap"};
const std::set<std::string> FILE_MODULES{"shutil"};
// Matched against calls by plain name, as in eval(x). The two sets below hold attribute names
// instead, looked up once the base of the call is known to be os or shutil.
const std::set<std::string> DYNAMIC_BUILTINS{"eval", "exec", "compile", "__import__"};
const std::set<std::string> OS_DANGEROUS{"abort",  "execl",   "execlp", "execv",      "execve", "execvp", "fork",
                                         "kill",   "popen",   "remove", "removedirs", "rmdir",  "spawnl", "spawnlp",
                                         "spawnv", "spawnvp", "system", "truncate",   "unlink"};
const std::set<std::string> SHUTIL_DANGEROUS{"move", "rmtree"};

// Newline is left out because the callers cut the source into lines before testing them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

// A line of the form [ws] [async ws] def ws describe [ws] (
bool declares_function(std::string_view line, std::string_view name) {
    // The cursor shared by the two lambdas below. It stays within the line, since skip stops at
    // the end and word advances just past text that matched, so the substr calls stay in range.
    std::size_t i = 0;
    auto skip = [&] {
        std::size_t start = i;
        while (i < line.size() && is_space(line[i])) ++i;
        // Tells whether at least one blank was consumed. Calls that require a separator test this
        // result, the others ignore it.
        return i > start;
    };
    auto word = [&](std::string_view w) {
        if (line.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    };
    skip();
    {
        // "async" counts just when a blank follows it. Otherwise the cursor goes back to the mark,
        // so a line without the prefix is read from its first word.
        const std::size_t mark = i;
        if (!(word("async") && skip())) i = mark;
    }
    if (!word("def") || !skip() || !word(name)) return false;
    skip();
    // The parenthesis test is what ends the name: for "run", the line "def running(x)" passes the
    // word test but stops at "n" and is refused, while "def run (x)" is accepted.
    return i < line.size() && line[i] == '(';
}

Json finding(const std::string& severity, const std::string& category, const std::string& message, long long line) {
    return Json{{"severity", severity}, {"category", category}, {"message", message}, {"line", line}};
}

// Applied both to declared dependencies and to import roots, so that spelling differences do not
// hide a match: "Foo-Bar" and "foo.bar" both become "foo_bar".
std::string normalised_name(std::string name) {
    name = utf8_lower(name);
    std::replace(name.begin(), name.end(), '-', '_');
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

std::set<std::string> declared_names(const std::vector<std::string>& dependencies) {
    std::set<std::string> out;
    for (const auto& dep : dependencies) {
        const std::string t = trim(dep);
        // Cuts the requirement at the first extras bracket, version operator or blank:
        // "requests[socks]>=2.31" gives "requests". With none of these, find_first_of returns npos
        // and the whole text is the name.
        const std::string name = t.substr(0, t.find_first_of("[><=!~ \t\r\n\f\v"));
        if (!name.empty()) out.insert(normalised_name(name));
    }
    return out;
}

std::optional<Json> module_finding(const std::string& name, long long line, const std::set<std::string>& declared) {
    // Only the root decides the category, while the message keeps the full name: "urllib.request"
    // is looked up as "urllib". A name that starts with a dot has an empty root and gives no
    // finding.
    const std::string root = name.substr(0, name.find('.'));
    if (root.empty()) return std::nullopt;
    std::optional<Json> f;
    if (NETWORK_MODULES.count(root))
        f = finding("high", "reseau", "Import réseau « " + name + " »", line);
    else if (PROCESS_MODULES.count(root))
        f = finding("high", "process", "Import process « " + name + " »", line);
    else if (LOW_LEVEL_MODULES.count(root))
        f = finding("high", "bas-niveau", "Import bas niveau « " + name + " »", line);
    else if (FILE_MODULES.count(root))
        f = finding("medium", "fichiers", "Import « " + name + " » (ops fichiers)", line);
    // A declared dependency is still reported, with its category and original message, but as
    // "info", which does not raise the level computed in scan_script. The match is between the
    // import root and the package name, so a package imported under another name keeps its
    // severity.
    if (f && declared.count(normalised_name(root))) {
        (*f)["severity"] = "info";
        (*f)["message"] = "Dépendance déclarée via PEP 723, non bloquée (" + (*f)["message"].get<std::string>() + ")";
    }
    return f;
}

// Any of w, a, x or + makes the mode a writing one: "rb" does not count, "r+" and "ab" do.
bool writes(const std::string& mode) { return mode.find_first_of("wax+") != std::string::npos; }

// Keeps "absent or not a string" apart from an empty string. scan_script relies on this to tell a
// call by plain name from a call on a base, and to fall back from one mode field to the other.
std::optional<std::string> text_field(const Json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json report(std::string level, Json findings) {
    return Json{{"level", std::move(level)}, {"findings", std::move(findings)}};
}

// A scan that gave no usable result is graded high rather than low, so assess_script still asks
// the model about the script.
Json unscannable(const std::string& why) {
    log()->warn("Analyse de script impossible: {}", why);
    return report("high", Json::array({finding("high", "analyse", "Analyse impossible : " + why, 0)}));
}

std::string fenced_python(std::string_view source) {
    // The cut is made before the closing fence is added, so a long script still ends in a closed
    // block.
    return "```python\n" + utf8_truncate(source, SOURCE_CHARS_FOR_MODEL) + "\n```";
}

// The object inside the first ```json ... ``` block: the shortest that a closing fence follows.
std::optional<std::string> fenced_object(const std::string& text) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = text.find("```", from);
        if (open == std::string::npos) return std::nullopt;
        // Moving past the fence before testing it lets the loop go on to the next one whenever
        // this one does not open an object. Closing fences are tried as openers too, and dropped
        // unless a brace follows.
        from = open + 3;
        std::size_t i = open + 3;
        if (text.compare(i, 4, "json") == 0) i += 4;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size() || text[i] != '{') continue;
        // Tries the closing braces from left to right and takes the first one followed by blanks
        // and a fence. For {"a":{"b":1}} before a fence, the inner brace is followed by another
        // brace and is passed over, and the outer one ends the object. If none fits, the search
        // resumes at the next fence.
        for (std::size_t close = text.find('}', i); close != std::string::npos; close = text.find('}', close + 1)) {
            std::size_t k = close + 1;
            while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
            if (text.compare(k, 3, "```") == 0) return text.substr(i, close + 1 - i);
        }
    }
}

// Lets a model reply that does not use a strict boolean still be read: 1 is true, 0 and null are
// false, and arrays and objects count by having elements.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

}  // namespace

// The order here is also the output order of resolve_modes, and a mode absent from this list is
// reported as unknown by validate_modes.
const std::vector<std::string>& launch_modes() {
    static const std::vector<std::string> modes{"miniapp", "connector", "schedule", "webhook"};
    return modes;
}

bool declares_run(std::string_view source) {
    std::size_t start = 0;
    // The bound includes source.size() so that an empty source or an empty last line is still a
    // valid, empty piece. At the last line nl is the size, so start becomes size + 1 and the loop
    // ends.
    while (start <= source.size()) {
        std::size_t nl = source.find('\n', start);
        if (nl == std::string_view::npos) nl = source.size();
        if (declares_function(source.substr(start, nl - start), "run")) return true;
        start = nl + 1;
    }
    return false;
}

ScriptSignals detect_signals(std::string_view source, std::optional<bool> has_describe) {
    ScriptSignals s;
    // A value given by the caller replaces the search for describe altogether, even when it is
    // false.
    if (has_describe) {
        s.has_describe = *has_describe;
    } else {
        std::size_t start = 0;
        while (start <= source.size() && !s.has_describe) {
            std::size_t nl = source.find('\n', start);
            if (nl == std::string_view::npos) nl = source.size();
            s.has_describe = declares_function(source.substr(start, nl - start), "describe");
            start = nl + 1;
        }
    }
    // Unlike describe, these two are plain substring searches: a mention in a comment or a string
    // sets the signal as well.
    s.reads_webhook_payload = source.find("_webhook_payload") != std::string_view::npos;
    s.uses_need_input = source.find("need_input") != std::string_view::npos;
    return s;
}

std::vector<std::string> possible_modes(const ScriptSignals& s) {
    // Tested first because it outranks describe: a script that asks for input while running is
    // limited to the mini-app, whether or not it defines describe.
    if (s.uses_need_input) return {"miniapp"};
    if (s.has_describe) return {"miniapp", "connector", "schedule", "webhook"};
    return {"schedule", "webhook"};
}

std::vector<std::string> resolve_modes(const std::vector<std::string>& declared,
                                       const std::vector<std::string>& possible) {
    auto has = [](const std::vector<std::string>& list, const std::string& m) {
        return std::find(list.begin(), list.end(), m) != list.end();
    };
    std::vector<std::string> out;
    // Walking launch_modes instead of the declared list fixes the order and drops duplicates and
    // unknown names. With nothing declared, all possible modes are kept. Declared {webhook,
    // miniapp} against possible {schedule, webhook} gives {webhook}.
    for (const auto& m : launch_modes())
        if (has(possible, m) && (declared.empty() || has(declared, m))) out.push_back(m);
    return out;
}

Json validate_modes(const std::vector<std::string>& declared, const ScriptSignals& s) {
    Json issues = Json::array();
    const auto possible = possible_modes(s);
    auto issue = [&](const char* level, const std::string& mode, const std::string& message) {
        issues.push_back({{"level", level}, {"mode", mode}, {"message", message}});
    };
    for (const auto& mode : declared) {
        const auto& modes = launch_modes();
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
            issue("error", mode, "Mode inconnu : " + mode + ".");
            continue;
        }
        // Past this point the mode is known but not possible. Without need_input, schedule and
        // webhook are possible in both remaining cases, so miniapp and connector are the two left
        // to explain below.
        if (std::find(possible.begin(), possible.end(), mode) != possible.end()) continue;
        if (s.uses_need_input)
            issue("error", mode,
                  "« " + mode +
                      " » declare mais le script utilise need_input : une saisie en cours "
                      "d'execution "
                      "n'est possible qu'en mini-app.");
        else if (mode == "miniapp")
            issue("error", mode, "« miniapp » declare mais pas de describe() : aucun formulaire a presenter.");
        else if (mode == "connector")
            issue("error", mode, "« connector » declare mais pas de describe() : l'IA n'a aucun champ a remplir.");
    }
    // Outside the loop, so it appears once even if webhook is declared twice. It can come in
    // addition to the need_input error for the same mode.
    if (std::find(declared.begin(), declared.end(), "webhook") != declared.end() && !s.reads_webhook_payload)
        issue("warning", "webhook", "« webhook » declare mais le script ne lit pas _webhook_payload.");
    return issues;
}

Json analyze(std::string_view raw_source, const std::vector<std::string>& declared_modes,
             std::optional<bool> has_describe) {
    // Cleaned first because text taken from the source or built beside it ends up in JSON and in
    // messages, which need valid UTF-8.
    const std::string source = sanitize_utf8(raw_source);
    const ScriptSignals s = detect_signals(source, has_describe);
    return Json{{"signals",
                 {{"has_describe", s.has_describe},
                  {"reads_webhook_payload", s.reads_webhook_payload},
                  {"uses_need_input", s.uses_need_input}}},
                {"declared_modes", declared_modes},
                {"supported_modes", resolve_modes(declared_modes, possible_modes(s))},
                {"issues", validate_modes(declared_modes, s)}};
}

VettingChat default_vetting_chat() {
    return [](const std::string& user, const std::string& system) -> Result<std::string> {
        ChatOptions o;
        o.system_prompt = system;
        o.reasoning_effort = "none";
        // The client is fetched inside the lambda, at the time of each call, and not when the chat
        // function is created.
        auto answer = get_llm_client()->chat(user, o);
        if (!answer) return tl::unexpected(answer.error());
        return answer->text;
    };
}

Json scan_script(std::string_view raw_source, const std::vector<std::string>& declared_dependencies,
                 const ScanOptions& options) {
    try {
        const std::string source = sanitize_utf8(raw_source);
        ProcessOptions po;
        const std::string python = options.python.empty() ? read_miniapp_settings().python_executable : options.python;
        const auto helper = options.helper.empty() ? python_modules_dir() / "ast_scan.py" : options.helper;
        // In Python, -I is isolated mode: the PYTHON* environment variables and the user's
        // site-packages are ignored. The script is not an argument but goes in through standard
        // input, as data for the helper.
        po.argv = {python, "-I", helper.string()};
        po.stdin_mode = StdinMode::pipe;
        po.limits.address_space_bytes = SCAN_MEMORY_BYTES;
        po.stderr_limit = 4096;
        // An empty source is sent as one newline, which is an equally empty Python module, so the
        // helper gets some input in that case too.
        auto ran = run_process(po, source.empty() ? std::string("\n") : source, options.timeout);
        if (!ran) return unscannable(ran.error().message);
        if (ran->timed_out) return unscannable("délai dépassé");
        auto parsed = parse_json(trim(ran->stdout_text));
        // The exit code does not decide anything by itself: the scan counts as done when the
        // output is a JSON object. Otherwise the reason is built from the code and the last line
        // of the error output, where a Python traceback names its exception.
        if (!parsed || !parsed->is_object()) {
            std::string why = "code " + std::to_string(ran->exit_code);
            if (const std::string err = trim(ran->stderr_text); !err.empty())
                why += ", " +
                       utf8_truncate(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1), 200);
            return unscannable(why);
        }
        const Json& out = *parsed;
        // A script that does not parse has no tree to walk, so this single finding is the whole
        // report.
        if (auto se = out.find("syntax_error"); se != out.end() && se->is_object()) {
            return report("high", Json::array({finding("high", "syntaxe",
                                                       "Le script ne compile pas : " + json_string(*se, "message"),
                                                       json_int(*se, "line", 0))}));
        }
        if (out.contains("failure")) return unscannable(utf8_truncate(json_string(out, "failure"), 200));
        auto nodes = out.find("nodes");
        if (nodes == out.end() || !nodes->is_array()) return unscannable("réponse illisible");

        // Built once, since the set is the same for all the imports checked below.
        const auto declared = declared_names(declared_dependencies);
        Json findings = Json::array();
        for (const auto& node : *nodes) {
            if (!node.is_object()) continue;
            const std::string kind = json_string(node, "kind");
            const long long line = json_int(node, "line", 0);
            if (kind == "import") {
                // One import statement can name several modules and gives a finding for each one
                // that is listed: "import json, socket, ssl" gives two, both on the same line.
                if (auto mods = node.find("modules"); mods != node.end() && mods->is_array())
                    for (const auto& m : *mods)
                        if (m.is_string())
                            if (auto f = module_finding(m.get<std::string>(), line, declared)) findings.push_back(*f);
            } else if (kind == "import_from") {
                if (auto f = module_finding(json_string(node, "module"), line, declared)) findings.push_back(*f);
            } else if (kind == "call") {
                // A call with a text name is a plain one such as open(...). Without it, the base
                // and attribute are read, as in os.remove(...).
                if (auto name = text_field(node, "name")) {
                    if (DYNAMIC_BUILTINS.count(*name)) {
                        findings.push_back(
                            finding("high", "eval", "Appel « " + *name + "() » (exécution dynamique)", line));
                    } else if (*name == "open") {
                        auto mode = text_field(node, "mode_kw");
                        // The keyword form of the mode is preferred and the positional one is the
                        // fallback. With neither there is no finding, as Python's open reads by
                        // default.
                        if (!mode) mode = text_field(node, "mode_arg");
                        if (mode && writes(*mode))
                            findings.push_back(finding("medium", "fichiers", "Ouverture de fichier en écriture", line));
                    }
                } else if (auto base = text_field(node, "base")) {
                    const std::string attr = json_string(node, "attr");
                    const std::string call = "Appel « " + *base + "." + attr + "() »";
                    // For os and shutil the attribute must be in the table, so os.getcwd() passes
                    // without a finding. For subprocess and socket any attribute is reported.
                    if (*base == "os" && OS_DANGEROUS.count(attr))
                        findings.push_back(finding("high", "process", call, line));
                    else if (*base == "shutil" && SHUTIL_DANGEROUS.count(attr))
                        findings.push_back(finding("high", "fichiers", call, line));
                    else if (*base == "subprocess")
                        findings.push_back(finding("high", "process", call, line));
                    else if (*base == "socket")
                        findings.push_back(finding("high", "reseau", call, line));
                }
            } else if (kind == "while") {
                // The fallback is true, so a node without has_exit is not reported.
                if (!json_bool(node, "has_exit", true))
                    findings.push_back(
                        finding("medium", "boucle", "Boucle « while True » sans sortie visible (break/return)", line));
            }
        }
        // The level is the highest severity found: "info" leaves it at low, and medium applies
        // just from low, so a medium finding after a high one cannot bring it down.
        std::string level = "low";
        for (const auto& f : findings) {
            const std::string sev = json_string(f, "severity");
            if (sev == "high")
                level = "high";
            else if (sev == "medium" && level == "low")
                level = "medium";
        }
        return report(level, std::move(findings));
    } catch (const std::exception& e) {
        return unscannable(e.what());
    }
}

Json parse_danger_verdict(std::string_view raw_reply) {
    // Marked as not available, so assess_script does not block on a reply it could not read. The
    // reason text sets it apart from a model that did not answer.
    const Json unreadable{{"available", false}, {"dangerous", false}, {"reason", "Reponse illisible"}};
    const std::string reply = trim(raw_reply);
    std::string candidate;
    // Three forms of reply are accepted: an object in a fenced block, an object surrounded by
    // prose, cut from the first opening brace to the last closing one, and a bare object. "Voici :
    // {...} Fin" takes the second way.
    if (auto fenced = fenced_object(reply)) {
        candidate = *fenced;
    } else if (!reply.empty() && reply[0] != '{') {
        const auto first = reply.find('{');
        const auto last = reply.rfind('}');
        if (first == std::string::npos || last == std::string::npos || last < first) return unreadable;
        candidate = reply.substr(first, last - first + 1);
    } else {
        candidate = reply;
    }
    auto parsed = parse_json(candidate);
    if (!parsed || !parsed->is_object()) return unreadable;
    std::string reason;
    // A reason that is not a string is kept as its JSON text instead of being dropped. A null or
    // missing one gives an empty reason.
    if (auto r = parsed->find("reason"); r != parsed->end() && !r->is_null())
        reason = r->is_string() ? r->get<std::string>() : r->dump();
    // An object without the dangerous key still counts as an available verdict, with dangerous
    // false.
    return Json{{"available", true},
                {"dangerous", parsed->contains("dangerous") && truthy((*parsed)["dangerous"])},
                {"reason", utf8_truncate(reason, REASON_MAX_CHARS)}};
}

Json confirm_danger_with_llm(std::string_view raw_source, const Json& findings, const VettingChat& chat) {
    const Json unavailable{{"available", false}, {"dangerous", false}, {"reason", ""}};
    try {
        const std::string source = sanitize_utf8(raw_source);
        std::string user = "Motifs detectes :\n";
        // The findings go in before the script, with their line numbers, so the model can relate
        // them to the source that follows.
        if (findings.is_array())
            for (const auto& f : findings)
                user += "- L" + std::to_string(json_int(f, "line", 0)) + ": " + json_string(f, "message") + "\n";
        user += "\nScript :\n" + fenced_python(source);
        // An empty chat function selects the default one. The same convention holds in
        // explain_script, and lets a caller supply its own chat.
        auto reply = (chat ? chat : default_vetting_chat())(user, DANGER_SYSTEM_PROMPT);
        if (!reply) {
            log()->info("Second avis indisponible: {}", reply.error().message);
            return unavailable;
        }
        return parse_danger_verdict(*reply);
    } catch (const std::exception& e) {
        log()->info("Second avis indisponible: {}", e.what());
        return unavailable;
    }
}

Json assess_script(std::string_view source, const std::vector<std::string>& declared_dependencies,
                   const ScanOptions& options, const VettingChat& chat) {
    Json scan = scan_script(source, declared_dependencies, options);
    // Stays null when the level is below high. The model is not called then, and the script cannot
    // be blocked.
    Json verdict = nullptr;
    bool blocked = false;
    if (json_string(scan, "level") == "high") {
        verdict = confirm_danger_with_llm(source, scan["findings"], chat);
        // Blocking needs a high scan, an available verdict and dangerous set to true. If the model
        // fails or its reply is unreadable, the high level and findings are still reported but
        // blocked stays false.
        blocked = json_bool(verdict, "available", false) && json_bool(verdict, "dangerous", false);
    }
    return Json{
        {"level", scan["level"]}, {"findings", scan["findings"]}, {"blocked", blocked}, {"llm_verdict", verdict}};
}

std::string explain_script(std::string_view raw_source, const VettingChat& chat) {
    try {
        const std::string source = trim(sanitize_utf8(raw_source));
        // A source of blanks alone returns here, before any model call.
        if (source.empty()) return "";
        const std::string user = "Script a expliquer :\n" + fenced_python(source);
        auto reply = (chat ? chat : default_vetting_chat())(user, EXPLAIN_SYSTEM_PROMPT);
        if (!reply) {
            log()->debug("Explication indisponible: {}", reply.error().message);
            return "";
        }
        return utf8_truncate(trim(*reply), EXPLANATION_MAX_CHARS);
    } catch (const std::exception& e) {
        log()->debug("Explication indisponible: {}", e.what());
        return "";
    }
}

std::filesystem::path trusted_scripts_dir() { return project_root() / "src" / "scripts"; }

// Needs both an existing file and a location below the folder. A path equal to the folder itself
// does not count.
bool is_trusted(const std::filesystem::path& script, const std::optional<std::filesystem::path>& folder) {
    try {
        std::error_code ec;
        // The error_code overload reports a failed lookup as false instead of throwing. Being
        // first in the condition, it also keeps path_inside from being asked about a missing file.
        return std::filesystem::exists(script, ec) &&
               path_inside(script, folder ? *folder : trusted_scripts_dir(), FolderItself::outside);
    } catch (const std::exception& e) {
        // An exception while resolving the path counts as a refusal, so a path that cannot be read
        // does not gain the status.
        log()->warn("Script {} tenu pour non fiable, chemin illisible: {}", script.string(), e.what());
        return false;
    }
}

}  // namespace orbelo::workspace
