/*
 * Tests the history store, which keeps at most twenty entries in memory and as one JSON line each
 * in a file, and which also computes the time saved. Most tests add entries through one History,
 * then check the lines on disk or open a second History on the same path to see what is read back.
 * Two rules recur: the list in memory matches what was stored even when a write fails, and damaged
 * lines are carried along instead of dropped. The statistics tests build on the time saved per
 * entry, so a change to that rule moves their totals too.
 */
#include "core/session/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/time.hpp"
#include "support/deep_json.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using std::chrono::hours;
using test::TempDir;

// Returns lines without their breaks. Blank lines count as empty strings, and a last line without
// a break counts as well.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The input text is the same for each entry, so tests tell entries apart by output or id. The id
// and timestamp are filled in by create.
HistoryEntry entry(std::string mode, std::string output, long long duration_ms = 0, bool success = true,
                   Json metadata = Json::object()) {
    return HistoryEntry::create(std::move(mode), "entrée", std::move(output), duration_ms, success,
                                std::move(metadata));
}

// Replaces the timestamp given at creation, so that a test can choose the age of an entry for the
// period statistics.
HistoryEntry entry_at(SystemTime when, std::string mode, std::string output, bool success = true) {
    HistoryEntry e = entry(std::move(mode), std::move(output), 0, success);
    e.timestamp = iso_local(when);
    return e;
}

// The list of store problems is shared by the whole process, so it is emptied before each test;
// otherwise the checks for exactly one problem could count an earlier test's. No history file
// exists until a test writes one.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override { clear_store_problems(); }
    TempDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path file = dir / "history.jsonl";
};

TEST_F(HistoryTest, KeepsTheLastTwentyEntriesInMemoryAndInTheFile) {
    History history(file);
    std::vector<std::string> ids;
    // One entry over the limit: ids[0] drops out, and ids[1] to ids[20] stay, oldest first.
    for (int i = 0; i < 21; ++i) {
        HistoryEntry e = entry("transcription", "sortie " + std::to_string(i));
        ids.push_back(e.id);
        ASSERT_TRUE(history.add(e));
    }
    const auto lines = file_lines(file);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_NE(lines.front().find(ids[1]), std::string::npos);
    EXPECT_NE(lines.back().find(ids[20]), std::string::npos);

    // A second History on the same path knows only what the file holds, so this checks the load as
    // well as the save.
    History reloaded(file);
    const auto kept = reloaded.entries();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().id, ids[1]);
    EXPECT_EQ(kept.back().output_text, "sortie 20");
}

TEST_F(HistoryTest, IndexAndLastLookUps) {
    History history(file);
    EXPECT_TRUE(history.get_last().empty());
    for (const char* out : {"un", "deux", "trois"}) ASSERT_TRUE(history.add(entry("question", out)));

    struct Case {
        int index;
        std::optional<std::string> output;
    };
    // Indexes count back from the newest, starting at 1: 1 is "trois" and 3 is "un". Zero,
    // negative numbers and anything past the oldest entry give no value.
    for (const Case& c : {Case{1, "trois"}, Case{3, "un"}, Case{0, {}}, Case{4, {}}, Case{21, {}}, Case{-1, {}}}) {
        auto found = history.get_by_index(c.index);
        // Stops the test on a mismatch, so that both optionals are known to agree before they are
        // read below.
        ASSERT_EQ(found.has_value(), c.output.has_value()) << c.index;
        if (found) {
            EXPECT_EQ(found->output_text, *c.output) << c.index;
        }
    }
    // Here the order is oldest first, the reverse of the indexes above. Asking for more than there
    // is returns everything.
    const auto last_two = history.get_last(2);
    ASSERT_EQ(last_two.size(), 2u);
    EXPECT_EQ(last_two[0].output_text, "deux");
    EXPECT_EQ(last_two[1].output_text, "trois");
    EXPECT_EQ(history.get_last(50).size(), 3u);
}

TEST_F(HistoryTest, LinesHoldTheEightKeysInOrderWithNonAsciiKept) {
    History history(file);
    HistoryEntry e = entry("agent42", "Réponse élaborée", 1234, true, Json{{"steps_count", 2}});
    ASSERT_TRUE(history.add(e));
    const auto lines = file_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Réponse élaborée"), std::string::npos);
    auto parsed = parse_json(lines[0]);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    // This order is not alphabetical, so the check also needs a Json type that keeps keys in the
    // order they were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "mode", "input_text", "output_text", "duration_ms",
                                              "success", "metadata"}));
    EXPECT_EQ(e.id.size(), 8u);
    EXPECT_TRUE(parse_iso(e.timestamp).has_value()) << e.timestamp;
    // A plus sign would mean a UTC offset; the time is stored as local time without one.
    EXPECT_EQ(e.timestamp.find('+'), std::string::npos);
}

