#include "base/threads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_TRUE(done.wait_for(test::WAIT_BOUND));
}

TEST(Event, WaitForTimesOutUnlessSet) {
    Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(20ms));

    e.set();  // before the wait: it stays set (manual reset)
    EXPECT_TRUE(e.wait_for(0ms));
    EXPECT_TRUE(e.wait_for(test::WAIT_BOUND));
    e.wait();
    e.clear();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(0ms));

    std::thread setter = start_thread("setter", [&] { e.set(); });
    EXPECT_TRUE(e.wait_for(test::WAIT_BOUND));
    setter.join();
}

TEST(Event, AWaiterMayDestroyTheEventAsSoonAsItWakes) {
    // The setter must not touch the Event after the waiter could see it set; a broadcast
    // after the unlock is a use after free under ASan and TSan.
    for (int i = 0; i < 2000; ++i) {
        auto* e = new Event;
        std::thread waiter([e] {
            e->wait();
            delete e;
        });
        e->set();
        waiter.join();
    }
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
    ASSERT_TRUE(ran.wait_for(test::WAIT_BOUND));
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
        release.wait_for(test::WAIT_BOUND);
        finished.set();
    });
    ASSERT_TRUE(started.wait_for(test::WAIT_BOUND));
    EXPECT_FALSE(timer.cancel());  // fn runs outside the timer's lock: no deadlock here
    EXPECT_TRUE(timer.fired());
    release.set();
    EXPECT_TRUE(finished.wait_for(test::WAIT_BOUND));
}

// Uses about 1 MiB of stack, far more than a 128 KiB thread has.
int deep_stack_work() {
    volatile char block[1 << 20];
    std::memset(const_cast<char*>(block), 7, sizeof block);
    return block[sizeof block - 1] + block[0];
}

void* on_small_stack(void* arg) {
    auto* out = static_cast<std::pair<int, std::string>*>(arg);
    run_on_large_stack([&] { out->first = deep_stack_work(); });
    try {
        run_on_large_stack([] { throw std::runtime_error("raté"); });
    } catch (const std::runtime_error& e) {
        out->second = e.what();
    }
    return nullptr;
}

TEST(LargeStack, DeepWorkFromASmallStackThreadAndItsErrorComeBack) {
    std::pair<int, std::string> out{0, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, &on_small_stack, &out), 0);
    pthread_attr_destroy(&attr);
    pthread_join(t, nullptr);
    EXPECT_EQ(out.first, 14);
    EXPECT_EQ(out.second, "raté");
}

TEST(LargeStack, RunsOnTheCallingThreadAndReusesItsStack) {
    struct Seen {
        std::thread::id thread;
        std::uintptr_t local = 0;
        bool nested_ran = false;
    };
    auto probe = [] {
        Seen seen;
        run_on_large_stack([&] {
            volatile char here = 0;
            seen.thread = std::this_thread::get_id();
            seen.local = reinterpret_cast<std::uintptr_t>(&here);
            run_on_large_stack([&] { seen.nested_ran = true; });
        });
        return seen;
    };
    std::vector<Seen> runs;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) runs.push_back(probe());
        runs.push_back(Seen{std::this_thread::get_id()});
    });
    worker.join();
    ASSERT_EQ(runs.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runs[i].thread, runs[3].thread);  // no thread made per call
        EXPECT_EQ(runs[i].local, runs[0].local);    // one stack, kept
        EXPECT_TRUE(runs[i].nested_ran);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The program's stop runs the leak check while a request may still be on a large stack: what
// the request's own thread holds in the frames it left is no leak.
TEST(LargeStack, WhatTheCallerHoldsIsNoLeakWhileTheCallRuns) {
    int leaks = -1;
    std::thread worker([&leaks] {
        auto held = std::make_unique<std::vector<std::string>>(64, std::string(100, 'x'));
        run_on_large_stack([&leaks] { leaks = __lsan_do_recoverable_leak_check(); });
        EXPECT_EQ(held->size(), 64u);
    });
    worker.join();
    EXPECT_EQ(leaks, 0);
}
#endif

}  // namespace
}  // namespace orbelo
