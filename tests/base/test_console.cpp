/*
 * Checks that what the process writes to stdout and stderr reaches both the log ring and the
 * original descriptors. The fixture first puts a pipe in place of each descriptor, then installs
 * the tee, so that the bytes the tee passes through can be captured and searched. The tests write,
 * call flush_console_tee(), then read the ring, which they share and which is emptied before each
 * of them. The ring holds trimmed text, while the original streams must get the bytes unchanged.
 * The last test uses a ring of its own and needs no tee.
 */
#include "base/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// Stands in for the terminal: what the tee writes through to fd 1 or 2 lands here (and is
// forwarded to the real terminal so the test output stays visible).
class OriginalStream {
public:
    // Must run before the tee is installed, so that the tee takes the pipe for the original
    // stream. The detached thread keeps using `this`, so the object must live until the process
    // ends.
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
                // A failed forward doesn't stop the capture: the tests look only at data_.
                if (write(real, buf, static_cast<std::size_t>(n)) < 0) {
                }
                std::lock_guard lock(mutex_);
                data_.append(buf, static_cast<std::size_t>(n));
                cv_.notify_all();
            }
        }).detach();
    }

    // Searches everything captured since construction, so a text split over two reads is still
    // found, but one written by an earlier test matches too.
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, test::WAIT_BOUND, [&] { return data_.find(text) != std::string::npos; });
    }

private:
    // Guards data_, which the reader thread extends while a test searches it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string data_;
};

class ConsoleTee : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The streams outlive the suite, so a repeated run in the same process keeps the first
        // pair instead of stacking new pipes.
        if (!out_) {
            out_ = new OriginalStream(STDOUT_FILENO);
            err_ = new OriginalStream(STDERR_FILENO);
        }
        install_console_tee();
        install_console_tee();  // a second call changes nothing
    }
    void SetUp() override {
        // Flush before clearing, or a late entry of the previous test could land in the emptied
        // ring.
        flush_console_tee();
        get_log_ring().clear();
    }

    static std::vector<LogLine> lines_of(const std::string& stream) {
        std::vector<LogLine> out;
        for (auto& l : get_log_ring().lines())
            if (l.stream == stream) out.push_back(l);
        return out;
    }
    // Compares the whole message: "two" doesn't match an entry "two\nlines".
    static bool has(const std::string& stream, const std::string& text) {
        for (auto& l : lines_of(stream))
            if (l.message == text) return true;
        return false;
    }
    // Goes past the stdio buffers, so the test decides where each write begins and ends.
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
    console_line("⚠️ [TEST] deux\nlignes");
    std::printf("   \n");                // white space only: no entry
    std::fputs("two\nlines\n", stdout);  // one write, one entry
    flush_console_tee();

    EXPECT_TRUE(has("stdout", "from printf 42"));
    EXPECT_TRUE(has("stderr", "from cerr"));
    EXPECT_FALSE(has("stdout", "from cerr"));
    EXPECT_TRUE(has("stdout", "✅ [TEST] ligne de progression"));
    EXPECT_TRUE(has("stdout", "two\nlines"));
    EXPECT_FALSE(has("stdout", "two"));
    EXPECT_TRUE(has("stdout", "⚠️ [TEST] deux\nlignes"));
    for (auto& l : get_log_ring().lines()) {
        EXPECT_FALSE(l.message.empty());
        // Eight characters with colons at 2 and 5, as in 12:34:56.
        ASSERT_EQ(l.time.size(), 8u) << l.time;
        EXPECT_EQ(l.time[2], ':');
        EXPECT_EQ(l.time[5], ':');
    }

    EXPECT_TRUE(out_->wait_for("from printf 42\n"));
    EXPECT_TRUE(err_->wait_for("  from cerr\t\n"));
    EXPECT_TRUE(out_->wait_for("✅ [TEST] ligne de progression\n"));
}

TEST_F(ConsoleTee, EachWriteIsOneEntry) {
    // Writes in quick succession stay apart, whatever their line ends.
    struct Case {
        std::string written;
        std::vector<std::string> entries;
    };
    // "hel" has no line end yet isn't joined to "lo world". Only the outer white space goes:
    // "first\nsecond\n" keeps its inner break.
    const std::vector<Case> cases = {
        {"hel", {"hel"}}, {"lo world\n", {"lo world"}},     {"first\nsecond\n", {"first\nsecond"}},
        {"  \n\t", {}},   {"\n  padded  \n\n", {"padded"}},
    };
    std::string all;
    for (const auto& c : cases) {
        raw_write(c.written);
        all += c.written;
    }
    ASSERT_TRUE(out_->wait_for(all));  // the original stream got every byte, in order
    flush_console_tee();
    std::vector<std::string> expected, seen;
    for (const auto& c : cases) expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    for (auto& l : lines_of("stdout")) seen.push_back(l.message);
    EXPECT_EQ(seen, expected);
}

TEST_F(ConsoleTee, LongLinesAreCutAt4KiB) {
    // A write longer than 4 KiB becomes several entries...
    const std::string partial(5000, 'b');
    raw_write(partial);
    // The text must come through before its line end is written.
    ASSERT_TRUE(out_->wait_for(partial));
    raw_write("\n");
    // ...also when it holds a line end.
    const std::string whole(10000, 'a');
    raw_write(whole + "\n");
    flush_console_tee();

    // Entries are joined again by their letter, so the test fixes the size limit and the content,
    // not where the cuts fall.
    std::string bs, as;
    for (auto& l : lines_of("stdout")) {
        EXPECT_LE(l.message.size(), 4096u);
        if (l.message[0] == 'b') bs += l.message;
        if (l.message[0] == 'a') as += l.message;
    }
    EXPECT_EQ(bs, partial);
    EXPECT_EQ(as, whole);
}

// 4 x 100 = 400 lines fit in the ring's 500, so none is pushed out. Each writer has its own filler
// letter, 'k' to 'n', so a mixed line matches no expected text.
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
        if (l.message.rfind("writer ", 0) != 0) continue;
        EXPECT_EQ(expected.count(l.message), 1u) << "mixed line: " << l.message;
        seen.insert(l.message);
    }
    EXPECT_EQ(seen, expected);
}

TEST(LogRing, KeepsTheNewest500TrimmedLines) {
    LogRing ring;
    for (int i = 1; i <= 501; ++i) ring.add("stdout", "line " + std::to_string(i) + "\r\n");
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), LogRing::CAPACITY);
    EXPECT_EQ(lines.front().message, "line 2");
    EXPECT_EQ(lines.back().message, "line 501");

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
    EXPECT_EQ(lines[0].message, "indented text");
    // 0xC3 announces a two-byte character but a space follows, so that byte alone becomes U+FFFD
    // (EF BF BD) and the space stays.
    EXPECT_EQ(lines[1].message, "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace orbelo
