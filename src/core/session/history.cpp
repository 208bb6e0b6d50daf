/*
 * Keeps a capped list of past actions in memory, mirrored in a file with one JSON object per line,
 * and estimates the time they saved. load fills the list from the end of the file; add and remove
 * change it, rewrite the whole file through save_locked and undo the change when the write fails.
 * Lines that do not parse are held in kept_lines_ and written back on each save, while unreadable_
 * blocks saving altogether. The statistics work on a copy of the list, so mutex_ is not held while
 * they compute.
 */
#include "core/session/history.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"

namespace orbelo {

namespace {

// Credit for a mode without a fixed bonus: 60 seconds, plus 30 for each step after the first.
// Three steps give 60 + 2 * 30 = 120 seconds.
constexpr double AGENT_BASE_BONUS_SEC = 60;
constexpr double AGENT_STEP_BONUS_SEC = 30;
// A period is a fixed 720 hours, whatever the length of the calendar month.
constexpr auto PERIOD = std::chrono::hours(24 * 30);
constexpr int MAX_MONTHS = 6;
constexpr std::size_t TOP_MODES = 4;

// No value is not the same as 0: "transcription" has a fixed bonus of 0, while a mode missing from
// the table is credited by its number of steps in saved_ms_for.
std::optional<double> mode_bonus_sec(const std::string& mode) {
    static const std::map<std::string, double> bonus = {
        {"transcription", 0}, {"transcription_llm", 15}, {"traduction", 30}, {"ghostwriter", 60},
        {"email", 30},        {"correction", 30},        {"question", 30},
    };
    auto it = bonus.find(mode);
    if (it == bonus.end()) return std::nullopt;
    return it->second;
}

// One decimal, halves rounded away from zero: 0.25 becomes 0.3.
double round1(double value) { return std::round(value * 10.0) / 10.0; }

// count_first changes only the order in which the keys are inserted; the fields are the same
// either way.
Json mode_saving_json(const ModeSaving& m, bool count_first) {
    Json out = Json::object();
    out["mode"] = m.mode;
    if (count_first) {
        out["count"] = m.count;
        out["saved_min"] = m.saved_min;
    } else {
        out["saved_min"] = m.saved_min;
        out["count"] = m.count;
    }
    return out;
}

Json figures_json(const PeriodFigures& f) { return Json{{"count", f.count}, {"saved_minutes", f.saved_minutes}}; }

std::shared_ptr<spdlog::logger> logger() { return get_logger("history"); }

}  // namespace

HistoryEntry HistoryEntry::create(std::string mode, std::string input_text, std::string output_text,
                                  long long duration_ms, bool success, Json metadata) {
    HistoryEntry e;
    e.id = random_hex_token(4);
    e.timestamp = now_iso_local();
    e.mode = std::move(mode);
    e.input_text = std::move(input_text);
    e.output_text = std::move(output_text);
    e.duration_ms = duration_ms;
    e.success = success;
    // from_json refuses metadata that is not an object, so anything else is replaced here by {};
    // otherwise the saved line would be rejected at the next load.
    e.metadata = metadata.is_object() ? std::move(metadata) : Json::object();
    return e;
}

// These must be exactly the fields that from_json requires. A field added on one side only would
// make it reject the lines written here.
Json HistoryEntry::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["timestamp"] = timestamp;
    out["mode"] = mode;
    out["input_text"] = input_text;
    out["output_text"] = output_text;
    out["duration_ms"] = duration_ms;
    out["success"] = success;
    out["metadata"] = metadata;
    return out;
}

