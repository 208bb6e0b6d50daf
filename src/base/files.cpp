#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace orbelo
