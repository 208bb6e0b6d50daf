#include "base/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace orbelo {
namespace {

using namespace std::chrono_literals;

constexpr auto GENEROUS = 20s;

std::string name_seen_by_thread(const std::string& name) {
    std::string seen;
    std::thread t = start_thread(name, [&] { seen = current_thread_name(); });
    t.join();
    return seen;
}

TEST(ThreadNames, AreCutToFifteenBytes) {
    struct Case {
        std::string given, expected;
    };
    const Case cases[] = {
        {"worker", "worker"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"a-much-longer-thread-name", "a-much-longer-t"},
        // "é" would straddle byte 15: it is dropped whole, never cut in half.
        {"fourteen-bytes\xC3\xA9-more", "fourteen-bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(name_seen_by_thread(c.given), c.expected) << c.given;

    set_thread_name("main-renamed");
    EXPECT_EQ(current_thread_name(), "main-renamed");
}

TEST(StartThread, AThrowingFunctionDoesNotEndTheProcess) {
    // An exception escaping a std::thread would call std::terminate.
    std::thread t = start_thread("thrower", [] { throw std::runtime_error("boom"); });
    t.join();
    Event done;
    start_detached("thrower-2", [&] {
        done.set();
        throw 42;
    });
    EXPECT_TRUE(done.wait_for(GENEROUS));
}

TEST(Event, WaitForTimesOutUnlessSet) {
    Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(20ms));

    e.set();  // before the wait: it stays set (manual reset)
    EXPECT_TRUE(e.wait_for(0ms));
    EXPECT_TRUE(e.wait_for(GENEROUS));
    e.wait();
    e.clear();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(0ms));

    std::thread setter = start_thread("setter", [&] { e.set(); });
    EXPECT_TRUE(e.wait_for(GENEROUS));
    setter.join();
}

TEST(OneShotTimer, FiresOnceOnItsNamedThread) {
    Event ran;
    std::atomic<int> calls = 0;
    std::string thread_name;
    OneShotTimer timer("my-timer", 10ms, [&] {
        thread_name = current_thread_name();
        ++calls;
        ran.set();
    });
    ASSERT_TRUE(ran.wait_for(GENEROUS));
    EXPECT_TRUE(timer.fired());
    EXPECT_FALSE(timer.cancel());  // too late
    EXPECT_EQ(thread_name, "my-timer");
    EXPECT_EQ(calls, 1);
}

TEST(OneShotTimer, CancelBeforeFiringPreventsIt) {
    std::atomic<bool> ran = false;
    {
        // A long delay: the destructor only returns promptly if cancel really wakes the thread.
        OneShotTimer timer("never", 1h, [&] { ran = true; });
        EXPECT_TRUE(timer.cancel());
        EXPECT_FALSE(timer.cancel());
        EXPECT_FALSE(timer.fired());
    }
    EXPECT_FALSE(ran);

    {
        OneShotTimer dropped("dropped", 1h, [&] { ran = true; });  // the destructor cancels
    }
    EXPECT_FALSE(ran);
}

TEST(OneShotTimer, CancelWhileRunningReturnsFalseAndDoesNotBlockFn) {
    Event started, release, finished;
    OneShotTimer timer("busy", 0ms, [&] {
        started.set();
        release.wait_for(GENEROUS);
        finished.set();
    });
    ASSERT_TRUE(started.wait_for(GENEROUS));
    EXPECT_FALSE(timer.cancel());  // fn runs outside the timer's lock: no deadlock here
    EXPECT_TRUE(timer.fired());
    release.set();
    EXPECT_TRUE(finished.wait_for(GENEROUS));
}

}  // namespace
}  // namespace orbelo