Result<HistoryEntry> HistoryEntry::from_json(const Json& value) {
    static const char* const FIELDS[] = {"id",          "timestamp",   "mode",    "input_text",
                                         "output_text", "duration_ms", "success", "metadata"};
    if (!value.is_object()) return fail(ErrorKind::parse, "Entrée invalide", "not an object");
    for (const char* field : FIELDS) {
        if (!value.contains(field))
            return fail(ErrorKind::parse, "Entrée invalide", std::string("missing field ") + field);
    }
    // All eight names were found above, so a different size can only mean extra keys.
    if (value.size() != std::size(FIELDS)) return fail(ErrorKind::parse, "Entrée invalide", "unexpected fields");
    HistoryEntry e;
    // Pairs each text field with the member it fills, so that one type check serves all five.
    for (auto [field, target] :
         {std::pair{"id", &e.id}, std::pair{"timestamp", &e.timestamp}, std::pair{"mode", &e.mode},
          std::pair{"input_text", &e.input_text}, std::pair{"output_text", &e.output_text}}) {
        if (!value[field].is_string())
            return fail(ErrorKind::parse, "Entrée invalide", std::string(field) + " is not a text");
        *target = value[field].get<std::string>();
    }
    const Json& duration = value["duration_ms"];
    if (!duration.is_number() || duration.is_boolean())
        return fail(ErrorKind::parse, "Entrée invalide", "duration_ms is not a number");
    // Within the range of the field: a number past it is no duration this program wrote.
    const double duration_value = duration.get<double>();
    // The limit lies just under 2^63 (about 9.22e18), which keeps the cast to long long below
    // defined.
    if (!std::isfinite(duration_value) || std::fabs(duration_value) >= 9.2e18)
        return fail(ErrorKind::parse, "Entrée invalide", "duration_ms out of range");
    // A fraction is cut off, 1500.7 to 1500. Integers do not take their value from the double,
    // which cannot hold every integer above 2^53.
    e.duration_ms =
        duration.is_number_float() ? static_cast<long long>(duration_value) : json_int(value, "duration_ms", 0);
    if (!value["success"].is_boolean()) return fail(ErrorKind::parse, "Entrée invalide", "success is not a boolean");
    e.success = value["success"].get<bool>();
    if (!value["metadata"].is_object()) return fail(ErrorKind::parse, "Entrée invalide", "metadata is not an object");
    e.metadata = value["metadata"];
    return e;
}

Json HistoryStats::to_json() const {
    Json dist = Json::object();
    for (const auto& [mode, count] : mode_distribution) dist[mode] = count;
    Json top = Json::array();
    for (const auto& m : top_modes) top.push_back(mode_saving_json(m, false));
    return Json{{"total_actions", total_actions},   {"total_duration_ms", total_duration_ms},
                {"total_saved_ms", total_saved_ms}, {"total_saved_minutes", total_saved_minutes},
                {"mode_distribution", dist},        {"top_modes", top},
                {"formula_note", formula_note}};
}

Json PeriodStats::to_json() const {
    Json top = Json::array();
    for (const auto& m : top_modes_30d) top.push_back(mode_saving_json(m, true));
    return Json{{"last_30_days", figures_json(last_30_days)},
                {"prev_30_days", figures_json(prev_30_days)},
                {"monthly_average", Json{{"saved_minutes", monthly_average_minutes}, {"months_count", months_count}}},
                {"top_modes_30d", top},
                {"all_time", figures_json(all_time)}};
}

// Estimates the time to type the output by hand, adds the bonus of the mode and subtracts the time
// the action took. An "email" entry with no output and a duration of 5000 ms saves 0 + 30000 -
// 5000 = 25000 ms.
double saved_ms_for(const HistoryEntry& entry, bool steps_rule_30d) {
    const double typing_ms = static_cast<double>(utf8_length(entry.output_text)) / History::TYPING_SPEED * 1000.0;
    double bonus_sec = 0;
    if (auto bonus = mode_bonus_sec(entry.mode)) {
        bonus_sec = *bonus;
    } else {
        // Without a steps_count the number of steps is 1, which gives the base bonus under both
        // rules. They part only below 1: a count of 0 gives 60 - 30 = 30 seconds with
        // steps_rule_30d and 60 without it.
        const long long steps = static_cast<long long>(json_number(entry.metadata, "steps_count", 1));
        if (steps_rule_30d) {
            bonus_sec = entry.metadata.empty()
                            ? AGENT_BASE_BONUS_SEC
                            : AGENT_BASE_BONUS_SEC + static_cast<double>(steps - 1) * AGENT_STEP_BONUS_SEC;
        } else {
            bonus_sec = AGENT_BASE_BONUS_SEC;
            if (steps > 1) bonus_sec += static_cast<double>(steps - 1) * AGENT_STEP_BONUS_SEC;
        }
    }
    // An action that took longer than typing plus bonus counts as 0, so it never lowers a total.
    return std::max(0.0, typing_ms + bonus_sec * 1000.0 - static_cast<double>(entry.duration_ms));
}

// load runs without the lock here, as no other thread can reach the object yet.
History::History(std::filesystem::path file) : file_(std::move(file)) { load(); }

void History::set_clipboard_copy(ClipboardCopy copy) {
    std::lock_guard lock(mutex_);
    copy_ = std::move(copy);
}

void History::set_output_mode_source(OutputModeSource source) {
    std::lock_guard lock(mutex_);
    output_mode_ = std::move(source);
}

