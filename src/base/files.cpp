#include "base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "base/time.hpp"

namespace orbelo {

namespace {

std::string errno_text(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

Error write_error(const fs::path& path, const char* step, int err) {
    return Error(ErrorKind::io, "Impossible d'écrire le fichier " + path.string(),
                 errno_text(step, err));
}

// Opens the temporary file; a stale one under this thread's own name can only be left over
// from an earlier failure (or a previous process with the same id), so it is replaced.
int open_temp(const fs::path& temp, mode_t mode) {
    constexpr int FLAGS = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC;
    int fd = ::open(temp.c_str(), FLAGS, mode);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) {
        fd = ::open(temp.c_str(), FLAGS, mode);
    }
    return fd;
}

bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: some file systems refuse fsync on a folder
    ::close(fd);
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Read straight into the string: no large buffer on the stack of small-stack threads.
    constexpr std::size_t CHUNK = 65536;
    std::string content;
    std::size_t used = 0;
    for (;;) {
        content.resize(used + CHUNK);
        const ssize_t n = ::read(fd, content.data() + used, CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(used);
    return content;
}

fs::path set_aside_path(const fs::path& file, const std::string& tag) {
    std::string stamp = now_iso_utc().substr(0, 19);
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    fs::path target = file;
    target += "." + tag + "-" + stamp;
    std::error_code ec;
    for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) {
        target = file;
        target += "." + tag + "-" + stamp + "-" + std::to_string(n);
    }
    return target;
}

namespace {

// The writer's process id when `name` is "<prefix>.<pid>.<tid>.tmp", else nothing.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
        name[prefix.size()] != '.')
        return std::nullopt;
    std::string_view rest = name.substr(prefix.size() + 1);
    constexpr std::string_view SUFFIX = ".tmp";
    if (rest.size() <= SUFFIX.size() || rest.substr(rest.size() - SUFFIX.size()) != SUFFIX)
        return std::nullopt;
    rest.remove_suffix(SUFFIX.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto all_digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 10 &&
               t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view pid_text = rest.substr(0, dot);
    if (!all_digits(pid_text) || !all_digits(rest.substr(dot + 1))) return std::nullopt;
    const long long pid = std::stoll(std::string(pid_text));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& target) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = target.filename().string();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto writer = temp_writer(name, prefix);
        if (!writer || *writer == ::getpid() || !process_gone(*writer)) continue;
        std::error_code rc;
        if (it->is_regular_file(rc) && fs::remove(it->path(), rc)) ++removed;
    }
    return removed;
}

bool read_lines_from_end(const fs::path& file, const std::function<bool(std::string_view)>& take,
                         std::size_t chunk) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    off_t pos = st.st_size;
    std::string window;  // bytes from `pos` up to the start of the lines already handed out
    while (pos > 0) {
        // A line longer than a chunk doubles the next read, so copies stay linear.
        const std::size_t want = std::max(chunk, window.size());
        const auto n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(want)));
        pos -= static_cast<off_t>(n);
        std::string block(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ::close(fd);
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        window.insert(0, block);
        // Every line whose start is known: after a line break, or at the start of the file.
        std::size_t end = window.size();
        for (;;) {
            const std::size_t brk = end == 0 ? std::string::npos : window.rfind('\n', end - 1);
            if (brk == std::string::npos) break;
            if (!take(std::string_view(window).substr(brk + 1, end - brk - 1))) {
                ::close(fd);
                return true;
            }
            end = brk;
        }
        window.resize(end);
        if (pos == 0 && !take(window)) break;
    }
    ::close(fd);
    return true;
}


fs::path atomic_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp";
    return temp;
}

Status write_file_atomic(const fs::path& path, std::string_view content, FileMode mode) {
    const fs::path temp = atomic_temp_path(path);
    // The mode is given at creation so that a secret is never readable by others, even briefly.
    const mode_t bits = mode == FileMode::secret ? 0600 : 0644;
    const int fd = open_temp(temp, bits);
    if (fd < 0) return tl::unexpected(write_error(path, "open", errno));

    auto abandon = [&](const char* step, int err) {
        ::unlink(temp.c_str());
        return tl::unexpected(write_error(path, step, err));
    };
    if (!write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        return abandon("write", err);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return abandon("fsync", err);
    }
    if (::close(fd) != 0) return abandon("close", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("rename", errno);
    sync_folder(path.parent_path());
    return {};
}

AtomicFileWriter::AtomicFileWriter(fs::path target, FileMode mode)
    : target_(std::move(target)), temp_(atomic_temp_path(target_)) {
    fd_ = open_temp(temp_, mode == FileMode::secret ? 0600 : 0644);
    if (fd_ < 0) {
        error_ = errno;
        failed_step_ = "open";
    }
    buffer_.reserve(BUFFER_BYTES + BUFFER_BYTES / 4);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void AtomicFileWriter::flush() {
    if (fd_ >= 0 && !failed_step_ && !write_all(fd_, buffer_)) {
        error_ = errno;
        failed_step_ = "write";
    }
    buffer_.clear();
}

Status AtomicFileWriter::commit() {
    flush();
    if (!failed_step_ && ::fsync(fd_) != 0) {
        error_ = errno;
        failed_step_ = "fsync";
    }
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0 && !failed_step_) {
            error_ = errno;
            failed_step_ = "close";
        }
    }
    if (!failed_step_ && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = errno;
        failed_step_ = "rename";
    }
    if (failed_step_) return tl::unexpected(write_error(target_, failed_step_, error_));
    committed_ = true;
    sync_folder(target_.parent_path());
    return {};
}

}  // namespace orbelo
