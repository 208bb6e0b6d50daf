#pragma once
#include <filesystem>
#include <string>

namespace orbelo::test {

// A fresh folder under the system temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file (parents created) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);

// A Unix socket bound at `path` and closed at once, as a program that died leaves it; false when
// it could not be made.
bool bind_socket(const std::filesystem::path& path);

}  // namespace orbelo::test