// load does not lock by itself, so mutex_ is taken around it.
void History::reload() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    load();
}

void History::load() {
    remove_stale_temp_files(file_);
    // Both are reset before reading, so that a reload after the file was mended allows saving
    // again.
    kept_lines_.clear();
    unreadable_.reset();
    const std::string name = file_.filename().string();
    // A file there in any form that cannot be read is not an empty history: kept as it is.
    if (auto why = unreadable_reason(file_)) {
        // From here on save_locked and remove refuse to work, until a later load finds the file
        // readable.
        unreadable_ = *why;
        logger()->error("{} illisible ({}) : aucune action n'est enregistrée dans l'historique", name, *why);
        report_store_problem(
            {name,
             file_.string(),
             {},
             "Le fichier " + name + " est illisible (" + *why +
                 ") : l'historique est vide et aucune action n'y est enregistrée tant qu'il ne peut pas être lu. "
                 "Le fichier est gardé tel quel (" +
                 file_.string() +
                 "). Pour retrouver votre historique, quittez Orbelo, rendez le fichier lisible (ou remettez une "
                 "sauvegarde à sa place), puis relancez Orbelo."});
        entries_.clear();
        return;
    }
    // Only the last entries are kept: the file is read from its end, so that a long file
    // written by an older version costs no more than a short one.
    std::vector<HistoryEntry> loaded;  // newest first
    std::vector<std::string> kept;     // newest first
    // Blank lines are counted too, so the number in a warning matches a count of lines from the
    // bottom of the file.
    int from_end = 0;
    const bool read = read_lines_from_end(file_, [&](std::string_view raw) {
        ++from_end;
        const std::string line = trim(raw);
        if (line.empty()) return true;
        // A bad line costs no other entry, and is kept as it is for the user to mend.
        auto json = parse_json(line, MAX_STORED_JSON_DEPTH);
        if (!json) {
            logger()->warn("Erreur chargement historique: ligne {} avant la fin: {}", from_end, json.error().detail);
            kept.push_back(line);
            return true;
        }
        auto entry = HistoryEntry::from_json(*json);
        if (!entry) {
            logger()->warn("Erreur chargement historique: ligne {} avant la fin: {}", from_end, entry.error().detail);
            kept.push_back(line);
            return true;
        }
        loaded.push_back(std::move(*entry));
        // Blank and bad lines have returned before this point and do not use up the limit. Reading
        // stops at the MAX_ENTRIES-th good line; whatever stands before it is not seen, and so is
        // absent from the file after the next save.
        return loaded.size() < MAX_ENTRIES;
    });
    // The second test keeps a file that does not exist yet from counting as a read error. After a
    // real one, the entries read so far are still listed.
    if (!read && fs::exists(file_)) {
        unreadable_ = "erreur de lecture";
        report_store_problem({name,
                              file_.string(),
                              {},
                              "Le fichier " + name +
                                  " n'a pas pu être lu jusqu'au bout : il est gardé tel quel et aucune action n'y est "
                                  "enregistrée. Quittez Orbelo, vérifiez le disque, puis relancez Orbelo."});
    }
    // Both lists were collected newest first. entries_ must run from oldest to newest, because add
    // appends at the back and trims at the front, and get_by_index counts from the back.
    std::reverse(loaded.begin(), loaded.end());
    std::reverse(kept.begin(), kept.end());
    entries_ = std::move(loaded);
    kept_lines_ = std::move(kept);
    if (!kept_lines_.empty())
        report_store_problem({name,
                              file_.string(),
                              {},
                              "Le fichier " + name + " contient " + std::to_string(kept_lines_.size()) +
                                  (kept_lines_.size() == 1 ? " ligne illisible" : " lignes illisibles") +
                                  " : elles n'apparaissent pas dans l'historique mais sont gardées telles quelles à la "
                                  "fin du fichier (" +
                                  file_.string() +
                                  "). Pour les retrouver, quittez Orbelo, corrigez-les, puis relancez Orbelo."});
}

namespace {

// `refused`: what did not happen ("Historique non enregistré").
Error unreadable_history(const char* refused, const fs::path& file, const std::string& why) {
    return Error(ErrorKind::io,
                 std::string(refused) + " : le fichier " + file.string() + " est illisible (" + why +
                     ") ; il est gardé tel quel",
                 "unreadable history file");
}

}  // namespace

