#pragma once
// One data directory (and so one credential key) for the whole test program, and a fresh
// home folder per test.
#include <stdlib.h>

#include <filesystem>

#include "base/paths.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::test {

inline const std::filesystem::path& shared_data_dir() {
    static TempDir dir;
    static const bool set = [] {
        ::setenv("ORBELO_DATA_DIR", dir.path().c_str(), 1);
        reset_paths_for_tests();
        return true;
    }();
    (void)set;
    return dir.path();
}

// An executable script that does nothing, for PATH look-ups.
inline std::filesystem::path write_fake_program(const TempDir& dir, const std::string& name) {
    auto p = dir.write("bin/" + name, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
}

}  // namespace orbelo::test
