#pragma once
// The allocator policy of a process that serves many threads: a bounded number of malloc arenas
// (each worker would otherwise keep an arena of its own at its peak), and freed memory handed
// back to the system once a burst of work is over, by a thread that sleeps while there is none.
#include <chrono>
#include <cstddef>

namespace orbelo {

// Arenas the allocator may create, whatever the number of threads.
inline constexpr int ALLOCATOR_ARENAS = 4;
// Blocks from this size on are mapped on their own and go back to the system when freed
// (fixed: the allocator would otherwise raise it to the largest block freed so far).
inline constexpr int ALLOCATOR_MMAP_THRESHOLD = 1 << 20;
// An answer or a piece of work at least this large gives memory back even under load.
inline constexpr std::size_t LARGE_WORK_BYTES = 1u << 20;
// Quiet time after the last piece of work before memory is given back.
inline constexpr std::chrono::milliseconds RELEASE_QUIET{250};

// Sets the arena bound and the mapping threshold; once per process, before its workers start
// (later calls do nothing).
void set_server_allocator_policy();

// Says that a piece of work that may have left freed memory behind has ended (`bytes`: the
// size it held at most, when known). Memory is given back after RELEASE_QUIET without further
// work, or at once after large work when none was given back for a second.
void release_memory_soon(std::size_t bytes = 0);

// How many times memory was given back so far (tests).
std::size_t memory_releases();

}  // namespace orbelo
