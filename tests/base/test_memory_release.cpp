#include "base/memory_release.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace orbelo {
namespace {

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory freed by a burst of work stays with the allocator (a block still held above it keeps
// the heap from shrinking by itself) until the release after the quiet moment gives it back.
TEST(MemoryRelease, FreedMemoryGoesBackAfterTheWork) {
    constexpr std::size_t kBlocks = 48 * 1024, kBlock = 1024;  // 48 MB of small blocks
    const std::size_t before_releases = memory_releases();
    std::size_t peak = 0;
    std::unique_ptr<char[]> pin;
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[kBlock]);
            for (std::size_t j = 0; j < kBlock; j += 256) blocks.back()[j] = static_cast<char>(j);
        }
        pin.reset(new char[kBlock]);
        peak = resident_bytes();
    }
    const std::size_t freed = resident_bytes();
    ASSERT_GT(freed + (8u << 20), peak) << "the allocator gave the blocks back by itself";
    release_memory_soon();
    test::wait_until([&] { return memory_releases() != before_releases; });
    ASSERT_GT(memory_releases(), before_releases);
    EXPECT_LT(resident_bytes() + (32u << 20), freed);
}

}  // namespace
}  // namespace orbelo
