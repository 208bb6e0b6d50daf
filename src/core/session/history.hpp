#pragma once
// The action history: the last 20 finished voice actions and agent runs, kept in memory and
// in history.jsonl (one JSON object per line, oldest first), with the time-saved figures.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace orbelo {

struct HistoryEntry {
    std::string id;         // first 8 characters of a random UUID4
    std::string timestamp;  // local ISO time without offset
    std::string mode;       // voice mode name or agent id
    std::string input_text;
    std::string output_text;
    long long duration_ms = 0;
    bool success = true;
    Json metadata = Json::object();

    static HistoryEntry create(std::string mode, std::string input_text, std::string output_text,
                               long long duration_ms = 0, bool success = true, Json metadata = Json::object());

    Json to_json() const;
    // Exactly the eight fields with their types, else an Error of kind parse.
    static Result<HistoryEntry> from_json(const Json& value);
};

struct ModeSaving {
    std::string mode;
    double saved_min = 0;
    int count = 0;
};

struct HistoryStats {
    int total_actions = 0;
    long long total_duration_ms = 0;
    long long total_saved_ms = 0;
    double total_saved_minutes = 0;
    std::vector<std::pair<std::string, int>> mode_distribution;  // first-occurrence order
    std::vector<ModeSaving> top_modes;
    std::string formula_note = "Frappe 200 car/min + bonus mode";
    Json to_json() const;
};

struct PeriodFigures {
    int count = 0;
    double saved_minutes = 0;
};

struct PeriodStats {
    PeriodFigures last_30_days;
    PeriodFigures prev_30_days;
    double monthly_average_minutes = 0;
    int months_count = 1;
    std::vector<ModeSaving> top_modes_30d;
    PeriodFigures all_time;
    Json to_json() const;
};

// Puts a text on the clipboard (the platform clipboard is installed at start-up).
using ClipboardCopy = std::function<Status(const std::string& text)>;
// The current `system_hotkeys.history_output_mode` ("clipboard" or "paste").
using OutputModeSource = std::function<std::string()>;

inline constexpr std::string_view HISTORY_DEFAULT_OUTPUT_MODE = "clipboard";

class History {
public:
    static constexpr std::size_t MAX_ENTRIES = 20;
    static constexpr double TYPING_SPEED = 3.33;  // characters per second

    // Loads the file (a missing file gives an empty history).
    explicit History(std::filesystem::path file);

    // Collaborators installed at start-up; without them no clipboard copy is made and the
    // output mode is the settings default.
    void set_clipboard_copy(ClipboardCopy copy);
    void set_output_mode_source(OutputModeSource source);

    // Appends, keeps the last 20, saves, then copies the output to the clipboard in
    // "clipboard" mode. A save failure is returned (the entry stays in memory).
    Status add(HistoryEntry entry);
    std::vector<HistoryEntry> get_last(std::size_t n = 1) const;
    // The newest entry's timestamp, without copying the entry.
    std::optional<std::string> last_timestamp() const;
    // 1 is the latest.
    std::optional<HistoryEntry> get_by_index(int index) const;
    // True when removed and saved; a save failure is returned as an error.
    Result<bool> remove(const std::string& entry_id);
    std::vector<HistoryEntry> entries() const;  // oldest first
    // Reads the file again; a missing file empties the history.
    void reload();

    HistoryStats get_stats() const;
    PeriodStats get_stats_by_periods(std::optional<SystemTime> now = std::nullopt) const;

    const std::filesystem::path& file() const { return file_; }

private:
    void load();
    Status save_locked() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<HistoryEntry> entries_;
    // Lines among the last entries that do not read as one: kept as they are, after the
    // entries, by every save.
    std::vector<std::string> kept_lines_;
    // Why the file could not be read at the last load: no save replaces it.
    std::optional<std::string> unreadable_;
    ClipboardCopy copy_;
    OutputModeSource output_mode_;
};

// Time saved by one entry, in milliseconds; `steps_rule_30d` selects the 30-day agent rule.
double saved_ms_for(const HistoryEntry& entry, bool steps_rule_30d);

// The process-wide history on the data directory's history.jsonl.
History& get_history();

}  // namespace orbelo
