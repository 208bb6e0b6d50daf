/*
 * Replaces poll() for the whole process so that the accept thread's short rounds become long
 * sleeps that an eventfd can cut short. The replacement picks out that thread by time-out, socket
 * count and name, and accept_thread_poll() adds the thread's own descriptor to the sockets it
 * waits on. wake_idle_listeners() writes to the registered descriptors, and
 * stop_waking_listeners() repeats that while a stop runs. One mutex guards both the descriptor
 * list and the count of sleepers.
 */
#include "base/idle_listeners.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace orbelo {
namespace {

constexpr const char* ACCEPT_THREAD_NAME = "civetweb-master";
constexpr nfds_t MAX_LISTENING_SOCKETS = 16;

std::mutex& wake_mutex() {
    static std::mutex m;
    return m;
}
std::vector<int>& wake_fds() {
    static std::vector<int> fds;
    return fds;
}
int& sleeping() {
    static int n = 0;
    return n;
}

// The calling thread's wake-up descriptor, made on first use and closed with the thread.
struct WakeFd {
    // Stays -1 when eventfd() fails, so the next get() tries again.
    int fd = -1;
    int get() {
        if (fd >= 0) return fd;
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) {
            std::lock_guard lock(wake_mutex());
            wake_fds().push_back(fd);
        }
        return fd;
    }
    ~WakeFd() {
        if (fd < 0) return;
        {
            // The descriptor leaves the list before it is closed, so that no waker writes to a
            // number since reused for another file.
            std::lock_guard lock(wake_mutex());
            auto& all = wake_fds();
            all.erase(std::remove(all.begin(), all.end(), fd), all.end());
        }
        ::close(fd);
    }
};

enum class Role : unsigned char { unknown, accept_thread, other };
thread_local Role t_role = Role::unknown;

// The role is cached per thread at the first call: a name set later goes unnoticed.
bool is_accept_thread() {
    if (t_role == Role::unknown) {
        char name[17] = {};
        (void)::prctl(PR_GET_NAME, name);
        t_role = std::strcmp(name, ACCEPT_THREAD_NAME) == 0 ? Role::accept_thread : Role::other;
    }
    return t_role == Role::accept_thread;
}

int plain_poll(pollfd* fds, nfds_t n, int timeout_ms) {
    // A null timespec waits without limit; otherwise 2500 ms becomes 2 s and 500,000,000 ns.
    if (timeout_ms < 0) return ::ppoll(fds, n, nullptr, nullptr);
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
    return ::ppoll(fds, n, &ts, nullptr);
}

int accept_thread_poll(pollfd* fds, nfds_t n) {
    thread_local WakeFd wake;
    const int fd = wake.get();
    // Without a descriptor nothing could wake the thread, so it keeps the short round.
    if (fd < 0) return plain_poll(fds, n, CIVETWEB_POLL_ROUND_MS);
    pollfd all[MAX_LISTENING_SOCKETS + 1];
    std::copy(fds, fds + n, all);
    all[n] = pollfd{fd, POLLIN, 0};
    {
        std::lock_guard lock(wake_mutex());
        ++sleeping();
    }
    int ready = plain_poll(all, n + 1, IDLE_LISTENER_ROUND_MS);
    const int saved = errno;
    {
        std::lock_guard lock(wake_mutex());
        --sleeping();
    }
    if (ready > 0 && all[n].revents != 0) {
        // Reading resets the counter, so several wake-ups count as one and the next round can
        // sleep again.
        std::uint64_t count = 0;
        (void)::read(fd, &count, sizeof count);
        // One connection plus a wake-up gives 2 - 1 = 1, the count the caller expects for its own
        // sockets.
        --ready;  // a wake-up reads as the end of a round
    }
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
    errno = saved;
    return ready;
}

}  // namespace

void wake_idle_listeners() {
    std::lock_guard lock(wake_mutex());
    const std::uint64_t one = 1;
    for (int fd : wake_fds()) (void)::write(fd, &one, sizeof one);
}

void stop_waking_listeners(const std::function<void()>& stop) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread waker([&] {
        std::unique_lock lock(m);
        while (!done) {
            // Repeated because a wake-up that comes before the stop flag is set only sends the
            // thread back to sleep.
            wake_idle_listeners();
            cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    });
    try {
        stop();
    } catch (...) {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        // Joined before the rethrow: the thread uses these locals, and destroying a joinable
        // std::thread ends the process.
        waker.join();
        throw;
    }
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    waker.join();
}

int idle_listener_count() {
    std::lock_guard lock(wake_mutex());
    return sleeping();
}

}  // namespace orbelo

// Takes the place of the C library's poll() in this process. Every call but the accept
// thread's round goes straight to ppoll().
extern "C" int poll(pollfd* fds, nfds_t n, int timeout_ms) {
    using namespace orbelo;
    // The bound on n keeps the copy within accept_thread_poll()'s fixed array.
    if (timeout_ms == CIVETWEB_POLL_ROUND_MS && n > 0 && n <= MAX_LISTENING_SOCKETS && is_accept_thread())
        return accept_thread_poll(fds, n);
    return plain_poll(fds, n, timeout_ms);
}
