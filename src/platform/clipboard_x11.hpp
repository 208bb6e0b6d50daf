#pragma once
// The X11 CLIPBOARD selection, owned and read on a connection and a thread of its own, and the
// PRIMARY selection, read and taken for a paste. As owner it answers TARGETS, TIMESTAMP,
// UTF8_STRING, STRING, TEXT and the text/plain types for text, or every target of a restored
// snapshot, sending large values incrementally (INCR).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/clipboard.hpp"

namespace orbelo::platform {

struct X11ClipboardOptions {
    std::string display;  // empty: DISPLAY
    // A transfer that makes no progress for this long is given up.
    std::chrono::milliseconds transfer_timeout{2000};
    // Values larger than this go out in pieces of this size (INCR).
    std::size_t incr_chunk = 256 * 1024;
    // A snapshot keeps representations up to this many bytes in all.
    std::size_t snapshot_limit = 128 * 1024 * 1024;
};

std::unique_ptr<Clipboard> make_x11_clipboard(X11ClipboardOptions options = {});

}  // namespace orbelo::platform
