/*
 * Checks instance<T>() by its visible effects: one shared object per type, made on first use, and
 * a fresh try after a constructor that throws. Each test has its own manager types, so an object
 * made by one test cannot affect the counts of another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/singleton.hpp"

namespace orbelo {
namespace {

std::atomic<int> g_constructions{0};

struct SlowManager {
    SlowManager() {
        ++g_constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    }
};

TEST(Singleton, ManyThreadsAtOnceGetOneObjectInitialisedOnce) {
    constexpr int N = 16;
    // The barrier counts the 16 workers alone; none goes on before all have arrived, so the calls
    // overlap while the constructor sleeps.
    std::barrier start(N);
    std::vector<SlowManager*> seen(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &instance<SlowManager>();
        });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(g_constructions.load(), 1);
}

struct Inner {
    int value = 7;
};
struct Outer {
    // A manager's constructor may reach another manager on the same thread.
    Outer() : inner(instance<Inner>()) {}
    Inner& inner;
};

TEST(Singleton, ConstructorMayAskForAnotherManager) {
    EXPECT_EQ(instance<Outer>().inner.value, 7);
    EXPECT_EQ(&instance<Outer>().inner, &instance<Inner>());
}

int g_attempts = 0;
struct FailsOnce {
    explicit FailsOnce(int v) : value(v) {
        // The count goes up before the throw, so the failed try is included: 1 throws, 2 succeeds,
        // and the call with 3 constructs nothing.
        if (++g_attempts == 1) throw std::runtime_error("first try fails");
    }
    int value;
};

TEST(Singleton, FailedConstructionIsRetriedAndLaterArgumentsIgnored) {
    EXPECT_THROW(instance<FailsOnce>(1), std::runtime_error);
    EXPECT_EQ(instance<FailsOnce>(2).value, 2);
    EXPECT_EQ(instance<FailsOnce>(3).value, 2);
    EXPECT_EQ(g_attempts, 2);
}

}  // namespace
}  // namespace orbelo
