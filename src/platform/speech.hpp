#pragma once
// Reading text aloud through the system's outside speech programs: `say` on macOS, espeak-ng
// elsewhere, and a PowerShell System.Speech script when no engine is on PATH.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/system.hpp"

namespace orbelo::platform {

// Upper bound for one reading; the child is ended after it.
inline constexpr std::chrono::seconds SPEECH_TIMEOUT{180};

// How to run one reading: the arguments and what goes on the child's standard input. The text
// never appears where a program would parse it as an option or a command.
struct SpeechCommand {
    std::vector<std::string> argv;
    std::string input;
};

// The command for `system`, looking programs up on `path` (this process's PATH when absent);
// nothing when the system has no way to speak.
std::optional<SpeechCommand> speech_command(const std::string& text, System system,
                                            const std::optional<std::string>& path = {});

// The PowerShell script that speaks `text`; the text travels Base64-encoded as UTF-16LE.
std::string powershell_speech_script(const std::string& text);

// Reads the text aloud and returns when done.
Status speak(const std::string& text, System system = current_system());

}  // namespace orbelo::platform
