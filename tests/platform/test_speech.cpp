/*
 * Checks how text to be spoken is turned into a command for each system, and that running the
 * command delivers the text. Fake programs in a temporary directory record their arguments and
 * input, and the directory is given as the search path, either directly or through PATH. The rule
 * behind most checks is that spoken text is data: it travels on standard input or base64-encoded
 * inside the PowerShell script, not as an option or as script code.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "platform/speech.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using namespace orbelo::platform;
using orbelo::test::EnvGuard;
using orbelo::test::TempDir;

namespace {

// A fake program that records its arguments (one a line) and its standard input.
void fake_program(const TempDir& dir, const std::string& name, int exit_code = 0) {
    // Absolute paths only: the tests run it with a PATH holding nothing else.
    const std::string base = (dir / "bin" / name).string();
    // Arguments go to NAME.args and input to NAME.stdin, both beside the program. Input is read to
    // its end before the exit status is given, so a failing program has still taken the whole
    // text.
    auto path = dir.write("bin/" + name,
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              base +
                              ".args'\n"
                              "/bin/cat > '" +
                              base +
                              ".stdin'\n"
                              "exit " +
                              std::to_string(exit_code) + "\n");
    chmod(path.c_str(), 0755);
}

// Writes the low byte of each unit first: "é" (U+00E9) becomes E9 00. Characters beyond U+FFFF are
// already two units in the source, so 😀 gives 3D D8 00 DE.
std::string utf16le(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3. The two "=" are
    // subtracted below, which leaves the single byte "A". Malformed input returns a negative count
    // and gives an empty string.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

TEST(SpeechCommand, EachSystemPicksItsProgramAndKeepsTheTextOutOfTheOptions) {
    TempDir dir;
    for (const char* name : {"say", "espeak-ng", "powershell"}) fake_program(dir, name);
    const std::string bin = (dir / "bin").string();
    // Starts like an option on purpose: as an argument, say would take it as a request to write a
    // sound file.
    const std::string text = "-o /tmp/volé";

    auto mac = speech_command(text, System::macos, bin);
    ASSERT_TRUE(mac);
    // The whole argument list is compared, so the text cannot have slipped in at any position.
    EXPECT_EQ(mac->argv, (std::vector<std::string>{bin + "/say", "-r", "180"}));
    EXPECT_EQ(mac->input, text);

    auto linux_cmd = speech_command(text, System::linux, bin);
    ASSERT_TRUE(linux_cmd);
    EXPECT_EQ(linux_cmd->argv.front(), bin + "/espeak-ng");
    EXPECT_EQ(linux_cmd->input, text);
    for (const auto& arg : linux_cmd->argv) EXPECT_NE(arg, text);

    auto windows = speech_command(text, System::windows, bin);
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->argv.front(), bin + "/powershell");
    // The script is the last argument, so its switch must come just before it.
    EXPECT_EQ(windows->argv.at(windows->argv.size() - 2), "-Command");
}

TEST(SpeechCommand, FallsBackToPowershellThenToNothing) {
    TempDir dir;
    fake_program(dir, "powershell");
    const std::string bin = (dir / "bin").string();
    auto fallback = speech_command("bonjour", System::linux, bin);
    ASSERT_TRUE(fallback);
    // There is no espeak-ng in this directory, so the Linux choice moves on to PowerShell.
    EXPECT_EQ(fallback->argv.front(), bin + "/powershell");

    TempDir empty;
    EXPECT_FALSE(speech_command("bonjour", System::linux, empty.path().string()));
    EXPECT_FALSE(speech_command("bonjour", System::macos, empty.path().string()));
}

TEST(SpeechCommand, PowershellScriptCarriesTheTextOnlyAsBase64Utf16) {
    // Mixes what could break out of a script string (quotes, a semicolon, $(...)) with characters
    // that need one, two and four bytes in UTF-8.
    const std::string text = "l'été'; Remove-Item C:\\x; $(whoami) \"😀\"";
    const std::string script = powershell_speech_script(text);
    EXPECT_EQ(script.find("Remove-Item"), std::string::npos);
    EXPECT_EQ(script.find("whoami"), std::string::npos);

    const std::string open = "FromBase64String('";
    auto start = script.find(open);
    ASSERT_NE(start, std::string::npos);
    start += open.size();
    auto end = script.find("'", start);
    ASSERT_NE(end, std::string::npos);
    const std::string encoded = script.substr(start, end - start);
    // The base64 alphabet has no quote, so the text cannot close the literal that holds it.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Decoding gives back exactly the UTF-16LE bytes, emoji included, so nothing was lost or
    // escaped on the way.
    EXPECT_EQ(base64_decode(encoded), utf16le(u"l'été'; Remove-Item C:\\x; $(whoami) \"😀\""));
    EXPECT_NE(script.find("System.Speech"), std::string::npos);
}

TEST(Speak, RunsTheProgramWithTheTextOnItsInput) {
    TempDir dir;
    fake_program(dir, "espeak-ng");
    EnvGuard env;
    // PATH holds only the fake's directory, so an espeak-ng installed on the machine cannot be
    // picked up instead.
    env.set("PATH", (dir / "bin").string());
    ASSERT_TRUE(speak("Bonjour à tous", System::linux));
    // An exact comparison: a line break added to the text would fail it.
    EXPECT_EQ(test::read_text(dir / "bin/espeak-ng.stdin"), "Bonjour à tous");
}

TEST(Speak, ReportsAFailingProgramAndAMissingOne) {
    TempDir dir;
    fake_program(dir, "espeak-ng", 3);
    EnvGuard env;
    env.set("PATH", (dir / "bin").string());
    // The program is found and started here; its exit status of 3 alone makes the call fail.
    EXPECT_FALSE(speak("Bonjour", System::linux));

    TempDir empty;
    // Now no program can be found at all, which must be reported as unavailable.
    env.set("PATH", empty.path().string());
    auto missing = speak("Bonjour", System::linux);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::unavailable);
}
