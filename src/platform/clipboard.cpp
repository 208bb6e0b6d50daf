/*
 * Provides two clipboard implementations behind one interface: one refuses each operation, the
 * other runs a copy command and a paste command and carries text only. Failures travel back as
 * Result or Status values. get_clipboard hands out the shared object that make_system_clipboard
 * builds.
 */
#include "platform/clipboard.hpp"

#include "base/process.hpp"
#include "base/singleton.hpp"

namespace orbelo::platform {

namespace {

tl::unexpected<Error> not_supported() {
    return fail(ErrorKind::unavailable, "Presse-papier non pris en charge sur ce système",
                "no clipboard implementation");
}

class UnsupportedClipboard final : public Clipboard {
public:
    Result<std::optional<std::string>> read_text() override { return not_supported(); }
    Status write_text(const std::string&) override { return not_supported(); }
    Status clear() override { return not_supported(); }
    Result<ClipboardContents> snapshot() override { return not_supported(); }
    Status restore(const ClipboardContents&) override { return not_supported(); }
};

// Text only: what these commands can carry.
class CommandClipboard final : public Clipboard {
public:
    CommandClipboard(std::vector<std::string> copy_argv, std::vector<std::string> paste_argv)
        : copy_argv_(std::move(copy_argv)), paste_argv_(std::move(paste_argv)) {}

    Result<std::optional<std::string>> read_text() override {
        auto result = run(paste_argv_, {});
        if (!result) return tl::unexpected(result.error());
        // Empty output comes back as an empty string, not as nullopt, so snapshot tests for
        // emptiness itself.
        return std::optional<std::string>(std::move(result->stdout_text));
    }

    Status write_text(const std::string& text) override {
        auto result = run(copy_argv_, text);
        if (!result) return tl::unexpected(result.error());
        return {};
    }

    // Copies an empty text, so it still runs the copy command and can fail like any write.
    Status clear() override { return write_text({}); }

    // An empty clipboard gives contents without items, which restore turns back into an empty
    // text.
    Result<ClipboardContents> snapshot() override {
        auto text = read_text();
        if (!text) return tl::unexpected(text.error());
        ClipboardContents contents;
        if (*text && !(*text)->empty())
            contents.items.push_back({"text/plain;charset=utf-8", std::move(**text), {}, 8});
        return contents;
    }

    // Contents without this exact text format, an image alone for instance, leave the clipboard
    // empty.
    Status restore(const ClipboardContents& contents) override {
        const ClipboardItem* text = contents.find("text/plain;charset=utf-8");
        return write_text(text ? text->data : std::string());
    }

private:
    static constexpr std::chrono::seconds COMMAND_TIMEOUT{5};

    // Blocks the caller until the command ends or the time limit passes. A non-zero exit code
    // becomes an io error carrying the command's stderr, so callers need to check only the Result.
    static Result<ProcessResult> run(const std::vector<std::string>& argv, const std::string& input) {
        ProcessOptions options;
        options.argv = argv;
        // Must be filled before LANG is set, because the next statement dereferences env.
        options.env = base_child_environment();
        // pbcopy and pbpaste read and write UTF-8 only under a UTF-8 locale.
        (*options.env)["LANG"] = "en_US.UTF-8";
        options.stdin_mode = StdinMode::pipe;
        options.stderr_mode = OutputMode::capture;
        auto result = run_process(std::move(options), input, COMMAND_TIMEOUT);
        if (!result) return result;
        if (result->exit_code != 0)
            return fail(ErrorKind::io, "Presse-papier indisponible", argv.front() + " failed: " + result->stderr_text);
        return result;
    }

    std::vector<std::string> copy_argv_;
    std::vector<std::string> paste_argv_;
};

struct SystemClipboard {
    std::unique_ptr<Clipboard> clipboard = make_system_clipboard();
};

}  // namespace

const ClipboardItem* ClipboardContents::find(const std::string& format) const {
    // The comparison is exact, charset part included, and the first match wins. The pointer refers
    // into items, so it is valid only while that vector is left unchanged.
    for (const auto& item : items)
        if (item.format == format) return &item;
    return nullptr;
}

// Defaults for implementations without a primary selection; neither class above overrides them, so
// both report unavailable.
Status Clipboard::write_primary(const std::string&) { return not_supported(); }
Result<std::optional<std::string>> Clipboard::read_primary() { return not_supported(); }

std::unique_ptr<Clipboard> make_unsupported_clipboard() { return std::make_unique<UnsupportedClipboard>(); }

// Each list needs at least the program name, since run reads argv.front() when a command fails.
std::unique_ptr<Clipboard> make_command_clipboard(std::vector<std::string> copy_argv,
                                                  std::vector<std::string> paste_argv) {
    return std::make_unique<CommandClipboard>(std::move(copy_argv), std::move(paste_argv));
}

// The shared holder keeps ownership; callers only borrow the reference.
Clipboard& get_clipboard() { return *instance<SystemClipboard>().clipboard; }

}  // namespace orbelo::platform