Status History::save_locked() const {
    // This refusal comes before any write, so the file on disk stays as it is.
    if (unreadable_) return tl::unexpected(unreadable_history("Historique non enregistré", file_, *unreadable_));
    if (auto made = create_private_folders(file_.parent_path()); !made) return made;
    std::string out;
    for (const auto& e : entries_) {
        // Each entry must fit on one line, so no indentation is asked for; an entry spread over
        // several lines would be read back as several bad ones.
        out += dump_json(e.to_json(), -1);
        out += '\n';
    }
    for (const auto& line : kept_lines_) {
        out += line;
        out += '\n';
    }
    return write_file_atomic(file_, out);
}

Status History::add(HistoryEntry entry) {
    // The callbacks are copied under the lock and called after it is released, so a slow clipboard
    // does not hold up other users of the history.
    ClipboardCopy copy;
    OutputModeSource mode_source;
    {
        std::lock_guard lock(mutex_);
        // A full copy, because the trim below may also drop old entries, which taking the new one
        // off again would not bring back.
        std::vector<HistoryEntry> before = entries_;
        entries_.push_back(entry);
        if (entries_.size() > MAX_ENTRIES)
            entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(MAX_ENTRIES));
        // What is shown is what is stored: an entry the file refused is not listed.
        if (auto saved = save_locked(); !saved) {
            entries_ = std::move(before);
            return saved;
        }
        copy = copy_;
        mode_source = output_mode_;
    }
    if (!entry.success || entry.output_text.empty() || !copy) return {};
    // The entry is already stored at this point, so a failing or throwing callback is only logged
    // and the call still reports success.
    try {
        const std::string mode = mode_source ? mode_source() : std::string(HISTORY_DEFAULT_OUTPUT_MODE);
        if (mode != "clipboard") return {};
        if (auto copied = copy(entry.output_text); !copied)
            logger()->debug("history clipboard copy failed: {}", copied.error().detail);
    } catch (const std::exception& e) {
        logger()->debug("history clipboard copy failed: {}", e.what());
    }
    return {};
}

// The result runs from oldest to newest; with five entries, n = 2 gives the fourth and the fifth.
// An n beyond the size gives the whole list.
std::vector<HistoryEntry> History::get_last(std::size_t n) const {
    std::lock_guard lock(mutex_);
    const std::size_t count = std::min(n, entries_.size());
    return {entries_.end() - static_cast<std::ptrdiff_t>(count), entries_.end()};
}

std::optional<std::string> History::last_timestamp() const {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    return entries_.back().timestamp;
}

// Counts from the newest entry, starting at 1: with five entries, 1 is entries_[4] and 5 is
// entries_[0], while 0 and 6 give nothing.
std::optional<HistoryEntry> History::get_by_index(int index) const {
    std::lock_guard lock(mutex_);
    if (index < 1 || static_cast<std::size_t>(index) > entries_.size()) return std::nullopt;
    return entries_[entries_.size() - static_cast<std::size_t>(index)];
}

// False means that no entry has this id; an error means that the file could not be read or
// rewritten.
Result<bool> History::remove(const std::string& entry_id) {
    std::lock_guard lock(mutex_);
    // Entries of a file that does not read are not known to be absent.
    if (unreadable_) return tl::unexpected(unreadable_history("Entrée non supprimée", file_, *unreadable_));
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HistoryEntry& e) { return e.id == entry_id; });
    if (it == entries_.end()) return false;
    // Kept as an offset because erase invalidates the iterator, and the undo below has to put the
    // entry back in its old place.
    const auto at = it - entries_.begin();
    HistoryEntry removed = std::move(*it);
    entries_.erase(it);
    // A removal the file refused leaves the entry listed, as it is stored.
    if (auto saved = save_locked(); !saved) {
        entries_.insert(entries_.begin() + at, std::move(removed));
        return tl::unexpected(saved.error());
    }
    return true;
}

std::vector<HistoryEntry> History::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

namespace {

// Modes with their count and saved milliseconds, in first-occurrence order.
struct ModeTally {
    // The map sorts by name, so the order of first occurrence is kept separately; it decides ties
    // in the rankings.
    std::vector<std::string> order;
    std::map<std::string, std::pair<int, double>> by_mode;
    void add(const std::string& mode, double saved_ms) {
        // An existing tally is left as it is: two "email" entries saving 1000 and 2000 ms end as a
        // count of 2 and 3000 ms.
        auto [it, inserted] = by_mode.try_emplace(mode, 0, 0.0);
        if (inserted) order.push_back(mode);
        it->second.first += 1;
        it->second.second += saved_ms;
    }
};

}  // namespace

