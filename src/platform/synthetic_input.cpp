/*
 * Keeps a short list of the key events this program has just sent, and a counted switch for the
 * hotkey hook's grabs. Injectors append notes and the hook side uses them up, both under
 * notes_mutex. The grab half has its own lift_mutex: the first living GrabsLifted calls the
 * installed lifter, and the end of the last one calls it again to take the grabs back.
 */
#include "platform/synthetic_input.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace orbelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A paste sends a handful of events; the bound only keeps a flood from growing the list.
constexpr std::size_t MAX_NOTES = 256;

struct Note {
    int code = 0;
    bool press = true;
    std::string name;
    Clock::time_point sent;
};

std::mutex notes_mutex;
std::deque<Note> notes;

// The caller holds notes_mutex. Times are read under that lock when a note is appended, so the
// oldest is at the front and the loop may stop at the first fresh one.
void prune_locked(Clock::time_point now, std::chrono::milliseconds window) {
    while (!notes.empty() && (now - notes.front().sent > window || notes.size() > MAX_NOTES)) notes.pop_front();
}

template <typename Match>
bool take_locked(Match match, std::chrono::milliseconds window) {
    const auto now = Clock::now();
    prune_locked(now, window);
    auto it = std::find_if(notes.begin(), notes.end(), match);
    if (it == notes.end()) return false;
    // One take uses up one note, the oldest match: two identical presses need two takes.
    notes.erase(it);
    return true;
}

}  // namespace

void note_synthetic_key(int key_code, bool press, std::string_view key_name) {
    std::lock_guard lock(notes_mutex);
    notes.push_back(Note{key_code, press, std::string(key_name), Clock::now()});
    if (notes.size() > MAX_NOTES) notes.pop_front();
}

bool take_synthetic_key(int key_code, bool press, std::chrono::milliseconds window) {
    std::lock_guard lock(notes_mutex);
    return take_locked([&](const Note& n) { return n.code == key_code && n.press == press; }, window);
}

bool take_synthetic_key_name(std::string_view key_name, std::chrono::milliseconds window) {
    // Notes sent without a name store an empty one, which an empty query would match.
    if (key_name.empty()) return false;
    std::lock_guard lock(notes_mutex);
    return take_locked([&](const Note& n) { return n.press && n.name == key_name; }, window);
}

void clear_synthetic_keys() {
    std::lock_guard lock(notes_mutex);
    notes.clear();
}

namespace {

// Held across the lifter's calls, so a lift and a take-back never cross.
std::mutex lift_mutex;
GrabLifter lifter;
std::uint64_t lifter_id = 0;
int lifts = 0;

}  // namespace

GrabsLifted::GrabsLifted() {
    std::lock_guard lock(lift_mutex);
    if (lifts++ == 0 && lifter) lifter(true);
}

GrabsLifted::~GrabsLifted() {
    std::lock_guard lock(lift_mutex);
    if (--lifts == 0 && lifter) lifter(false);
}

std::uint64_t install_grab_lifter(GrabLifter installed) {
    std::lock_guard lock(lift_mutex);
    lifter = std::move(installed);
    // A hook started while a chord is being sent starts lifted.
    if (lifts > 0 && lifter) lifter(true);
    return ++lifter_id;
}

void remove_grab_lifter(std::uint64_t id) {
    std::lock_guard lock(lift_mutex);
    // Each install gets a higher id, so a hook that stops late leaves its successor's lifter in
    // place: after installs 1 and 2, removing 1 does nothing.
    if (id == lifter_id) lifter = nullptr;
}

}  // namespace orbelo::platform