TEST_F(HistoryTest, UnreadableLinesAreSkippedAndTheRestKept) {
    History seed(dir / "seed.jsonl");
    const HistoryEntry good1 = entry("question", "bonne 1");
    const HistoryEntry good2 = entry("question", "bonne 2");
    // Three lines that are valid JSON but not valid entries, each differing from good1 in one way:
    // a key missing, a value of the wrong type, a key too many.
    Json no_metadata = good1.to_json();
    no_metadata.erase("metadata");
    Json wrong_type = good1.to_json();
    wrong_type["success"] = "oui";
    Json extra = good1.to_json();
    extra["autre"] = 1;
    // Between the two good entries stand five damaged lines: the broken text, a number too large
    // for a double, and the three variants above. The blank line is not counted as damaged and is
    // not kept.
    dir.write("history.jsonl", dump_json(good1.to_json(), -1) + "\n{pas du json\n" + R"({"input_text": 1e999999})" +
                                   "\n" + dump_json(no_metadata, -1) + "\n\n" + dump_json(wrong_type, -1) + "\n" +
                                   dump_json(extra, -1) + "\n" + dump_json(good2.to_json(), -1) + "\n");
    // A save interrupted by a kill left its temporary; the next load removes it.
    const auto stale = file.string() + ".4000000.4000000.tmp";
    // write takes a name relative to the temporary directory, hence only the last part of the
    // path.
    dir.write(std::filesystem::path(stale).filename().string(), "{\"demi\"");
    History history(file);
    EXPECT_FALSE(std::filesystem::exists(stale));
    auto kept = history.entries();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].output_text, "bonne 1");
    EXPECT_EQ(kept[1].output_text, "bonne 2");

    // The user is told, and the next changes (an entry added, one deleted) keep every damaged
    // line as it was, after the entries.
    const auto problems = store_problems();
    // One problem for the whole file, with the number of lines in its message, not one problem per
    // line.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file, "history.jsonl");
    EXPECT_NE(problems[0].message.find("5 lignes illisibles"), std::string::npos) << problems[0].message;
    const HistoryEntry good3 = entry("question", "bonne 3");
    ASSERT_TRUE(history.add(good3));
    ASSERT_TRUE(history.remove(good1.id));
    // The entries come first, without good1, which was removed, and with good3, which was added.
    // The damaged lines follow in their old order, byte for byte.
    const std::vector<std::string> expected = {dump_json(good2.to_json(), -1),
                                               dump_json(good3.to_json(), -1),
                                               "{pas du json",
                                               R"({"input_text": 1e999999})",
                                               dump_json(no_metadata, -1),
                                               dump_json(wrong_type, -1),
                                               dump_json(extra, -1)};
    EXPECT_EQ(file_lines(file), expected);
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(atomic_temp_path(file)));
    // Read again, they are kept again.
    clear_store_problems();
    History again(file);
    EXPECT_EQ(again.entries().size(), 2u);
    ASSERT_TRUE(again.add(entry("question", "bonne 4")));
    // Seven lines before plus the new entry make eight, so the damaged lines are neither lost nor
    // doubled by another load and save.
    EXPECT_EQ(file_lines(file).size(), expected.size() + 1);
}

// A file that exists but cannot be read is not an empty history: the user is told, and no
// change replaces it.
TEST_F(HistoryTest, AFileThatCannotBeReadIsKeptAndNotWrittenOver) {
    // A directory in the file's place makes reading fail whatever rights the test runs with, which
    // file permissions would not do for an administrator.
    std::filesystem::create_directories(file);
    // Gives the directory some content, so that the last check can show that nothing replaced it.
    dir.write("history.jsonl/note", "à garder");
    History history(file);
    EXPECT_TRUE(history.entries().empty());
    const auto problems = store_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("un dossier occupe sa place"), std::string::npos) << problems[0].message;
    auto added = history.add(entry("question", "x"));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message.find("Historique non enregistré"), std::string::npos) << added.error().message;
    EXPECT_TRUE(history.entries().empty());  // what is listed is what is stored
    // Its entries are not known to be absent: a removal says why it cannot be made.
    auto removed = history.remove("abcd1234");
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find("Entrée non supprimée : le fichier " + file.string() +
                                           " est illisible (un dossier occupe sa place)"),
              std::string::npos)
        << removed.error().message;
    EXPECT_EQ(test::read_text(file / "note"), "à garder");
}

