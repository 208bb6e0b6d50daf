#pragma once
// What the user is told about a script before it is stored: its launch modes (a reading of
// its text), a plain-language explanation by the model, and a risk report from a scan of its
// syntax tree with the model's second opinion on high-risk scripts. A script is blocked only
// when both agree; the scan informs, the runtime limits are the boundary.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::workspace {

// "miniapp", "connector", "schedule", "webhook", in this order.
const std::vector<std::string>& launch_modes();

struct ScriptSignals {
    bool has_describe = false;
    bool reads_webhook_payload = false;
    bool uses_need_input = false;
};
// Whether some line defines a function run (optional "async", any indentation): a script
// without one can be stored but never run.
bool declares_run(std::string_view source);
ScriptSignals detect_signals(std::string_view source, std::optional<bool> has_describe = std::nullopt);
std::vector<std::string> possible_modes(const ScriptSignals& signals);
std::vector<std::string> resolve_modes(const std::vector<std::string>& declared,
                                       const std::vector<std::string>& possible);
// {level "error"|"warning", mode, message} per problem.
Json validate_modes(const std::vector<std::string>& declared, const ScriptSignals& signals);

// ScriptCapabilities: {signals, declared_modes, supported_modes, issues}. Deterministic.
Json analyze(std::string_view source, const std::vector<std::string>& declared_modes,
             std::optional<bool> has_describe = std::nullopt);

// (user message, system prompt) -> reply: one chat call on the fast model, effort "none".
using VettingChat = std::function<Result<std::string>(const std::string& user, const std::string& system)>;
VettingChat default_vetting_chat();

struct ScanOptions {
    std::string python;            // empty: the configured interpreter
    std::filesystem::path helper;  // empty: ast_scan.py of the program's Python modules
    std::chrono::milliseconds timeout{20000};
};

// {level, findings}; never fails. A scan that cannot run is a high "analyse" finding.
Json scan_script(std::string_view source, const std::vector<std::string>& declared_dependencies,
                 const ScanOptions& options = {});
// {available, dangerous, reason}; never fails.
Json confirm_danger_with_llm(std::string_view source, const Json& findings, const VettingChat& chat = {});
// The verdict object of a second-opinion reply.
Json parse_danger_verdict(std::string_view reply);
// SecurityReport: {level, findings, blocked, llm_verdict}.
Json assess_script(std::string_view source, const std::vector<std::string>& declared_dependencies,
                   const ScanOptions& options = {}, const VettingChat& chat = {});
// Markdown, or "" on any failure.
std::string explain_script(std::string_view source, const VettingChat& chat = {});

// The program's own scripts folder (src/scripts under the program root).
std::filesystem::path trusted_scripts_dir();
// Whether the script, links resolved, lies inside `folder` (default trusted_scripts_dir()).
bool is_trusted(const std::filesystem::path& script, const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace orbelo::workspace
