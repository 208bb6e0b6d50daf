#pragma once
// A folder that refuses every write for the calling thread while the guard lives, as a data
// directory on a read-only or protected disk does. Root is not stopped by modes: for root the
// folder is bound read-only in a mount namespace of the calling thread's own; for anyone else
// its mode loses every write bit.
#include <filesystem>
#include <string>

namespace orbelo::test {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False when the folder could not be made read-only; problem() says why.
    bool ok() const { return ok_; }
    const std::string& problem() const { return problem_; }

private:
    std::filesystem::path folder_;
    bool ok_ = false;
    bool mounted_ = false;
    std::filesystem::perms mode_{};
    std::string problem_;
};

}  // namespace orbelo::test
