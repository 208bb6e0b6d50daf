#include "base/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/threads.hpp"

namespace orbelo {
namespace {

// A longer write becomes several entries.
constexpr std::size_t MAX_ENTRY = 4096;
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Send buffer asked for the stream's socket: one write can be at most about this long.
constexpr int WRITE_BUFFER = 8 * 1024 * 1024;
// How long flush_console_tee waits for a reader thread that is stuck (original stream blocked).
constexpr std::chrono::milliseconds FLUSH_TIMEOUT{2000};
constexpr std::chrono::milliseconds FLUSH_SLICE{10};

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// Invalid UTF-8 becomes U+FFFD so that the ring always serialises as JSON.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = utf8_sequence(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string time_of_day() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the original stream is gone: the ring still gets the text
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One teed stream: fd `target` is one end of a SOCK_SEQPACKET pair, so that every write()
// to it arrives as one message; a thread writes each message to the saved original and adds
// it to the ring as one entry.
struct TeeStream {
    const char* name = "";
    int target = -1;
    int saved_fd = -1;
    int read_fd = -1;
    std::mutex mutex;
    std::condition_variable cv;
    bool busy = false;  // a message has been taken from the socket and is not in the ring yet

    // One entry per write; a write longer than MAX_ENTRY is cut into entries at character
    // boundaries, so that the ring's size stays bounded.
    void add_write(std::string_view text) {
        auto& ring = get_log_ring();
        while (text.size() > MAX_ENTRY) {
            std::size_t cut = MAX_ENTRY;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            if (cut == 0) cut = MAX_ENTRY;
            ring.add(name, text.substr(0, cut));
            text.remove_prefix(cut);
        }
        ring.add(name, text);
    }

    void run() {
        set_thread_name(std::string("tee-") + name);
        std::vector<char> buf(READ_CHUNK);
        for (;;) {
            pollfd p{read_fd, POLLIN, 0};
            int r = poll(&p, 1, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            {
                std::lock_guard lock(mutex);
                busy = true;
            }
            // The size of the next message, so that it is taken whole.
            ssize_t size = ::recv(read_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
            if (size > static_cast<ssize_t>(buf.size())) buf.resize(static_cast<std::size_t>(size));
            ssize_t n = ::recv(read_fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0) write_all(saved_fd, buf.data(), static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mutex);
                if (n > 0) add_write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                busy = false;
            }
            cv.notify_all();
            // An empty message reads as 0 too: only a hang-up ends the stream.
            if (n == 0 && (p.revents & POLLHUP)) return;
            if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    }

    // Waits until every message written so far is through.
    void flush() {
        if (read_fd < 0) return;
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + FLUSH_TIMEOUT;
        for (;;) {
            pollfd p{read_fd, POLLIN, 0};
            const bool pending = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
            if (!busy && !pending) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            cv.wait_for(lock, FLUSH_SLICE);
        }
    }
};

struct ConsoleTee {
    TeeStream streams[2];
};

std::mutex g_install_mutex;
ConsoleTee* g_tee = nullptr;  // never freed: the reader threads live until the process ends

bool start_stream(TeeStream& s, const char* name, int target) {
    s.name = name;
    s.target = target;
    int saved = fcntl(target, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return false;
    int fds[2];  // [0] read by the tee, [1] becomes the stream
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        ::close(saved);
        return false;
    }
    // A message must fit the send buffer: take the largest the system grants.
    int wanted = WRITE_BUFFER;
    if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        (void)setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    if (dup2(fds[1], target) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(saved);
        return false;
    }
    ::close(fds[1]);
    s.saved_fd = saved;
    s.read_fd = fds[0];
    std::thread([&s] { s.run(); }).detach();
    return true;
}

}  // namespace

// ---- LogRing ----------------------------------------------------------------------------

void LogRing::add(std::string_view stream, std::string_view text) {
    std::string_view trimmed = trim_view(text);
    if (trimmed.empty() || capacity_ == 0) return;
    LogLine line{time_of_day(), std::string(stream), valid_utf8(trimmed)};
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<LogLine> LogRing::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void LogRing::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

LogRing& get_log_ring() {
    // Never destroyed: the tee threads may still add lines while the process exits.
    static LogRing* ring = new LogRing();
    return *ring;
}

// ---- console tee ------------------------------------------------------------------------

void install_console_tee() {
    std::lock_guard lock(g_install_mutex);
    if (g_tee) return;
    std::fflush(stdout);
    std::fflush(stderr);
    auto* tee = new ConsoleTee();
    start_stream(tee->streams[0], "stdout", STDOUT_FILENO);
    start_stream(tee->streams[1], "stderr", STDERR_FILENO);
    // stdout is a pipe now: keep it line-buffered as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    g_tee = tee;
    // What was printed just before exit() would otherwise die in the socket.
    std::atexit(flush_console_tee);
}

void flush_console_tee() {
    std::fflush(stdout);
    std::fflush(stderr);
    ConsoleTee* tee;
    {
        std::lock_guard lock(g_install_mutex);
        tee = g_tee;
    }
    if (!tee) return;
    for (auto& s : tee->streams) s.flush();
}

void console_line(std::string_view text) {
    // One write, so that the log ring keeps the text as one entry.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    flockfile(stdout);
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

void console_private_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    // What was printed before comes first.
    flush_console_tee();
    int fd = STDOUT_FILENO;
    {
        std::lock_guard lock(g_install_mutex);
        if (g_tee && g_tee->streams[0].saved_fd >= 0) fd = g_tee->streams[0].saved_fd;
    }
    write_all(fd, line.data(), line.size());
}

}  // namespace orbelo
