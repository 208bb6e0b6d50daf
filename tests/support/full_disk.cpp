/*
 * Mounts a 512 KiB tmpfs over a folder, copies the folder's contents into it and writes until no
 * space is left. The constructor stops at the first step that fails and leaves the reason in
 * problem_; ok_ turns true only once a write has ended in ENOSPC. The destructor detaches the
 * mount even when a later step failed.
 */
#include "support/full_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbelo::test {

namespace fs = std::filesystem;

std::string enter_own_mount_namespace() {
    // Without private propagation, mounts made here could still reach the namespace this one was
    // copied from.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    return {};
}

FullDisk::FullDisk(fs::path folder, bool own_namespace) : folder_(std::move(folder)) {
    std::error_code ec;
    // What the folder holds, copied aside before the mount hides it.
    const fs::path copy =
        fs::temp_directory_path() / ("orbelo-full-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid()));
    fs::remove_all(copy, ec);
    fs::copy(folder_, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        problem_ = "copy: " + ec.message();
        return;
    }
    if (own_namespace) problem_ = enter_own_mount_namespace();
    if (!problem_.empty()) {
        fs::remove_all(copy, ec);
        return;
    }
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
        problem_ = std::string("mount tmpfs: ") + std::strerror(errno);
        fs::remove_all(copy, ec);
        return;
    }
    mounted_ = true;
    fs::copy(copy, folder_, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    // A separate code, so that this removal does not overwrite the result of the copy back.
    std::error_code ignored;
    fs::remove_all(copy, ignored);
    if (ec) {
        problem_ = "copy back: " + ec.message();
        return;
    }
    const fs::path filler = folder_ / ".filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem_ = std::string("filler: ") + std::strerror(errno);
        return;
    }
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // Single bytes take up whatever room is left once a 4096-byte write fails.
    while (::write(fd, block.data(), 1) > 0) {
    }
    const int err = errno;
    ::close(fd);
    if (err != ENOSPC) {
        problem_ = std::string("filler: ") + std::strerror(err);
        return;
    }
    ok_ = true;
}

FullDisk::~FullDisk() {
    // A lazy unmount succeeds even while files in the folder are open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace orbelo::test
