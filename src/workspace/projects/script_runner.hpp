#pragma once
// The one way the application executes a project script: describe, run or check in a child
// process of the script interpreter running the harness, with the script's inline metadata
// (contract version, LLM access, dependencies through uv, secrets), a scrubbed environment,
// resource limits, a time-out and an output bound. Progress events of a run go to the event
// sink of the calling thread while the child runs. Never throws: every failure is a result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/library/library.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "workspace/projects/project.hpp"
#include "workspace/projects/script_sandbox.hpp"

namespace orbelo::workspace {

namespace fs = std::filesystem;

struct MiniappSettings;

inline constexpr std::size_t SCRIPT_OUTPUT_LIMIT = 5242880;  // bytes of standard output
inline constexpr std::size_t SCRIPT_STDERR_LIMIT = 8192;     // bytes of standard error kept
inline constexpr const char* STDERR_CUT_MARKER = "\n[...tronque...]";
inline constexpr std::chrono::milliseconds UV_EXPORT_TIMEOUT{30000};
// Once the script's process has ended, how long its output is still read: its answer is
// already there, and a process it left behind (ended by the harness) may hold the pipe.
inline constexpr std::chrono::milliseconds SCRIPT_EXIT_DRAIN{2000};
// Variables of this process that never reach a script: the data folder (other projects'
// secrets, the local API's token) and a bytecode cache location.
inline constexpr const char* CHILD_WITHHELD_VARIABLES[] = {"ORBELO_DATA_DIR", "PYTHONPYCACHEPREFIX"};

// ---- event sink of the calling thread

using ScriptEventSink = std::function<void(const Json& event)>;
// Installs a sink for the current thread only and returns its token.
std::uint64_t set_event_sink(ScriptEventSink sink);
// Removes the sink of that token (the one installed before it comes back); an unknown token is
// ignored.
void reset_event_sink(std::uint64_t token);
// The sink of the current thread, or nothing.
ScriptEventSink current_event_sink();

// ---- environment of the child

// Whether a variable name holds KEY, SECRET, TOKEN, PASSWORD, PASSWD, FERNET, CREDENTIAL or
// PRIVATE anywhere (upper-cased).
bool is_secret_variable(std::string_view name);
Environment scrub_environment(const Environment& env);
// "ORBELO_SECRET_" + the id upper-cased, every character other than a letter or a digit
// turned into "_": the variable through which a script receives its declared secret, and the
// name shown to the user for it. Empty for a blank id.
std::string script_secret_variable(std::string_view secret_id);

// "3.11.7" of an interpreter (asked once per interpreter and kept), or nothing.
std::optional<std::string> python_version(const std::string& interpreter);

// ---- the runner

enum class ScriptMode { describe, run, check };

struct ScriptRunnerOptions {
    std::function<Json()> settings;                           // default: settings.yaml with defaults
    std::optional<fs::path> harness;                          // default: harness.py of the Python modules
    std::optional<fs::path> working_dir;                      // default: the program root
    std::function<Environment()> environment;                 // default: this process's environment
    std::function<std::optional<std::string>()> mistral_key;  // default: the key store
    // The value of a declared secret for this run. `program_keys`: the script has the model
    // access the user agreed to; without it a provider's key, or a key only the process
    // environment holds, never comes. Default: the key store's script_secret_for_run.
    std::function<std::optional<std::string>(const std::string& id, bool program_keys)> secret;
    // One line of the usage file: {model, prompt_tokens, completion_tokens, total_tokens}.
    std::function<void(const Json& usage, const std::string& script_name)> report_usage;
    std::function<ScriptKeys()> script_keys;  // default: configured_script_keys
    std::optional<fs::path> trusted_dir;      // default: the program's own scripts folder
    // The bubblewrap program (a bare name is looked up on PATH); empty: none, the script's
    // tree is kept by the supervisor. Default: "bwrap".
    std::optional<std::string> sandbox;
    // This run's data folder, out of the script's view with every other place where one can
    // stand (see data_folder_places). Default: the data directory.
    std::optional<fs::path> data_dir;
    // Files outside the data folders kept from the script's view. Default: the key store's
    // .env file; the tree's key files always are.
    std::function<std::vector<fs::path>()> hidden_files;
    // The program root whose files are read-only for the script and whose data folder and key
    // files are out of its view. Default: the program root.
    std::optional<fs::path> program_root;
};

class ScriptRunnerProtocol {
public:
    virtual ~ScriptRunnerProtocol() = default;
    virtual ScriptResult describe(const fs::path& script, bool llm_access_granted = false) = 0;
    virtual ScriptResult run(const fs::path& script, const Json& inputs, bool llm_access_granted = false) = 0;
};

class ScriptRunner : public ScriptRunnerProtocol {
public:
    explicit ScriptRunner(ScriptRunnerOptions options = {});
    ScriptResult describe(const fs::path& script, bool llm_access_granted = false) override;
    ScriptResult run(const fs::path& script, const Json& inputs, bool llm_access_granted = false) override;
    ScriptResult check(const fs::path& script, bool llm_access_granted = false);
    // Bounds the invocations of this runner by a shorter time-out than the settings' one
    // (reading a form at upload must not wait for a whole run's time-out).
    void cap_timeout(std::chrono::milliseconds cap) { timeout_cap_ = cap; }

    // The command of an invocation: the harness in the interpreter, through uv with the
    // declared dependencies (pinned by the lock when there is one) when uv is on PATH.
    std::vector<std::string> command(const fs::path& script, ScriptMode mode, const Json& metadata,
                                     const std::string& interpreter, const Environment& env);

private:
    ScriptResult invoke(ScriptMode mode, const fs::path& script, const Json& inputs, bool llm_access_granted);
    // The steps of an invocation.
    struct Invocation;
    MiniappSettings invocation_settings() const;
    std::optional<ScriptResult> invocation_refusal(const Invocation& run, const std::string& bytes) const;
    Environment invocation_environment(const Invocation& run) const;
    std::vector<std::string> invocation_argv(const Invocation& run) const;
    ScriptResult run_invocation(Invocation& run, std::chrono::milliseconds timeout);
    ScriptRunnerOptions options_;
    std::optional<std::chrono::milliseconds> timeout_cap_;
};

}  // namespace orbelo::workspace
