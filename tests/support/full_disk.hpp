#pragma once
// A folder on a full disk for the calling thread while the guard lives: a small file system of
// the thread's own mount namespace takes its place, holding a copy of what the folder held and
// a filler that takes every byte left. Root only (the mount needs it). With `own_namespace`
// false the calling thread is already in a mount namespace of its own (made with
// enter_own_mount_namespace), shared by the threads it started since: the disk fills for them too.
#include <filesystem>
#include <string>

namespace orbelo::test {

class FullDisk {
public:
    explicit FullDisk(std::filesystem::path folder, bool own_namespace = true);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // False when the folder could not be filled; problem() says why.
    bool ok() const { return ok_; }
    const std::string& problem() const { return problem_; }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool ok_ = false;
    std::string problem_;
};

// The calling thread in a mount namespace of its own (mounts private), which the threads it
// starts afterwards share; an empty text, or why it could not be.
std::string enter_own_mount_namespace();

}  // namespace orbelo::test
