#pragma once
// The system clipboard: text in and out, and a whole-content snapshot so that an operation
// that borrows the clipboard can put back exactly what the user had (images, file lists, ...).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orbelo::platform {

// One representation of the clipboard's content. On X11 `format` is the target name (such as
// "image/png"), `type` the property type it came with and `bits` its item size (8, 16, 32);
// other systems fill what they have.
struct ClipboardItem {
    std::string format;
    std::string data;
    std::string type;
    int bits = 8;
};

struct ClipboardContents {
    std::vector<ClipboardItem> items;  // empty: the clipboard held nothing
    bool empty() const { return items.empty(); }
    const ClipboardItem* find(const std::string& format) const;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The text on the clipboard (UTF-8); nothing when it holds no text or nothing at all.
    virtual Result<std::optional<std::string>> read_text() = 0;
    // Takes the clipboard with this text.
    virtual Status write_text(const std::string& text) = 0;
    // Leaves the clipboard empty.
    virtual Status clear() = 0;
    // Every representation currently offered.
    virtual Result<ClipboardContents> snapshot() = 0;
    // Offers again what snapshot() returned; an empty snapshot empties the clipboard.
    virtual Status restore(const ClipboardContents& contents) = 0;
    // Takes the primary selection with this text (X11); elsewhere "not supported".
    virtual Status write_primary(const std::string& text);
    // The text of the primary selection, what the user last selected anywhere (X11); nothing
    // when there is none, or when it is only what write_primary put there for a paste.
    // Elsewhere "not supported".
    virtual Result<std::optional<std::string>> read_primary();
};

// Answers "not supported" to everything.
std::unique_ptr<Clipboard> make_unsupported_clipboard();
// The clipboard of this system (X11 on Linux, pbcopy/pbpaste on macOS, Win32 on Windows).
std::unique_ptr<Clipboard> make_system_clipboard();
// The process-wide system clipboard.
Clipboard& get_clipboard();

// A text-only clipboard driven by two outside commands: `copy_argv` reads the text on its
// standard input, `paste_argv` prints it (macOS: pbcopy / pbpaste).
std::unique_ptr<Clipboard> make_command_clipboard(std::vector<std::string> copy_argv,
                                                  std::vector<std::string> paste_argv);

}  // namespace orbelo::platform