// A long file written by an older version: only its end is read, and the last 20 readable
// entries are kept, damaged lines near the end skipped.
TEST_F(HistoryTest, LongFileKeepsItsLastReadableEntries) {
    // From the end backwards: one very long entry, a line with only an id, fifteen entries n3014
    // to n3000, a blank and a broken line, then the older entries. Twenty readable ones are 1 + 15
    // + 4, so the oldest kept is n2996.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += dump_json(entry("question", "n" + std::to_string(i)).to_json(), -1) + "\n";
    text += "{pas du json\n\n";
    for (int i = 3000; i < 3015; ++i)
        text += dump_json(entry("question", "n" + std::to_string(i)).to_json(), -1) + "\n";
    text += R"({"id": "x"})"
            "\n";
    // The reader must go back more than 100000 bytes to get past this entry alone, and must accept
    // a last line without a break.
    text += dump_json(entry("question", std::string(100000, 'l')).to_json(), -1);  // no final break
    dir.write("history.jsonl", text);
    History history(file);
    auto kept = history.entries();
    ASSERT_EQ(kept.size(), History::MAX_ENTRIES);
    EXPECT_EQ(kept.front().output_text, "n2996");
    EXPECT_EQ(kept[3].output_text, "n2999");
    // The step from n2999 to n3000 crosses the broken line and the blank one, which take no place
    // among the twenty.
    EXPECT_EQ(kept[4].output_text, "n3000");
    EXPECT_EQ(kept[18].output_text, "n3014");
    EXPECT_EQ(kept.back().output_text, std::string(100000, 'l'));
}

TEST_F(HistoryTest, SingleLineWithoutMetadataLoadsEmpty) {
    // A missing key is not filled in with a default, even when this is the only line in the file.
    Json line = entry("question", "x").to_json();
    line.erase("metadata");
    dir.write("history.jsonl", dump_json(line, -1) + "\n");
    History history(file);
    EXPECT_TRUE(history.entries().empty());
}

TEST_F(HistoryTest, RemoveSavesOnlyWhenFound) {
    History history(file);
    const HistoryEntry a = entry("question", "a");
    const HistoryEntry b = entry("question", "b");
    ASSERT_TRUE(history.add(a));
    ASSERT_TRUE(history.add(b));
    // The result has two levels: the outer one says whether the removal could be carried out, the
    // inner bool whether the id was found. An unknown id is therefore a success holding false.
    auto removed = history.remove(a.id);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(file_lines(file).size(), 1u);
    auto again = history.remove(a.id);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // Opened afresh, so that the check is on the file and not on the list in memory.
    EXPECT_EQ(History(file).entries().front().id, b.id);
}

// A write the file refuses reaches the caller, and what is listed stays what is stored: an
// added entry is not listed, a removed one is listed still, in its place.
TEST_F(HistoryTest, WriteFailureReachesTheCallerAndTheListIsWhatIsStored) {
    // A plain file stands where the history needs its parent directory, so the directory cannot be
    // created.
    dir.write("occupe", "un fichier, pas un dossier");
    History nowhere(dir / "occupe" / "history.jsonl");
    EXPECT_FALSE(nowhere.add(entry("question", "x")));
    EXPECT_TRUE(nowhere.entries().empty());

    History history(file);
    const HistoryEntry a = entry("question", "a"), b = entry("question", "b");
    ASSERT_TRUE(history.add(a));
    ASSERT_TRUE(history.add(b));
    // The next save cannot put its temporary file beside the history.
    std::filesystem::create_directories(atomic_temp_path(file) / "x");
    EXPECT_FALSE(history.add(entry("question", "c")));
    EXPECT_FALSE(history.remove(a.id));
    std::vector<std::string> ids;
    for (const auto& e : history.entries()) ids.push_back(e.id);
    // The entry a is still first: after a failed removal it is not put back at the end.
    EXPECT_EQ(ids, (std::vector<std::string>{a.id, b.id}));
    EXPECT_EQ(file_lines(file).size(), 2u);
}

