/*
 * Reads text aloud by running a speech program found on PATH. Choosing the command is separate
 * from running it: speech_command() returns the arguments and the standard input, and speak() runs
 * them, waits for the end and turns a timeout or non-zero exit code into an error. Text goes
 * through standard input, or Base64-encoded inside the script for PowerShell, so it is never
 * parsed as options or code.
 */
#include "platform/speech.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

#include "base/process.hpp"

namespace orbelo::platform {

namespace {

// The byte order that .NET's Encoding.Unicode expects, without a byte order mark. Malformed UTF-8
// becomes U+FFFD.
std::string utf16le(const std::string& text) {
    std::string out;
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (char32_t cp : utf8_code_points(text, U'\uFFFD')) {
        if (cp > 0xFFFF) {
            // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives
            // 0xD83D and then 0xDE00.
            std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(static_cast<std::uint32_t>(cp));
        }
    }
    return out;
}

}  // namespace

std::string powershell_speech_script(const std::string& text) {
    // Only Base64 characters come from the text, inside single quotes.
    return "Add-Type -AssemblyName System.Speech; "
           "$t = [System.Text.Encoding]::Unicode.GetString([System.Convert]::FromBase64String('" +
           base64_encode(utf16le(text)) +
           "')); "
           "$s = New-Object System.Speech.Synthesis.SpeechSynthesizer; $s.Speak($t)";
}

std::optional<SpeechCommand> speech_command(const std::string& text, System system,
                                            const std::optional<std::string>& path) {
    if (system == System::macos) {
        // say reads standard input when given no message: a text starting with "-" stays text.
        if (auto say = find_program("say", path)) return SpeechCommand{{say->string(), "-r", "180"}, text};
        return std::nullopt;
    }
    if (system != System::windows) {
        // "-b 1" tells espeak-ng that its input is UTF-8.
        if (auto espeak = find_program("espeak-ng", path))
            return SpeechCommand{{espeak->string(), "-b", "1", "--stdin"}, text};
    }
    // The first choice on Windows and the fallback elsewhere when espeak-ng is not found. Standard
    // input stays empty because the script already holds the text.
    if (auto powershell = find_program("powershell", path))
        return SpeechCommand{
            {powershell->string(), "-NoProfile", "-NonInteractive", "-Command", powershell_speech_script(text)}, {}};
    return std::nullopt;
}

// Blocks until the speech ends or SPEECH_TIMEOUT passes.
Status speak(const std::string& text, System system) {
    auto command = speech_command(text, system);
    if (!command)
        return fail(ErrorKind::unavailable, "Aucun moteur de synthèse vocale disponible",
                    "no say, espeak-ng or powershell on PATH");
    ProcessOptions options;
    options.argv = std::move(command->argv);
    options.stdout_mode = OutputMode::discard;
    // Kept because it becomes the error detail when the program fails.
    options.stderr_mode = OutputMode::capture;
    auto result = run_process(std::move(options), command->input, SPEECH_TIMEOUT);
    if (!result) return tl::unexpected(result.error());
    // Checked before the exit code, so a stopped program is reported as a timeout and not as a
    // failed reading.
    if (result->timed_out)
        return fail(ErrorKind::timeout, "La lecture à voix haute a été interrompue", "speech program timed out");
    if (result->exit_code != 0) return fail(ErrorKind::io, "La lecture à voix haute a échoué", result->stderr_text);
    return {};
}

}  // namespace orbelo::platform
