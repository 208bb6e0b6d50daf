#pragma once
// A folder on a full disk for the calling thread while the guard lives: a small file system of
// the thread's own mount namespace takes its place, holding a copy of what the folder held and
// a filler that takes every byte left. Root only (the mount needs it).
#include <filesystem>
#include <string>

namespace orbelo::test {

class FullDisk {
public:
    explicit FullDisk(std::filesystem::path folder);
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

}  // namespace orbelo::test
