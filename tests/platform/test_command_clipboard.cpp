/*
 * Runs the command clipboard against real shell scripts that stand in for the system programs,
 * then checks that the unsupported clipboard and input objects fail on the calls made here. The
 * copy script saves its standard input to a file and the paste script prints that file, so text
 * written through one command can be read through the other. Scripts and store lie in the
 * fixture's temporary directory, so the fixture has to stay alive while its clipboard is in use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/clipboard.hpp"
#include "platform/input.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using namespace orbelo::platform;
using orbelo::test::TempDir;

namespace {

// Fake pbcopy / pbpaste sharing one file as the clipboard.
struct FakePasteboard {
    TempDir dir;
    std::string copy, paste;
    // Only the copy script fails when broken is set; the paste script is the same in both cases.
    explicit FakePasteboard(bool broken = false) {
        const std::string store = (dir / "board").string();
        copy = dir.write("pbcopy", broken ? "#!/bin/sh\nexit 1\n" : "#!/bin/sh\ncat > '" + store + "'\n").string();
        // Before the first write there is no store: cat's message is dropped, but its non-zero
        // status is still the script's.
        paste = dir.write("pbpaste", "#!/bin/sh\ncat '" + store + "' 2>/dev/null\n").string();
        chmod(copy.c_str(), 0755);
        chmod(paste.c_str(), 0755);
    }
    std::unique_ptr<Clipboard> clipboard() { return make_command_clipboard({copy}, {paste}); }
};

}  // namespace

TEST(CommandClipboard, WritesReadsAndRestoresText) {
    FakePasteboard board;
    auto clipboard = board.clipboard();
    ASSERT_TRUE(clipboard->write_text("Bonjour é àç\nligne 2"));
    auto read = clipboard->read_text();
    // Two layers are checked: the outer value says the read worked, the inner one that there was
    // text.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, "Bonjour é àç\nligne 2");

    auto saved = clipboard->snapshot();
    ASSERT_TRUE(saved);
    ASSERT_TRUE(clipboard->write_text("autre"));
    // The clipboard holds "autre" by now, so the first text can only come back from the snapshot.
    ASSERT_TRUE(clipboard->restore(*saved));
    EXPECT_EQ(**clipboard->read_text(), "Bonjour é àç\nligne 2");

    ASSERT_TRUE(clipboard->clear());
    // A cleared clipboard still gives a snapshot, and that snapshot is empty; this is not an
    // error.
    EXPECT_TRUE(clipboard->snapshot()->empty());
}

TEST(CommandClipboard, AFailingCommandIsAnError) {
    FakePasteboard board(true);
    EXPECT_FALSE(board.clipboard()->write_text("x"));
}

TEST(UnsupportedServices, NeverReportSuccess) {
    auto clipboard = make_unsupported_clipboard();
    EXPECT_FALSE(clipboard->read_text());
    EXPECT_FALSE(clipboard->write_text("x"));
    EXPECT_FALSE(clipboard->clear());
    EXPECT_FALSE(clipboard->snapshot());
    EXPECT_FALSE(clipboard->restore({}));

    auto input = make_unsupported_input();
    EXPECT_FALSE(input->key_down("a"));
    EXPECT_FALSE(input->key_up("a"));
    EXPECT_FALSE(input->release_modifiers());
    EXPECT_FALSE(input->move_relative(1, 1));
    EXPECT_FALSE(input->button(MouseButton::left, true));
    EXPECT_FALSE(input->scroll(1));
    EXPECT_FALSE(input->screen_size());
    EXPECT_FALSE(input->paste_chord(std::chrono::milliseconds(0)));
}
