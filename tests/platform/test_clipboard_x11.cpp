/*
 * Checks the X11 clipboard on a live X server, with xclip as the second client: what one side
 * writes, the other reads, so an error common to our own reading and writing still shows.
 * Selections belong to the server and outlast a test, and an xclip from an earlier one may still
 * own them. The fixture tests therefore begin by putting known contents in place. The last test
 * stands apart and needs no server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/process.hpp"
#include "platform/clipboard_x11.hpp"
#include "support/desktop.hpp"
#include "support/prerequisite.hpp"

using namespace orbelo;
using namespace orbelo::platform;
using namespace orbelo::test;

namespace {

bool has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The same size and seed give the same bytes, because the standard fixes the output of mt19937.
// TwoConnectionsSeeEachOther relies on this when it builds its expected image a second time. The
// bytes cover the whole range, zero included, so code that treats the data as a C string would
// fail.
std::string binary_blob(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

class X11ClipboardTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no test receives a clipboard object that
    // another has used.
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(x_display_available(), "no X display on DISPLAY");
        clipboard_ = make_x11_clipboard();
    }
    std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

TEST_F(X11ClipboardTest, OtherClientsReadOurTextInEveryTextTarget) {
    // The accented letters all exist in Latin-1, so one text can be checked in both encodings: é
    // is C3 A9 in UTF-8 and E9 in the STRING target.
    ASSERT_TRUE(clipboard_->write_text("Bonjour é àç"));
    auto targets = xclip_targets();
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
        EXPECT_TRUE(has(targets, target)) << target;
    EXPECT_EQ(xclip_read("UTF8_STRING").data, "Bonjour é àç");
    EXPECT_EQ(xclip_read("text/plain;charset=utf-8").data, "Bonjour é àç");
    // STRING is Latin-1.
    EXPECT_EQ(xclip_read("STRING").data, "Bonjour \xE9 \xE0\xE7");
}

// The primary selection, as xterm pastes it on Shift+Insert: another client reads the text
// there, and the clipboard keeps its own; as xterm selects into it, we read what it holds.
TEST_F(X11ClipboardTest, PrimarySelectionGetsTheTextBesideTheClipboard) {
    // The two selections get different texts, so that mixing them up would show.
    ASSERT_TRUE(clipboard_->write_text("presse-papier"));
    auto written = clipboard_->write_primary("sélection « primaire »");
    ASSERT_TRUE(written) << written.error().detail;
    for (const char* target : {"UTF8_STRING", "TARGETS"}) {
        // xclip is run directly here because xclip_read() is tied to the clipboard selection.
        ProcessOptions options;
        options.argv = {"xclip", "-selection", "primary", "-t", target, "-o"};
        auto read = run_process(std::move(options), {}, std::chrono::milliseconds(DESKTOP_WAIT));
        ASSERT_TRUE(read && read->exit_code == 0) << target;
        if (std::string(target) == "UTF8_STRING")
            EXPECT_EQ(read->stdout_text, "sélection « primaire »");
        else
            EXPECT_NE(read->stdout_text.find("UTF8_STRING"), std::string::npos) << read->stdout_text;
    }
    EXPECT_EQ(xclip_read("UTF8_STRING").data, "presse-papier");

    // Read back, the primary selection we took for a paste is no one's selection; what another
    // client selects is read whole.
    auto ours = clipboard_->read_primary();
    // The result has two levels: the outer one says whether the read worked, the inner one whether
    // there was a text to return.
    ASSERT_TRUE(ours) << ours.error().detail;
    EXPECT_FALSE(*ours);
    ASSERT_TRUE(xclip_write("mot « choisi »", "UTF8_STRING", "primary"));
    auto selected = clipboard_->read_primary();
    ASSERT_TRUE(selected && *selected) << (selected ? "nothing" : selected.error().detail);
    EXPECT_EQ(**selected, "mot « choisi »");
    EXPECT_EQ(xclip_read("UTF8_STRING").data, "presse-papier");
}

TEST_F(X11ClipboardTest, ReadsWhatAnotherClientOwnsAndNoticesTheLossOfOwnership) {
    // We own the clipboard first, so the xclip write that follows takes it away from us rather
    // than filling a free one.
    auto written = clipboard_->write_text("à nous");
    ASSERT_TRUE(written) << written.error().detail;
    ASSERT_TRUE(xclip_write("à xclip"));
    auto read = clipboard_->read_text();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "à xclip");

    // Offered as STRING, the byte E9 is a Latin-1 é. The read has to convert it, since the
    // expected text is UTF-8.
    ASSERT_TRUE(xclip_write("caf\xE9", "STRING"));
    read = clipboard_->read_text();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "café");
}

TEST_F(X11ClipboardTest, LargeTransfersGoBothWays) {
    // The extra 17 bytes avoid a round size: sent in pieces of 64 KiB, for example, the text would
    // end with a short piece of 17 bytes.
    std::string big(3 * 1024 * 1024 + 17, 'x');
    // A changing letter every 1000 bytes helps to reveal lost or swapped pieces: offset 0 holds
    // 'a', 1000 holds 'm' (1000 % 26 = 12) and 2000 holds 'y'.
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(clipboard_->write_text(big));
    auto read_by_xclip = xclip_read("UTF8_STRING");
    ASSERT_TRUE(read_by_xclip.ok);
    // Compared inside EXPECT_TRUE so that a failure prints a size and not megabytes of text.
    EXPECT_TRUE(read_by_xclip.data == big) << "xclip read " << read_by_xclip.data.size() << " bytes";

    // Reversed, the text has the same length but other contents, so reading back our own earlier
    // text would not pass.
    std::string other = big;
    std::reverse(other.begin(), other.end());
    ASSERT_TRUE(xclip_write(other));
    auto read = clipboard_->read_text();
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(**read == other) << "read " << (*read)->size() << " bytes";
}

TEST_F(X11ClipboardTest, SnapshotAndRestoreKeepAnImage) {
    // One image of 50 KiB and one of 2 MiB, so that both a modest and a large transfer are
    // covered. The size is also the seed, which gives the two different bytes.
    for (std::size_t size : {std::size_t(50 * 1024), std::size_t(2 * 1024 * 1024)}) {
        const std::string image = binary_blob(size, static_cast<unsigned>(size));
        ASSERT_TRUE(xclip_write(image, "image/png"));
        auto saved = clipboard_->snapshot();
        ASSERT_TRUE(saved);
        const ClipboardItem* png = saved->find("image/png");
        ASSERT_NE(png, nullptr);
        EXPECT_TRUE(png->data == image);

        // Our text replaces the image, and the read through xclip confirms it. What comes back
        // after restore() must then come from the saved copy and not from the first xclip.
        ASSERT_TRUE(clipboard_->write_text("temporaire"));
        ASSERT_EQ(xclip_read().data, "temporaire");
        ASSERT_TRUE(clipboard_->restore(*saved));
        EXPECT_TRUE(has(xclip_targets(), "image/png"));
        auto back = xclip_read("image/png");
        ASSERT_TRUE(back.ok);
        EXPECT_TRUE(back.data == image) << size << " bytes, got " << back.data.size();
        // The restore has to replace the contents, not add to them: the temporary text must be
        // gone.
        EXPECT_FALSE(xclip_read("UTF8_STRING").ok);
    }
}

TEST_F(X11ClipboardTest, ClearEmptiesAndAnEmptySnapshotRestoresEmptiness) {
    auto written = clipboard_->write_text("quelque chose");
    ASSERT_TRUE(written) << written.error().detail;
    ASSERT_TRUE(clipboard_->clear());
    EXPECT_FALSE(xclip_read().ok);
    auto read = clipboard_->read_text();
    ASSERT_TRUE(read);
    // An empty clipboard is a successful read without a text, not an error.
    EXPECT_FALSE(*read);

    auto empty = clipboard_->snapshot();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Another client fills the clipboard first, so restoring the empty snapshot has something to
    // remove.
    ASSERT_TRUE(xclip_write("de xclip"));
    ASSERT_TRUE(clipboard_->restore(*empty));
    EXPECT_FALSE(xclip_read().ok);
}

TEST_F(X11ClipboardTest, TwoConnectionsSeeEachOther) {
    auto second = make_x11_clipboard();
    // Two targets are offered at once, which one xclip_write() cannot do. restore() accepts
    // contents built by hand as well as those from a snapshot.
    ClipboardContents both;
    both.items.push_back({"UTF8_STRING", "texte", "UTF8_STRING", 8});
    both.items.push_back({"image/png", binary_blob(1000, 7), "image/png", 8});
    auto written = second->restore(both);
    ASSERT_TRUE(written) << written.error().detail;
    auto seen = clipboard_->snapshot();
    ASSERT_TRUE(seen);
    ASSERT_NE(seen->find("image/png"), nullptr);
    EXPECT_TRUE(seen->find("image/png")->data == binary_blob(1000, 7));
    EXPECT_EQ(**clipboard_->read_text(), "texte");
}

// A plain TEST without the fixture, so it also runs where there is no X display.
TEST(X11ClipboardNoDisplay, FailsCleanlyWithoutAServer) {
    // The display is given explicitly, with a number on which no server is expected. Creating the
    // object still succeeds, and the failure shows at the first use.
    auto clipboard = make_x11_clipboard({.display = ":9999"});
    EXPECT_FALSE(clipboard->write_text("x"));
    auto read = clipboard->read_text();
    ASSERT_FALSE(read);
    // The error kind separates a server that cannot be reached from a clipboard that is merely
    // empty.
    EXPECT_EQ(read.error().kind, ErrorKind::unavailable);
}