TEST_F(HistoryTest, ClipboardModeCopiesSuccessfulOutputsOnly) {
    History history(file);
    std::vector<std::string> copied;
    std::string mode = "clipboard";
    history.set_clipboard_copy([&](const std::string& text) -> Status {
        copied.push_back(text);
        return {};
    });
    // The mode is asked for at each add. The lambda holds a reference, so changing the variable
    // below changes the next add without setting the source again.
    history.set_output_mode_source([&] { return mode; });

    // Of these four adds only the first is copied: the second failed, the third has no output, and
    // the fourth comes in paste mode.
    ASSERT_TRUE(history.add(entry("question", "réussi")));
    ASSERT_TRUE(history.add(entry("question", "raté", 0, false)));
    ASSERT_TRUE(history.add(entry("question", "")));
    mode = "paste";
    ASSERT_TRUE(history.add(entry("question", "collé")));
    EXPECT_EQ(copied, std::vector<std::string>{"réussi"});

    // A failing copy is ignored: the entry is kept and add succeeds.
    mode = "clipboard";
    history.set_clipboard_copy(
        [](const std::string&) -> Status { return fail(ErrorKind::unavailable, "Presse-papiers indisponible"); });
    EXPECT_TRUE(history.add(entry("question", "encore")));
    // An exception must be swallowed just like the error status before it.
    history.set_clipboard_copy([](const std::string&) -> Status { throw std::runtime_error("boom"); });
    EXPECT_TRUE(history.add(entry("question", "toujours")));
    EXPECT_EQ(history.get_by_index(1)->output_text, "toujours");
}

TEST(HistorySaving, TimeSavedPerEntry) {
    // Each row has two expected values because the all-time and thirty-day figures do not always
    // agree.
    struct Case {
        const char* name;
        HistoryEntry e;
        double all_time_ms;
        double thirty_day_ms;
    };
    const std::string chars333(333, 'x');
    // 333 characters count as 100 s of typing, as the transcription row shows. Ghostwriter adds 60
    // s and loses the 10 s it ran, which gives 150 s. The agent rows fit 30 s plus 30 s a step,
    // one step being assumed without a count. A count of 0 gives 30 s over thirty days but 60 s
    // for all time. The last row ran longer than it saved and stops at zero instead of going
    // negative.
    const std::vector<Case> cases = {
        {"ghostwriter 333 car. en 10 s", entry("ghostwriter", chars333, 10000), 150000, 150000},
        {"transcription sans bonus", entry("transcription", chars333, 0), 100000, 100000},
        {"chaîne de 3 étapes", entry("agentx", "", 0, true, Json{{"steps_count", 3}}), 120000, 120000},
        {"agent sans métadonnées", entry("agent", "", 0), 60000, 60000},
        {"steps_count 0", entry("agent", "", 0, true, Json{{"steps_count", 0}}), 60000, 30000},
        {"autres métadonnées", entry("agent", "", 0, true, Json{{"x", 1}}), 60000, 60000},
        {"plus long que frappe et bonus", entry("question", "abc", 120000), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(saved_ms_for(c.e, false), c.all_time_ms, 1.0) << c.name;
        EXPECT_NEAR(saved_ms_for(c.e, true), c.thirty_day_ms, 1.0) << c.name;
    }
}

TEST_F(HistoryTest, StatsCountSuccessfulEntriesOnly) {
    History history(file);
    const std::string chars333(333, 'x');
    ASSERT_TRUE(history.add(entry("ghostwriter", chars333, 10000)));          // 150 s
    ASSERT_TRUE(history.add(entry("question", "", 1000)));                    // 29 s
    ASSERT_TRUE(history.add(entry("traduction", "", 0)));                     // 30 s (tie)
    ASSERT_TRUE(history.add(entry("correction", "", 0)));                     // 30 s (tie)
    ASSERT_TRUE(history.add(entry("email", "", 0)));                          // 30 s (tie)
    ASSERT_TRUE(history.add(entry("ghostwriter", chars333, 500000, false)));  // failed
    // The totals leave out the failed entry: 10 + 1 s of duration, and 150 + 29 + 3 × 30 = 269 s
    // saved, or 4.48 minutes, shown as 4.5.
    const HistoryStats stats = history.get_stats();
    EXPECT_EQ(stats.total_actions, 5);
    EXPECT_EQ(stats.total_duration_ms, 11000);
    EXPECT_NEAR(static_cast<double>(stats.total_saved_ms), 269000, 2);
    EXPECT_DOUBLE_EQ(stats.total_saved_minutes, 4.5);
    // Five modes succeeded but four are listed. The order is by time saved, since each count is 1,
    // so "question" with 29 s is the one left out.
    ASSERT_EQ(stats.top_modes.size(), 4u);
    EXPECT_EQ(stats.top_modes[0].mode, "ghostwriter");
    EXPECT_EQ(stats.top_modes[0].count, 1);
    EXPECT_DOUBLE_EQ(stats.top_modes[0].saved_min, 2.5);
    // Ties keep the order in which the modes first occur.
    EXPECT_EQ(stats.top_modes[1].mode, "traduction");
    EXPECT_EQ(stats.top_modes[2].mode, "correction");
    EXPECT_EQ(stats.top_modes[3].mode, "email");
    const Json json = stats.to_json();
    EXPECT_EQ(json["mode_distribution"]["ghostwriter"], 1);
    EXPECT_EQ(json["formula_note"], "Frappe 200 car/min + bonus mode");
}

TEST_F(HistoryTest, StatsByPeriods) {
    History history(file);
    // The same instant dates the entries and is passed to the statistics, so the ages do not
    // depend on how long the test takes.
    const SystemTime now = std::chrono::system_clock::now();
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 100), "question", "")));    // 30 s, month 4
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 40), "traduction", "")));   // prev 30 days
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 10), "ghostwriter", "")));  // 60 s
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 5), "", "")));              // agent rule: 60 s
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 2), "ghostwriter", "", false)));
    HistoryEntry unreadable = entry("question", "");
    // Not a date, so the entry belongs to no period but still counts in the all-time figures.
    unreadable.timestamp = "hier";
    ASSERT_TRUE(history.add(unreadable));

    const PeriodStats p = history.get_stats_by_periods(now);
    // The entries 10 and 5 days old, at 60 s each, make the 2.0 minutes. The one from 2 days ago
    // failed and is not counted.
    EXPECT_EQ(p.last_30_days.count, 2);
    EXPECT_DOUBLE_EQ(p.last_30_days.saved_minutes, 2.0);
    EXPECT_EQ(p.prev_30_days.count, 1);
    EXPECT_DOUBLE_EQ(p.prev_30_days.saved_minutes, 0.5);
    // The oldest entry is 100 days old, past three periods of thirty days and into the fourth.
    EXPECT_EQ(p.months_count, 4);
    // All-time: five successful entries, 30+30+60+60+30 s = 3.5 min.
    EXPECT_EQ(p.all_time.count, 5);
    EXPECT_DOUBLE_EQ(p.all_time.saved_minutes, 3.5);
    // 3.5 minutes over 4 months is 0.875, rounded to one decimal.
    EXPECT_DOUBLE_EQ(p.monthly_average_minutes, 0.9);
    ASSERT_EQ(p.top_modes_30d.size(), 2u);
    // Both modes saved 60 s, so the one that occurs first leads. An empty mode is listed as
    // "unknown".
    EXPECT_EQ(p.top_modes_30d[0].mode, "ghostwriter");
    EXPECT_EQ(p.top_modes_30d[1].mode, "unknown");
    const Json json = p.to_json();
    EXPECT_EQ(json["monthly_average"]["months_count"], 4);
}