// Failed actions are left out of every figure, the distribution of modes included.
HistoryStats History::get_stats() const {
    const auto list = entries();
    HistoryStats stats;
    ModeTally tally;
    double saved_total = 0;
    for (const auto& e : list) {
        if (!e.success) continue;
        const double saved = saved_ms_for(e, false);
        stats.total_actions += 1;
        stats.total_duration_ms += e.duration_ms;
        saved_total += saved;
        tally.add(e.mode, saved);
    }
    stats.total_saved_ms = static_cast<long long>(saved_total);
    // Rounded from the exact sum and not from rounded parts, so small savings are not lost one by
    // one.
    stats.total_saved_minutes = round1(saved_total / 60000.0);
    std::vector<std::pair<std::string, double>> ranked;
    for (const auto& mode : tally.order) {
        stats.mode_distribution.emplace_back(mode, tally.by_mode[mode].first);
        ranked.emplace_back(mode, tally.by_mode[mode].second);
    }
    // Ranks by unrounded milliseconds; the stable sort leaves equal modes in the order they first
    // occurred.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < ranked.size() && i < TOP_MODES; ++i) {
        stats.top_modes.push_back(
            ModeSaving{ranked[i].first, round1(ranked[i].second / 60000.0), tally.by_mode[ranked[i].first].first});
    }
    return stats;
}

// An entry exactly 30 days old still belongs to the last period, and one exactly 60 days old to
// the previous one. now_opt replaces the clock, which fixes these borders for a given list.
PeriodStats History::get_stats_by_periods(std::optional<SystemTime> now_opt) const {
    const auto list = entries();
    const SystemTime now = now_opt.value_or(std::chrono::system_clock::now());
    const SystemTime start_last = now - PERIOD;
    const SystemTime start_prev = now - 2 * PERIOD;
    PeriodStats stats;
    double last_ms = 0, prev_ms = 0;
    ModeTally tally;
    std::optional<SystemTime> earliest;
    for (const auto& e : list) {
        if (!e.success) continue;
        auto when = parse_iso(e.timestamp);
        // An entry whose timestamp does not parse fits no period and is skipped here, yet it still
        // counts in all_time, which comes from get_stats.
        if (!when) continue;
        // Taken over all dated successes, including those older than both periods, as it sets the
        // number of months below.
        if (!earliest || *when < *earliest) earliest = *when;
        const double saved = saved_ms_for(e, true);
        if (*when >= start_last) {
            stats.last_30_days.count += 1;
            last_ms += saved;
            tally.add(e.mode.empty() ? "unknown" : e.mode, saved);
        } else if (*when >= start_prev) {
            stats.prev_30_days.count += 1;
            prev_ms += saved;
        }
    }
    stats.last_30_days.saved_minutes = round1(last_ms / 60000.0);
    stats.prev_30_days.saved_minutes = round1(prev_ms / 60000.0);

    // get_stats takes its own copy of the list, so an entry added in the meantime can show in
    // all_time only. It also credits steps by its own rule, with steps_rule_30d false.
    const HistoryStats all = get_stats();
    stats.all_time = PeriodFigures{all.total_actions, all.total_saved_minutes};
    stats.months_count = 1;
    if (earliest) {
        // Whole periods, with the one under way added: a first entry 45 days old gives 1 + 1 = 2
        // months, one from today gives 1, and one 200 days old gives 6 + 1 = 7, limited to 6. The
        // lower limit keeps the divisor below from being 0.
        const auto periods = (now - *earliest) / PERIOD;
        stats.months_count = static_cast<int>(std::clamp<long long>(periods + 1, 1, MAX_MONTHS));
    }
    stats.monthly_average_minutes = round1(all.total_saved_minutes / stats.months_count);

    std::vector<ModeSaving> ranked;
    for (const auto& mode : tally.order) {
        const auto& [count, ms] = tally.by_mode[mode];
        ranked.push_back(ModeSaving{mode, round1(ms / 60000.0), count});
    }
    // Unlike get_stats, this compares rounded minutes: 61000 and 62000 ms both become 1.0 and stay
    // in the order they first occurred.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const ModeSaving& a, const ModeSaving& b) { return a.saved_min > b.saved_min; });
    if (ranked.size() > TOP_MODES) ranked.resize(TOP_MODES);
    stats.top_modes_30d = std::move(ranked);
    return stats;
}

History& get_history() {
    // The lambda supplies the constructor arguments; constructing the History reads the file at
    // once.
    return instance_from<History>([] { return std::make_tuple(get_user_file_path("history.jsonl")); });
}

}  // namespace orbelo
