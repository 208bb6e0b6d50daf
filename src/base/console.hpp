#pragma once
// Standard output and error teed into a ring of the last 500 lines.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo {

// One write to standard output or error.
struct LogLine {
    std::string time;     // local time of day "HH:MM:SS"
    std::string stream;   // "stdout" or "stderr"
    std::string message;  // the written text, trimmed (never empty); may hold several lines
};

class LogRing {
public:
    static constexpr std::size_t CAPACITY = 500;
    explicit LogRing(std::size_t capacity = CAPACITY) : capacity_(capacity) {}
    void add(std::string_view stream, std::string_view text);
    std::vector<LogLine> lines() const;  // oldest first
    void clear();

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<LogLine> lines_;
};

// The process-wide ring.
LogRing& get_log_ring();

// Redirects fds 1 and 2 through sockets that keep write boundaries: each write still reaches
// the original stream and becomes one entry of get_log_ring() (a write over 4 KiB, several).
// Safe to call more than once; the first call wins.
void install_console_tee();
// Waits until what was written so far is in the ring and the original streams (before exit).
void flush_console_tee();

// One progress line on standard output: "<emoji> [TAG] text".
void console_line(std::string_view text);
// One line on the original standard output only: never in the log ring (a secret such as the
// sign-in link).
void console_private_line(std::string_view text);

}  // namespace orbelo
