/*
 * Runs a project's Python script in a child process and turns what it prints into a ScriptResult.
 * Describe, run and check all go through invoke, which reads the script, parses its header,
 * applies the refusals, then fills an Invocation with environment, paths and command.
 * run_invocation wraps that command in the sandbox or the supervisor, runs it under time and size
 * limits and interprets the output. Later steps read fields set by earlier ones, so the order
 * inside invoke matters. Progress events go to a sink from a per-thread stack, so the sink must be
 * set on the thread that calls run.
 */
#include "workspace/projects/script_runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/backend/account_services.hpp"
#include "core/config/api_keys.hpp"
#include "workspace/projects/miniapp_settings.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/script_metadata.hpp"
#include "workspace/projects/script_vetting.hpp"

namespace orbelo::workspace {

namespace {

auto log() { return get_logger("miniapp"); }

// A limit of its own for asking an interpreter its version; it is not taken from a script's run
// time.
constexpr std::chrono::milliseconds VERSION_PROBE_TIMEOUT{10000};

// ---- event sinks: a stack per thread, so that a nested install gives the outer one back.
struct SinkEntry {
    std::uint64_t token;
    ScriptEventSink sink;
};
// Being local to the thread, the stack needs no lock. The token counter is shared and atomic, so
// no two threads hold the same token, and a reset made on another thread finds nothing to remove.
thread_local std::vector<SinkEntry> t_sinks;
std::atomic<std::uint64_t> g_next_token{1};

// Leaves the warnings empty; the caller adds them where it has them.
ScriptResult failed(std::string error, std::string stderr_text = {}) {
    ScriptResult r;
    r.ok = false;
    r.error = std::move(error);
    r.stderr_text = std::move(stderr_text);
    return r;
}

// Decoded as UTF-8; past the limit, its first bytes (no character cut in two) and a marker.
std::string cut_stderr(std::string raw, bool truncated) {
    if (truncated) {
        // The character the cut went through is dropped, not turned into a replacement.
        std::size_t lead = raw.size();
        // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character.
        // Four steps are enough, as that is the longest UTF-8 character.
        for (std::size_t back = 1; back <= 4 && back <= raw.size(); ++back) {
            const auto c = static_cast<unsigned char>(raw[raw.size() - back]);
            if ((c & 0xC0) != 0x80) {
                lead = raw.size() - back;
                break;
            }
        }
        if (lead < raw.size()) {
            const auto c = static_cast<unsigned char>(raw[lead]);
            // The lead byte tells how long its character should be. A text ending in E2 82 needs
            // three bytes and has two, so both go; one ending in E2 82 AC is complete and stays.
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (raw.size() - lead < need) raw.resize(lead);
        }
    }
    std::string text = sanitize_utf8(raw);
    // The size is tested again after sanitizing because the text can grow: a replacement character
    // takes three bytes where the bad byte took one.
    if (!truncated && text.size() <= SCRIPT_STDERR_LIMIT) return text;
    // The end moves back until it stands on the first byte of a character. The marker comes on
    // top, so the result can be longer than the limit by the marker's length.
    std::size_t end = std::min(text.size(), SCRIPT_STDERR_LIMIT);
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + STDERR_CUT_MARKER;
}

// Only these three kinds are events. An object with another "event" value is treated as a result,
// so a new kind has to be added here before it can reach the sink.
bool is_event(const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("event");
    if (it == v.end() || !it->is_string()) return false;
    const std::string& kind = it->get_ref<const std::string&>();
    return kind == "progress" || kind == "step" || kind == "log";
}

// Called once the read has failed. It looks at the path again to find a cause, so the message
// describes the path as it is now, not at the moment of the failure.
std::string reason_of(const fs::path& script) {
    std::error_code ec;
    if (!fs::exists(script, ec)) return "fichier absent (" + script.string() + ")";
    if (fs::is_directory(script, ec)) return "ce n'est pas un fichier (" + script.string() + ")";
    return "lecture impossible (" + script.string() + ")";
}

// A new owner-only file in the temporary folder, or nothing.
std::optional<fs::path> make_usage_file() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string name = (dir / "orbelo_llm_usage_XXXXXX.jsonl").string();
    // mkstemps writes the random letters into its argument, so it needs a writable buffer that
    // ends in a zero byte.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // The 6 is the length of ".jsonl", the part after the X letters that must stay as it is;
    // change both together. The call creates the file itself, so the name cannot belong to an
    // existing one. The descriptor is closed at once because the script opens the file by its
    // path.
    int fd = mkstemps(buf.data(), 6);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return fs::path(buf.data());
}

// Reports each JSON line of the file as one model call, then deletes the file. Blank lines and
// lines that are not JSON objects are skipped. The deletion comes after the try block, so it also
// happens when the reading throws.
void consume_usage_file(const std::optional<fs::path>& file, const std::string& script_name,
                        const std::function<void(const Json&, const std::string&)>& report) {
    if (!file) return;
    try {
        if (auto text = read_file(*file)) {
            std::size_t start = 0;
            while (start < text->size()) {
                std::size_t nl = text->find('\n', start);
                if (nl == std::string::npos) nl = text->size();
                const std::string line = trim(std::string_view(*text).substr(start, nl - start));
                // Moved on before the tests below, so that a skipped line cannot be read again
                // forever.
                start = nl + 1;
                if (line.empty()) continue;
                auto parsed = parse_json(line);
                if (!parsed || !parsed->is_object()) continue;
                // A try of its own for each record: a report that throws loses that record, and
                // the following ones are still reported.
                try {
                    if (report) report(*parsed, script_name);
                } catch (const std::exception& e) {
                    log()->warn("Usage LLM du script {} non rapporté: {}", script_name, e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        log()->warn("Fichier d'usage LLM illisible: {}", e.what());
    }
    std::error_code ec;
    fs::remove(*file, ec);
}

// Used when the options give no reporter of their own. Missing counts become 0, and an empty model
// name is passed on as no model.
void default_report_usage(const Json& usage, const std::string& script_name) {
    LlmTokenCounts counts{json_int(usage, "total_tokens", 0), json_int(usage, "completion_tokens", 0)};
    const std::string model = json_string(usage, "model");
    track_llm_call(counts, model.empty() ? std::nullopt : std::optional<std::string>(model), std::nullopt,
                   Json{{"source", "miniapp_script"}, {"script", script_name}});
}

// The library signature kept beside a script installed from the library: true when there is
// none (a user's script) or when it verifies.
bool signature_holds(const fs::path& script, const std::string& bytes, const ScriptKeys& keys) {
    const fs::path sig = signature_path_of(script);
    std::error_code ec;
    // Only a definite absence counts as unsigned. If the test itself fails, ec is set and the code
    // goes on to the read, where a failure refuses the script. From here on an unreadable or
    // malformed record refuses it too.
    if (!fs::exists(sig, ec) && !ec) return true;
    auto text = read_file(sig);
    if (!text) return false;
    auto record = parse_json(*text);
    if (!record || !record->is_object()) return false;
    const std::string signature = json_string(*record, "signature");
    const long long version = json_int(*record, "key_version", 1);
    // The range is checked before the cast to int below. A record without key_version counts as
    // version 1.
    if (signature.empty() || version < 0 || version > 1000000) return false;
    return verify_script_signature(bytes, signature, static_cast<int>(version), keys);
}

// Splits standard output into lines as it arrives: events go to the sink at once, any other
// JSON value becomes the result candidate.
class RunLines {
public:
    explicit RunLines(ScriptEventSink sink) : sink_(std::move(sink)) {}
    // A chunk can end in the middle of a line, so the unfinished tail waits in buffer_ for the
    // next call: the chunks {"a": and 1} followed by a line feed give one line, {"a":1}.
    void feed(std::string_view chunk) {
        buffer_.append(chunk);
        std::size_t start = 0;
        for (std::size_t nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
            line(std::string_view(buffer_).substr(start, nl - start));
            start = nl + 1;
        }
        // The views handed to line point into buffer_, so the consumed part is erased once, after
        // the loop.
        buffer_.erase(0, start);
    }
    // The last line may come without a line feed. Call this after the process has ended and before
    // reading candidate, or that line is lost.
    void finish() {
        if (!buffer_.empty()) line(buffer_);
        buffer_.clear();
    }
    const std::optional<Json>& candidate() const { return candidate_; }

private:
    // Text that is not JSON, such as an ordinary print, is ignored. Each later JSON value that is
    // not an event replaces the candidate, whatever its type, so a script has to print its result
    // last.
    void line(std::string_view raw) {
        const std::string text = trim(sanitize_utf8(raw));
        if (text.empty()) return;
        auto parsed = parse_json(text);
        if (!parsed) return;
        if (is_event(*parsed)) {
            if (sink_) {
                // An exception from the sink is logged and dropped, so a failing listener does not
                // end the script's run.
                try {
                    sink_(*parsed);
                } catch (const std::exception& e) {
                    log()->debug("Puits d'événements en échec: {}", e.what());
                }
            }
            return;
        }
        candidate_ = std::move(*parsed);
    }
    ScriptEventSink sink_;
    std::string buffer_;
    std::optional<Json> candidate_;
};

// The most specific cause wins. An "__error__" text is looked at before the exit code, so code 1
// with {"__error__":"x"} reports "x". Code 1 with {"a":1} still fails, because a result counts
// only from a process that ended with 0. An answer that is not an object fails in both cases.
ScriptResult interpret(const std::optional<Json>& answer, int exit_code, std::string stderr_text) {
    const std::string code_error = "script termine en erreur (code " + std::to_string(exit_code) + ")";
    if (!answer || !answer->is_object()) {
        if (exit_code != 0) return failed(code_error, std::move(stderr_text));
        return failed("sortie illisible (JSON invalide ou vide)", std::move(stderr_text));
    }
    if (auto err = answer->find("__error__"); err != answer->end()) {
        std::string text = err->is_string() ? err->get<std::string>() : err->dump();
        return failed(text, std::move(stderr_text));
    }
    if (exit_code != 0) return failed(code_error, std::move(stderr_text));
    ScriptResult r;
    r.ok = true;
    r.data = *answer;
    r.stderr_text = std::move(stderr_text);
    return r;
}

// How a script's process ended by a signal, with its cause.
std::string interrupted_text(int signal, const MiniappSettings& settings) {
    const std::string number = " (signal " + std::to_string(signal) + ")";
    // The kernel sends SIGXCPU and SIGXFSZ when a processor-time or file-size limit is passed, so
    // those two texts quote the configured limits.
    switch (signal) {
        case SIGSEGV: return "script interrompu : erreur de segmentation" + number;
        case SIGBUS: return "script interrompu : accès mémoire invalide" + number;
        case SIGFPE: return "script interrompu : erreur arithmétique" + number;
        case SIGILL: return "script interrompu : instruction invalide" + number;
        case SIGABRT: return "script interrompu : abandon du processus" + number;
        case SIGXCPU:
            return "script interrompu : limite de temps processeur atteinte (" + std::to_string(settings.max_cpu_s) +
                   " s)" + number;
        case SIGXFSZ:
            return "script interrompu : limite de taille de fichier atteinte (" + std::to_string(settings.max_file_mb) +
                   " Mo)" + number;
        case SIGKILL: return "script interrompu : processus tué" + number;
        case SIGTERM: return "script interrompu : arrêt demandé" + number;
        default: return "script interrompu par le signal " + std::to_string(signal);
    }
}

// The harness receives the mode as this word on its command line. The switch has no default, which
// lets the compiler warn when a new mode is not handled; the return after it covers a value
// outside the enum.
const char* mode_name(ScriptMode m) {
    switch (m) {
        case ScriptMode::describe: return "describe";
        case ScriptMode::run: return "run";
        case ScriptMode::check: return "check";
    }
    return "run";
}

// The script's metadata warnings; the interpreter is asked its version only when the metadata names one.
std::vector<std::string> script_invocation_warnings(const Json& metadata, const std::string& interpreter) {
    // A parsed header always has a tested_on array, often an empty one, so the emptiness test is
    // what spares the start of an interpreter. The contains tests must come first, as the const
    // operator[] needs the key to exist.
    const bool needs =
        metadata.is_object() && ((metadata.contains("requires_python") && metadata["requires_python"].is_string()) ||
                                 (metadata.contains("tested_on") && !metadata["tested_on"].empty()));
    return metadata_warnings(metadata, needs ? python_version(interpreter) : std::nullopt);
}

// Where a program of the command is: searched on the parent's PATH, or the path it names when executable.
std::optional<fs::path> locate_script_program(const std::string& program, const std::optional<std::string>& search) {
    if (program.find('/') == std::string::npos) return find_program(program, search);
    if (::access(program.c_str(), X_OK) == 0) return fs::path(program);
    return std::nullopt;
}

}  // namespace

// Each token must go back to reset_event_sink on the same thread, or the sink stays current for
// later runs there.
std::uint64_t set_event_sink(ScriptEventSink sink) {
    const std::uint64_t token = g_next_token.fetch_add(1);
    t_sinks.push_back({token, std::move(sink)});
    return token;
}

// Removes the entry by its token, not the top of the stack, so resets in another order still
// remove the right sink. An unknown token changes nothing.
void reset_event_sink(std::uint64_t token) {
    for (auto it = t_sinks.begin(); it != t_sinks.end(); ++it)
        if (it->token == token) {
            t_sinks.erase(it);
            return;
        }
}

// Returned by value, so a run keeps the sink it started with even if the stack changes meanwhile.
ScriptEventSink current_event_sink() { return t_sinks.empty() ? ScriptEventSink() : t_sinks.back().sink; }

// Matches a marker anywhere in the name and in any case, so "github_token" is withheld and so is
// "MONKEY". Too much is held back rather than too little; a script that needs such a variable has
// to declare it as a secret.
bool is_secret_variable(std::string_view name) {
    static const char* const markers[] = {"KEY",    "SECRET", "TOKEN",      "PASSWORD",
                                          "PASSWD", "FERNET", "CREDENTIAL", "PRIVATE"};
    std::string upper(name);
    // The cast to unsigned char is required: toupper is undefined for the negative values that a
    // plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* m : markers)
        if (upper.find(m) != std::string::npos) return true;
    return false;
}

Environment scrub_environment(const Environment& env) {
    Environment out;
    for (const auto& [k, v] : env)
        if (!is_secret_variable(k)) out.emplace(k, v);
    return out;
}

// Builds the variable name under which a script finds a declared secret: "my-api.key" becomes
// ORBELO_SECRET_MY_API_KEY. Each other character gives one underscore, whatever its length in
// bytes. Two ids can meet in one name, as "a-b" and "a.b" do, and the one declared later then sets
// the value. A blank id gives an empty name.
std::string script_secret_variable(std::string_view secret_id) {
    if (trim(secret_id).empty()) return "";
    std::string out = "ORBELO_SECRET_";
    for (char32_t cp : utf8_code_points(secret_id, U'\uFFFD')) {
        // The range test has to come first, since isalnum accepts only values that fit an unsigned
        // char.
        if (cp < 0x80 && std::isalnum(static_cast<int>(cp))) {
            out += static_cast<char>(std::toupper(static_cast<int>(cp)));
        } else {
            out += '_';
        }
    }
    return out;
}

// Remembers the answer for each interpreter path as long as the program runs, failures included,
// so a broken interpreter is not started again for each script. An interpreter upgraded in place
// keeps its old version here until the program restarts.
std::optional<std::string> python_version(const std::string& interpreter) {
    static std::mutex mutex;
    static std::map<std::string, std::optional<std::string>> known;
    {
        // The lock is released before the probe, which can take seconds. Two threads may therefore
        // ask the same interpreter at once; both store their answer, and the last one stays.
        std::lock_guard lock(mutex);
        if (auto it = known.find(interpreter); it != known.end()) return it->second;
    }
    std::optional<std::string> version;
    ProcessOptions po;
    // With -I Python ignores the PYTHON variables and the user's site folder, so the probe does
    // not depend on the user's setup.
    po.argv = {interpreter, "-I", "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"};
    po.stderr_mode = OutputMode::discard;
    po.stdout_limit = 256;
    auto ran = run_process(po, {}, VERSION_PROBE_TIMEOUT);
    if (ran && ran->exit_code == 0 && !ran->timed_out) {
        const std::string text = trim(ran->stdout_text);
        // Only digits and dots are accepted; any other output counts as an unknown version.
        if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) version = text;
    }
    std::lock_guard lock(mutex);
    known[interpreter] = version;
    return version;
}

ScriptRunner::ScriptRunner(ScriptRunnerOptions options) : options_(std::move(options)) {}

ScriptResult ScriptRunner::describe(const fs::path& script, bool llm_access_granted) {
    return invoke(ScriptMode::describe, script, Json::object(), llm_access_granted);
}

ScriptResult ScriptRunner::run(const fs::path& script, const Json& inputs, bool llm_access_granted) {
    // Null inputs become an empty object. That temporary lives until invoke returns, which the
    // reference kept in Invocation depends on.
    return invoke(ScriptMode::run, script, inputs.is_null() ? Json::object() : inputs, llm_access_granted);
}

ScriptResult ScriptRunner::check(const fs::path& script, bool llm_access_granted) {
    return invoke(ScriptMode::check, script, Json::object(), llm_access_granted);
}

// Without dependencies the result is the plain interpreter command. With them uv is put in front:
// uv run --with=requests --python python3 -- python3 -B harness.py script.py run. The uv export
// below runs inside this call, so building the command can start a process and write a file beside
// the script.
std::vector<std::string> ScriptRunner::command(const fs::path& script, ScriptMode mode, const Json& metadata,
                                               const std::string& interpreter, const Environment& env) {
    const fs::path harness = options_.harness ? *options_.harness : python_modules_dir() / "harness.py";
    // -B: no bytecode is written; the harness compiles the script from its bytes every time.
    std::vector<std::string> base{interpreter, "-B", harness.string(), script.string(), mode_name(mode)};
    std::vector<std::string> deps;
    for (auto& d : metadata_texts(metadata, "dependencies"))
        if (!trim(d).empty()) deps.push_back(d);
    if (deps.empty()) return base;
    std::optional<std::string> search;
    if (auto it = env.find("PATH"); it != env.end()) search = it->second;
    auto uv = find_program("uv", search);
    const std::string name = script.filename().string();
    // Without uv the script still starts with the plain command, and its imports then depend on
    // what the interpreter already has.
    if (!uv) {
        std::string list;
        for (const auto& d : deps) list += (list.empty() ? "" : ", ") + d;
        log()->warn("uv non trouvé : dépendances PEP 723 [{}] non installées automatiquement", list);
        return base;
    }
    // Set only when the export ended with code 0 in time and left its file. Otherwise the declared
    // dependencies are used, without the versions pinned in the lock.
    std::optional<fs::path> pinned;
    std::error_code ec;
    if (fs::is_regular_file(lock_path_of(script), ec)) {
        const fs::path req = lock_req_path_of(script);
        // The export has its own time limit and does not use up the script's. With --frozen uv
        // takes the lock as it is and does not update it.
        ProcessOptions po;
        // Hashes kept: uv checks every pinned download against them.
        po.argv = {uv->string(), "export",        "--script", script.string(),
                   "--frozen",   "--no-annotate", "-o",       req.string()};
        po.env = env;
        po.cwd = script.parent_path();
        po.private_files = true;  // the exported requirements land beside the script
        po.stdout_limit = 1 << 20;
        po.stderr_limit = 4096;
        auto ran = run_process(po, {}, UV_EXPORT_TIMEOUT);
        if (!ran)
            log()->warn("uv export --script {} a echoue : {}", name, ran.error().message);
        else if (ran->exit_code != 0 || ran->timed_out || !fs::is_regular_file(req, ec))
            log()->warn("uv export --script {} a echoue (code {}) : lock ignore, fallback --with", name,
                        ran->exit_code);
        else
            pinned = req;
    }
    std::vector<std::string> cmd{uv->string(), "run"};
    if (pinned) {
        cmd.push_back("--with-requirements=" + pinned->string());
    } else {
        // The form with "=" keeps option and value in one argument, so a value that starts with a
        // dash is still read as a value.
        for (const auto& d : deps) cmd.push_back("--with=" + d);
    }
    // Names the configured interpreter, the same one whose version the warnings use. The "--" ends
    // uv's own options, so the rest reaches the script's command unchanged.
    cmd.insert(cmd.end(), {"--python", interpreter, "--"});
    cmd.insert(cmd.end(), base.begin(), base.end());
    return cmd;
}

// What one invocation has learned of its script before running it.
struct ScriptRunner::Invocation {
    Invocation(ScriptMode mode, const fs::path& script, const Json& inputs)
        : mode(mode), script(script), inputs(inputs) {}

    ScriptMode mode;
    // Script and inputs are references to invoke's arguments, so an Invocation must not outlive
    // that call.
    const fs::path& script;
    const Json& inputs;
    MiniappSettings settings;
    std::string interpreter;
    std::string name;
    // Starts as an empty object, so that the handler at the end of invoke can read it even when
    // the failure came before parsing.
    Json metadata = Json::object();
    // The answer of is_trusted for the script's path. It decides whether the resource limits are
    // sent and whether declared model access needs the user's consent.
    bool trusted = false;
    // True when the header declares model access and either is_trusted holds or the user has
    // granted it. The model key, the usage file and the secret lookup all depend on this one flag.
    bool llm = false;
    std::optional<fs::path> usage_file;
    // The full environment of the program, used for lookups such as PATH. The child gets env, the
    // reduced copy, and never this one.
    Environment parent;
    Environment env;
    fs::path cwd;
    fs::path harness;
    // The script's own command, before invocation_argv wraps it in the sandbox or the supervisor.
    std::vector<std::string> cmd;
    std::optional<std::string> search;
};

// Called by invoke before its try block, so it handles its own exceptions. Settings are assigned
// only when the loading succeeds; after a failure the defaults of MiniappSettings stand.
MiniappSettings ScriptRunner::invocation_settings() const {
    MiniappSettings settings;
    try {
        settings = miniapp_settings(options_.settings ? options_.settings() : load_yaml_with_defaults("settings.yaml"));
    } catch (const std::exception& e) {
        log()->warn("Réglages mini-app illisibles: {}", e.what());
    }
    return settings;
}

// A script whose library signature fails, or that asks for a newer contract, does not run.
std::optional<ScriptResult> ScriptRunner::invocation_refusal(const Invocation& run, const std::string& bytes) const {
    const ScriptKeys keys = options_.script_keys ? options_.script_keys() : configured_script_keys();
    // Comes before the contract test, so a script that fails both is reported for its signature.
    // The bytes are the ones the metadata was parsed from.
    if (!signature_holds(run.script, bytes, keys)) {
        log()->warn("Script {} refusé : signature de la bibliothèque invalide", run.name);
        ScriptResult result = failed("signature invalide — script library refuse");
        result.warnings = script_invocation_warnings(run.metadata, run.interpreter);
        return result;
    }
    // A missing or unreadable contract counts as 1, which equals SUPPORTED_CONTRACT and passes. A
    // script that declares 2 is refused.
    const int contract = metadata_contract(run.metadata);
    if (contract > SUPPORTED_CONTRACT) {
        ScriptResult result = failed("contrat de script non supporte (v" + std::to_string(contract) + " > v" +
                                     std::to_string(SUPPORTED_CONTRACT) + " — mettez a jour Orbelo)");
        result.warnings = script_invocation_warnings(run.metadata, run.interpreter);
        return result;
    }
    return std::nullopt;
}

// The child's environment: the parent's without its secrets, the limits of an untrusted
// script, the model key it was granted, and the secrets it declares.
Environment ScriptRunner::invocation_environment(const Invocation& run) const {
    // Scrubbing has to come before the additions below: names starting with ORBELO_SECRET_ contain
    // a marker and would be removed by a later pass.
    Environment env = scrub_environment(run.parent);
    for (const char* withheld : CHILD_WITHHELD_VARIABLES) env.erase(withheld);
    env["PYTHONIOENCODING"] = "utf-8";
    env["PYTHONDONTWRITEBYTECODE"] = "1";
    if (run.trusted) {
        env["ORBELO_SCRIPT_TRUSTED"] = "1";
    } else {
        // The limits travel to the child as text in these variables, in megabytes and seconds.
        // interrupted_text quotes the same settings when the processor or file limit ends the
        // script.
        env["ORBELO_MINIAPP_RLIMIT_AS_MB"] = std::to_string(run.settings.max_memory_mb);
        env["ORBELO_MINIAPP_RLIMIT_CPU_S"] = std::to_string(run.settings.max_cpu_s);
        env["ORBELO_MINIAPP_RLIMIT_FSIZE_MB"] = std::to_string(run.settings.max_file_mb);
    }
    if (run.llm) {
        std::optional<std::string> key =
            options_.mistral_key ? options_.mistral_key() : get_api_key_manager().get_api_key("mistral");
        if (key && !key->empty()) env["ORBELO_LLM_MISTRAL_API"] = *key;
        if (run.usage_file) env["ORBELO_LLM_USAGE_FILE"] = run.usage_file->string();
    }
    for (const auto& id : metadata_texts(run.metadata, "secrets")) {
        if (id.empty()) continue;
        // A provider's key, or one only the shell that started the program holds, is the
        // program's own: it goes with the model access the user agreed to, never through a
        // bare declaration.
        std::optional<std::string> value =
            options_.secret ? options_.secret(id, run.llm) : get_api_key_manager().script_secret_for_run(id, run.llm);
        // A secret without a value sets no variable, so the script sees it as absent rather than
        // empty.
        if (value && !value->empty()) env[script_secret_variable(id)] = *value;
    }
    return env;
}

// The command line: the script's command inside the sandbox when it can be used, else under the supervisor.
std::vector<std::string> ScriptRunner::invocation_argv(const Invocation& run) const {
    // The options can replace the sandbox program, like the harness, the folders and the key
    // sources in the other methods; without a replacement the program's own default is used.
    const std::string sandbox = options_.sandbox ? *options_.sandbox : SANDBOX_PROGRAM;
    if (!sandbox_usable(sandbox))
        return supervised_command(run.interpreter, run.harness.parent_path() / "supervisor.py", run.cmd);
    SandboxView view;
    const fs::path root = options_.program_root ? *options_.program_root : project_root();
    const fs::path data = options_.data_dir ? *options_.data_dir : resolve_data_dir();
    // The lookup uses the parent's environment, since the reduced one may lack the variables that
    // name these places.
    view.data_dirs = data_folder_places(run.parent, root);
    view.data_dirs.push_back(data);
    view.data_dirs.push_back(per_system_data_dir());
    view.hidden = options_.hidden_files ? options_.hidden_files() : std::vector<fs::path>{env_file_path()};
    for (auto& file : tree_key_files(root)) view.hidden.push_back(std::move(file));
    view.read_only = program_files(root, executable_path());
    view.read_only.push_back(run.harness.parent_path());
    // Gathers what the command itself has to reach: its working folder, the harness, the program
    // and, just below, the executables it starts.
    view.needed = {run.cwd, run.harness.parent_path(), root, executable_path()};
    // The two names are the same when the script has no dependencies; otherwise the first word of
    // the command is uv.
    for (const std::string& program : {run.interpreter, run.cmd.front()})
        if (auto found = locate_script_program(program, run.search)) view.needed.push_back(*found);
    // The folder is listed, not just the file, and only when the run has a usage file.
    if (run.usage_file) view.needed.push_back(run.usage_file->parent_path());
    view.visible = visible_paths(data, run.script, run.inputs);
    return sandbox_command(sandbox, view, run.cwd, run.cmd);
}

// Runs the command and reads its answer: the last result line of a run, the JSON of a description.
ScriptResult ScriptRunner::run_invocation(Invocation& run, std::chrono::milliseconds timeout) {
    ProcessOptions po;
    // The harness keeps no tree of its own: the sandbox or the supervisor holds it, and
    // outlives a script that ends its own process.
    run.env["ORBELO_SUBREAPER"] = "0";
    po.argv = invocation_argv(run);
    // The environment is copied here, so a variable added to run.env after this line would not
    // reach the child.
    po.env = run.env;
    po.cwd = run.cwd;
    po.private_files = true;  // what the script writes is the user's alone
    po.stdout_limit = SCRIPT_OUTPUT_LIMIT;
    po.stderr_limit = SCRIPT_STDERR_LIMIT;
    po.exit_drain = SCRIPT_EXIT_DRAIN;
    // The child (bubblewrap or the supervisor) is the subreaper of the script's whole tree
    // and goes with this thread; at a time-out every process below it is killed first.
    po.subreaper = true;
    std::string input;
    // Filled only for a run, which streams its output line by line. It is declared outside the
    // branch because the callback holds a reference to it and is used until run_process returns.
    std::optional<RunLines> lines;
    if (run.mode == ScriptMode::run) {
        po.stdin_mode = StdinMode::pipe;
        // The inputs go through standard input, so they do not appear on the command line. A
        // description or a check gets none.
        input = dump_json(run.inputs, -1);
        lines.emplace(current_event_sink());
        po.on_stdout = [&lines](std::string_view chunk) { lines->feed(chunk); };
    }
    auto ran = run_process(po, input, timeout);
    // Comes before every return below, so that model calls are counted, and the file is removed,
    // even when the script failed or ran out of time.
    consume_usage_file(run.usage_file, run.name, options_.report_usage ? options_.report_usage : default_report_usage);
    if (!ran) return failed("echec lancement: " + ran.error().message);
    const int code = ran->term_signal ? -ran->term_signal : ran->exit_code;
    // Bubblewrap and the supervisor end as the script's process did: a signal is 128
    // plus its number.
    int signal = ran->term_signal;
    // A wrapped process that was killed shows up as an exit code: 137 is 128 plus 9, SIGKILL.
    // Above 192 the number cannot be a signal and stays an ordinary exit code.
    if (!signal && ran->exit_code > 128 && ran->exit_code <= 128 + 64) signal = ran->exit_code - 128;
    std::string err = cut_stderr(ran->stderr_text, ran->stderr_truncated);
    // Output limit and time-out are tested before the signal, since a process stopped for one of
    // them can also carry a signal, and the text would then blame a kill instead of its cause.
    if (ran->output_exceeded) return failed("sortie trop volumineuse (plus de 5 Mio)", std::move(err));
    if (ran->timed_out) return failed("timeout", run.mode == ScriptMode::run ? std::move(err) : std::string());
    if (signal) return failed(interrupted_text(signal, run.settings), std::move(err));
    if (run.mode == ScriptMode::run) {
        lines->finish();
        return interpret(lines->candidate(), code, std::move(err));
    }
    // Here the whole output must be one JSON value, unlike in a run. A stray print beside it makes
    // the parsing fail, and a script that ended with 0 is then reported as unreadable.
    const std::string out = trim(sanitize_utf8(ran->stdout_text));
    std::optional<Json> answer;
    if (!out.empty())
        if (auto parsed = parse_json(out)) answer = std::move(*parsed);
    return interpret(answer, code, std::move(err));
}

// Failures come back as a ScriptResult, including an exception thrown inside the try block.
// Warnings are attached last, so a failed run carries them as well; only a script that could not
// be read has none, as its header is unknown.
ScriptResult ScriptRunner::invoke(ScriptMode mode, const fs::path& script, const Json& inputs,
                                  bool llm_access_granted) {
    Invocation run(mode, script, inputs);
    run.settings = invocation_settings();
    run.interpreter = run.settings.python_executable;
    // The setting is in seconds and may have a fraction: 2.5 gives 2500 milliseconds. The cap can
    // only shorten that time.
    auto timeout = std::chrono::milliseconds(static_cast<long long>(run.settings.run_timeout_s * 1000.0));
    if (timeout_cap_ && *timeout_cap_ < timeout) timeout = *timeout_cap_;
    run.name = script.filename().string();

    try {
        auto bytes = read_file(script);
        if (!bytes) return failed("script introuvable: " + reason_of(script));
        // Must come before the refusal test, which reads the contract and the warnings from this
        // metadata.
        run.metadata = parse_pep723_metadata(*bytes);
        if (auto refused = invocation_refusal(run, *bytes)) return std::move(*refused);

        run.trusted = is_trusted(script, options_.trusted_dir);
        const bool declared_llm = metadata_llm_access(run.metadata);
        // Consent alone is not enough: a script that does not declare llm_access gets no model key
        // even when the user granted it.
        run.llm = declared_llm && (run.trusted || llm_access_granted);
        if (declared_llm && !run.llm)
            log()->warn(
                "Script {} declare llm_access=true sans consentement (llm_access_granted "
                "absent/False) : "
                "cle LLM non injectee",
                run.name);
        // Created before the environment is built, because the child learns the file's path from a
        // variable.
        if (run.llm) run.usage_file = make_usage_file();

        run.parent = options_.environment ? options_.environment() : current_environment();
        run.env = invocation_environment(run);
        run.cwd = options_.working_dir ? *options_.working_dir : project_root();
        run.harness = options_.harness ? *options_.harness : python_modules_dir() / "harness.py";
        // Given the parent's environment, so that uv is found on the same PATH that the check
        // below searches.
        run.cmd = command(script, mode, run.metadata, run.interpreter, run.parent);
        if (auto it = run.parent.find("PATH"); it != run.parent.end()) run.search = it->second;
        // A program that cannot start is told as such, not as the end of its sandbox.
        for (const std::string& program : {run.cmd.front(), run.interpreter})
            if (!locate_script_program(program, run.search)) {
                // run_invocation is not reached on this path, so the usage file has to be consumed
                // and removed here.
                consume_usage_file(run.usage_file, run.name,
                                   options_.report_usage ? options_.report_usage : default_report_usage);
                ScriptResult result = failed("echec lancement: Programme introuvable : " + program);
                result.warnings = script_invocation_warnings(run.metadata, run.interpreter);
                return result;
            }
        ScriptResult result = run_invocation(run, timeout);
        result.warnings = script_invocation_warnings(run.metadata, run.interpreter);
        return result;
    } catch (const std::exception& e) {
        log()->warn("Exécution du script {} en échec: {}", run.name, e.what());
        ScriptResult result = failed("echec lancement: " + std::string(e.what()));
        // No version is passed, so no interpreter is started after a failure. The version checks
        // are skipped, and the other warnings remain.
        result.warnings = metadata_warnings(run.metadata, std::nullopt);
        return result;
    }
}

}  // namespace orbelo::workspace