TEST_F(HistoryTest, MonthsCountIsHeldBetweenOneAndSix) {
    History history(file);
    const SystemTime now = std::chrono::system_clock::now();
    // Even an empty history counts one month, which keeps the divisor of the monthly average above
    // zero.
    EXPECT_EQ(history.get_stats_by_periods(now).months_count, 1);
    // 400 days are more than thirteen periods of thirty days, so the upper bound applies.
    ASSERT_TRUE(history.add(entry_at(now - hours(24 * 400), "question", "")));
    EXPECT_EQ(history.get_stats_by_periods(now).months_count, 6);
}

// A stored file is outside input too: lines nested past any bound are skipped like any damaged
// line, while a value as deep as outside input may be, kept a few levels down in an entry,
// reads back.
TEST_F(HistoryTest, DeepLinesAreSkippedAndDeepMetadataReadsBack) {
    // The value alone uses the whole depth allowed. Inside the entry and its metadata object it
    // sits two levels deeper, so reading a history line needs a little more room than parsing
    // other input.
    auto deep_meta = parse_json(test::nested_arrays(MAX_JSON_DEPTH));
    ASSERT_TRUE(deep_meta);
    {
        // The inner block ends this History before the file is changed by hand below.
        History writer(file);
        ASSERT_TRUE(writer.add(entry("question", "profonde", 0, true, {{"steps", *deep_meta}})));
    }
    std::string text = test::read_text(file);
    for (const auto& deep : test::deep_json_cases()) text += deep.text + "\n";
    dir.write("history.jsonl", text);
    History history(file);
    auto kept = history.entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].metadata["steps"], *deep_meta);
}

}  // namespace
}  // namespace orbelo
