/*
 * Makes a folder refuse writes, then proves it by trying to create a file there. The constructor
 * records a failure in problem_ and returns instead of throwing, so callers check ok() first. The
 * destructor undoes whichever step was taken, and for root must run on the constructing thread,
 * whose mount namespace holds the bind.
 */
#include "support/read_only_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbelo::test {

namespace fs = std::filesystem;

ReadOnlyFolder::ReadOnlyFolder(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    if (::geteuid() == 0) {
        // The namespace belongs to this thread alone: the rest of the machine still writes there.
        if (::unshare(CLONE_NEWNS) != 0) {
            problem_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Private propagation comes first, or the bind could spread to other namespaces. Binding
        // the folder onto itself makes it a mount point that can be remounted alone.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            problem_ = std::string("mount --bind: ") + std::strerror(errno);
            return;
        }
        // Set before the remount, so a failure there still gets the bind undone.
        mounted_ = true;
        if (::mount(nullptr, folder_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            problem_ = std::string("remount ro: ") + std::strerror(errno);
            return;
        }
    } else {
        mode_ = fs::status(folder_, ec).permissions();
        fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, ec);
        if (ec) {
            problem_ = "chmod: " + ec.message();
            return;
        }
    }
    // Checked, not assumed: a probe file must be refused.
    const fs::path probe = folder_ / ".write-probe";
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        problem_ = "le dossier reste inscriptible";
        return;
    }
    ok_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    // An empty mode means no permissions were saved, as on the root path.
    if (mode_ != fs::perms{}) {
        std::error_code ec;
        fs::permissions(folder_, mode_, ec);
    }
}

}  // namespace orbelo::test
