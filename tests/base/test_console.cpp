#include "base/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

namespace orbelo {
namespace {

using namespace std::chrono_literals;

constexpr auto GENEROUS = 20s;

// Stands in for the terminal: what the tee writes through to fd 1 or 2 lands here (and is
// forwarded to the real terminal so the test output stays visible).
class OriginalStream {
public:
    explicit OriginalStream(int fd) {
        int real = dup(fd);
        int fds[2];
        if (real < 0 || pipe(fds) != 0 || dup2(fds[1], fd) < 0) std::abort();
        close(fds[1]);
        std::thread([this, in = fds[0], real] {
            char buf[65536];
            for (;;) {
                ssize_t n = read(in, buf, sizeof buf);
                if (n <= 0) return;
                if (write(real, buf, static_cast<std::size_t>(n)) < 0) {
                }
                std::lock_guard lock(mutex_);
                data_.append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
        }).detach();
    }

    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, GENEROUS,
                            [&] { return data_.find(text) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string data_;
};

class ConsoleTee : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!out_) {
            out_ = new OriginalStream(STDOUT_FILENO);
            err_ = new OriginalStream(STDERR_FILENO);
        }
        install_console_tee();
        install_console_tee();  // a second call changes nothing
    }
    void SetUp() override {
        flush_console_tee();
        get_log_ring().clear();
    }

    static std::vector<LogLine> lines_of(const std::string& stream) {
        std::vector<LogLine> out;
        for (auto& l : get_log_ring().lines())
            if (l.stream == stream) out.push_back(l);
        return out;
    }
    static bool has(const std::string& stream, const std::string& text) {
        for (auto& l : lines_of(stream))
            if (l.text == text) return true;
        return false;
    }
    static void raw_write(const std::string& s) {
        ASSERT_EQ(write(STDOUT_FILENO, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

    static inline OriginalStream* out_ = nullptr;
    static inline OriginalStream* err_ = nullptr;
};

TEST_F(ConsoleTee, LinesReachTheRingAndTheOriginalStreams) {
    std::printf("from printf %d\n", 42);
    std::cerr << "  from cerr\t" << std::endl;
    console_line("✅ [TEST] ligne de progression");
    std::printf("   \n");  // white space only: no entry
    std::printf("two\nlines\n");
    flush_console_tee();

    EXPECT_TRUE(has("stdout", "from printf 42"));
    EXPECT_TRUE(has("stderr", "from cerr"));
    EXPECT_FALSE(has("stdout", "from cerr"));
    EXPECT_TRUE(has("stdout", "✅ [TEST] ligne de progression"));
    EXPECT_TRUE(has("stdout", "two"));
    EXPECT_TRUE(has("stdout", "lines"));
    for (auto& l : get_log_ring().lines()) {
        EXPECT_FALSE(l.text.empty());
        ASSERT_EQ(l.time.size(), 8u) << l.time;
        EXPECT_EQ(l.time[2], ':');
        EXPECT_EQ(l.time[5], ':');
    }

    EXPECT_TRUE(out_->wait_for("from printf 42\n"));
    EXPECT_TRUE(err_->wait_for("  from cerr\t\n"));
    EXPECT_TRUE(out_->wait_for("✅ [TEST] ligne de progression\n"));
}

TEST_F(ConsoleTee, PartialLineWaitsForItsEnd) {
    raw_write("hel");
    // The chunk went through to the terminal at once, before its line was complete.
    ASSERT_TRUE(out_->wait_for("hel"));
    raw_write("lo world\n");
    flush_console_tee();
    EXPECT_TRUE(has("stdout", "hello world"));
    EXPECT_FALSE(has("stdout", "hel"));
    EXPECT_FALSE(has("stdout", "lo world"));

    // Flushing moves a pending partial line into the ring.
    raw_write("no end yet");
    flush_console_tee();
    EXPECT_TRUE(has("stdout", "no end yet"));
}

TEST_F(ConsoleTee, LongLinesAreCutAt4KiB) {
    // A partial line is not held back forever once it is longer than 4 KiB...
    const std::string partial(5000, 'b');
    raw_write(partial);
    ASSERT_TRUE(out_->wait_for(partial));
    raw_write("\n");
    // ...and a complete long line written at once is cut the same way.
    const std::string whole(10000, 'a');
    raw_write(whole + "\n");
    flush_console_tee();

    std::string bs, as;
    for (auto& l : lines_of("stdout")) {
        EXPECT_LE(l.text.size(), 4096u);
        if (l.text[0] == 'b') bs += l.text;
        if (l.text[0] == 'a') as += l.text;
    }
    EXPECT_EQ(bs, partial);
    EXPECT_EQ(as, whole);
}

TEST_F(ConsoleTee, ConcurrentShortLinesNeverInterleave) {
    constexpr int WRITERS = 4, LINES = 100;
    auto line_text = [](int w, int i) {
        return "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
               std::string(150, static_cast<char>('k' + w));
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < LINES; ++i) raw_write(line_text(w, i) + "\n");
        });
    for (auto& t : threads) t.join();
    flush_console_tee();

    std::set<std::string> expected, seen;
    for (int w = 0; w < WRITERS; ++w)
        for (int i = 0; i < LINES; ++i) expected.insert(line_text(w, i));
    for (auto& l : lines_of("stdout")) {
        if (l.text.rfind("writer ", 0) != 0) continue;
        EXPECT_EQ(expected.count(l.text), 1u) << "mixed line: " << l.text;
        seen.insert(l.text);
    }
    EXPECT_EQ(seen, expected);
}

TEST(LogRing, KeepsTheNewest500TrimmedLines) {
    LogRing ring;
    for (int i = 1; i <= 501; ++i) ring.add("stdout", "line " + std::to_string(i) + "\r\n");
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), LogRing::CAPACITY);
    EXPECT_EQ(lines.front().text, "line 2");
    EXPECT_EQ(lines.back().text, "line 501");

    ring.clear();
    ring.add("stderr", " \t\r\n");
    ring.add("stderr", "");
    EXPECT_TRUE(ring.lines().empty());
    ring.add("stderr", "  indented text  \n");
    // Invalid UTF-8 is replaced, so the line always serialises.
    ring.add("stderr", "bad \xC3 byte");
    lines = ring.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].stream, "stderr");
    EXPECT_EQ(lines[0].text, "indented text");
    EXPECT_EQ(lines[1].text, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace orbelo
