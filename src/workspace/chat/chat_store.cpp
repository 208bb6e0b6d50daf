/*
 * Stores conversations and their messages, in local JSON files or in hosted tables, behind the
 * same operations. Locally each conversation is one file, and the folder's index caches their
 * headers: a write takes the conversation's lock, announces itself with begin_write(), replaces
 * the file, then reports through end_write(), which updates the index and has it saved. The index
 * can be rebuilt from the files, so after a crash the files decide. Answers under way go to
 * line-by-line drafts, which a later start turns into interrupted messages. The hosted store reads
 * its session anew for each operation.
 */
#include "workspace/chat/chat_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "account/account.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "core/backend/account_services.hpp"
#include "workspace/chat/artifact_parser.hpp"
#include "workspace/chat/text_rules.hpp"
#include "workspace/projects/project.hpp"

namespace orbelo::workspace::chat {

namespace {

auto logger() { return get_logger("chat"); }

const char* const INDEX_STEM = "index";

std::string reason_of(const Error& e) { return e.detail.empty() ? e.message : e.message + " (" + e.detail + ")"; }

// Newest `updated_at` first (compared as text); equal times keep their order, and records
// without a time come last.
void newest_first(std::vector<ChatConversation>& list) {
    // Comparing the times as text gives time order as long as they share one ISO form, as those of
    // now_iso_utc() do. A missing time counts as "", which is smaller than any other text.
    std::stable_sort(list.begin(), list.end(), [](const ChatConversation& a, const ChatConversation& b) {
        return a.updated_at.value_or("") > b.updated_at.value_or("");
    });
}

std::vector<ChatConversation> page(std::vector<ChatConversation> list, std::size_t limit, std::size_t offset) {
    if (offset >= list.size()) return {};
    // Taking the minimum with what remains, instead of adding offset and limit, avoids overflow
    // for a huge limit. With 10 entries, offset 8 and limit 5, the end is 8 + min(5, 2) = 10.
    const std::size_t end = offset + std::min(limit, list.size() - offset);
    return std::vector<ChatConversation>(list.begin() + static_cast<std::ptrdiff_t>(offset),
                                         list.begin() + static_cast<std::ptrdiff_t>(end));
}

// Python-like truth of a settings value.
bool truth(const Json& v) {
    // Null, false, zero and empty text, arrays or objects are false; everything else is true, so
    // the text "false" is true as well.
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();  // arrays, objects
}

}  // namespace

std::string conversation_not_found(const std::string& conversation_id) {
    return "Conversation introuvable: " + conversation_id;
}

namespace {

// Why a change found no conversation to change: none there, or a file that does not read
// (`unreadable`, kept as it is).
tl::unexpected<Error> conversation_unavailable(const fs::path& base, const std::string& conversation_id,
                                               const std::string& unreadable) {
    // An empty reason means that no file was found to refuse, so the answer is "not found".
    // Otherwise the file is there and the message names it, so the user can tell a damaged
    // conversation from a deleted one.
    if (unreadable.empty()) return fail(ErrorKind::not_found, "Conversation introuvable", conversation_id);
    return fail(ErrorKind::io,
                "Conversation illisible : le fichier " + (base / (conversation_id + ".json")).string() +
                    " est illisible (" + unreadable + ") ; il est gardé tel quel",
                conversation_id + ": " + unreadable);
}

}  // namespace

// ---- local store ----------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Writes to different conversations of one folder run side by side; those of one take turns.
constexpr std::size_t CONVERSATION_LOCK_STRIPES = 64;
// A change other than a creation or a deletion is saved to the index this long after it, one
// save taking every change made meanwhile.
constexpr std::chrono::milliseconds INDEX_SAVE_DELAY{300};
// The saved index is dated this much before the oldest change it may lack, so that the file
// clock's coarser steps never date a newer conversation file before it.
constexpr std::int64_t INDEX_DATE_MARGIN_NS = 2'000'000'000;

std::int64_t now_ns() {
    // Wall-clock time, not the steady clock, because the value is compared with the change times
    // of files.
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What tells one version of the index file from another.
struct FileStamp {
    // All four fields take part in the comparison: a replaced file of the same size and date can
    // still differ by its inode.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const FileStamp&) const = default;
};

// Nothing is returned when the file cannot be examined, which the callers treat like a missing
// index.
std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
}

std::optional<fs::path> conversation_file(const fs::path& base, const std::string& conversation_id) {
    // index.json is no conversation; any other plain name is one.
    if (!workspace::is_plain_name(conversation_id) || conversation_id == INDEX_STEM) return std::nullopt;
    return base / (conversation_id + ".json");
}

// The {conversation, messages} file of a conversation; nothing when missing or unreadable,
// and then, in `unreadable`, why a file that is there does not read.
std::optional<std::pair<ChatConversation, Json>> read_conversation_file(const fs::path& base,
                                                                        const std::string& conversation_id,
                                                                        std::string* unreadable = nullptr) {
    // Three outcomes are kept apart: a pair when the file reads, nothing when it is missing or the
    // id is not usable, and nothing with `unreadable` filled when the file is there but refused.
    // Callers that write rely on the last one to avoid treating a damaged file as absent.
    auto file = conversation_file(base, conversation_id);
    if (!file) return std::nullopt;
    // Each refusal goes through here, so that the log, the report to the user and the caller's
    // reason agree.
    auto refused = [&](const std::string& why) {
        logger()->warn("Conversation illisible: {}: {}", file->string(), why);
        report_unreadable_record(file->string(), "cette conversation");
        if (unreadable) *unreadable = why;
        return std::nullopt;
    };
    const StoreFileRead read = read_store_file(*file);
    if (read.state == StoreFileRead::State::unreadable) return refused(read.error);
    if (read.state != StoreFileRead::State::read) return std::nullopt;
    const std::optional<std::string> text = read.text;
    auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!j || !j->is_object()) return refused(j ? "pas un objet" : reason_of(j.error()));
    auto conv = j->find("conversation");
    if (conv == j->end()) return refused("clé conversation absente");
    auto record = ChatConversation::from_json(*conv);
    if (!record) return refused("conversation sans id");
    // Messages that are missing or no array give an empty list; the conversation itself still
    // counts as readable.
    Json messages = Json::array();
    if (auto m = j->find("messages"); m != j->end() && m->is_array()) messages = std::move(*m);
    return std::pair<ChatConversation, Json>{std::move(*record), std::move(messages)};
}

}  // namespace

// The index of one folder, shared by every store object of the process on that folder. Its
// entries follow index.json (the last changed conversation at the end); the file is read
// again whenever it is no longer the one this process last read or wrote.
class LocalChatStore::Folder {
public:
    explicit Folder(fs::path base) : base_(std::move(base)) {}

    // The id's hash picks one of the 64 mutexes, so two ids may share one: hashes 66 and 130 both
    // give 2. A thread must therefore not hold the locks of two conversations at once, as it could
    // block on itself. The order is this lock first, then mutex_; the folder's own methods do not
    // take a conversation lock while holding mutex_.
    std::mutex& conversation_lock(const std::string& id) {
        return conversation_locks_[std::hash<std::string>{}(id) % CONVERSATION_LOCK_STRIPES];
    }

    // Taken before a conversation file is written: a save made meanwhile is dated before it,
    // so a load after a crash sees the file as newer than the index.
    std::uint64_t begin_write() {
        std::lock_guard lock(mutex_);
        // The ticket, not the time, identifies the write, since two writes may begin at the same
        // instant.
        const std::uint64_t ticket = next_ticket_++;
        writing_.emplace(ticket, now_ns());
        return ticket;
    }

    enum class Save { before_return, soon };
    // Ends a write: the conversation's entry (when given) moves to the end of the index.
    void end_write(std::uint64_t ticket, const std::optional<ChatConversation>& changed, Save save) {
        // Each begin_write() needs its end_write(), on failure too: a ticket left in writing_
        // would hold back the date of every later index save. A failed write passes no
        // conversation, and the index then keeps its former entry.
        std::unique_lock lock(mutex_);
        writing_.erase(ticket);
        if (!changed) return;
        // The load may already pick up the file just written, so the entry is erased before it is
        // added again and appears once.
        ensure_loaded(lock);
        std::erase_if(entries_, [&](const Json& e) { return json_string(e, "id") == changed->id; });
        entries_.push_back(changed->to_json());
        ++changes_;
        if (save == Save::before_return)
            save_through(lock, changes_, true);
        else
            save_soon(lock);
    }

    // True when an entry was removed (the index is then saved before the call returns).
    bool remove(const std::string& id) {
        // Returns false without a save when the index had no such entry; delete_conversation()
        // uses this to tell a leftover entry from an unknown id.
        std::unique_lock lock(mutex_);
        ensure_loaded(lock);
        const std::size_t before = entries_.size();
        std::erase_if(entries_, [&](const Json& e) { return json_string(e, "id") == id; });
        if (entries_.size() == before) return false;
        ++changes_;
        // The folder is not created for this save: if it is gone, there is no index to correct.
        save_through(lock, changes_, false);
        return true;
    }

    // Returns a copy, so the caller can sort and filter without holding mutex_.
    std::vector<Json> entries() {
        std::unique_lock lock(mutex_);
        ensure_loaded(lock);
        return entries_;
    }

    void flush() {
        std::unique_lock lock(mutex_);
        // Waits until the changes known now have been through a save, without waiting for the
        // delay of save_soon(). Changes that were already saved cost nothing.
        if (saved_ < changes_) save_through(lock, changes_, false);
    }

private:
    fs::path index_file() const { return base_ / CHAT_INDEX_FILE; }

    // Called with mutex_ held before entries_ is used. One stat tells whether the index is still
    // the one known here; another process replacing it changes the stamp and causes a new load.
    void ensure_loaded(std::unique_lock<std::mutex>& lock) {
        const auto stamp = stamp_of(index_file());
        if (loaded_ && stamp && stamp == stamp_) return;
        // While a save runs the file changes under it: the save records what it wrote.
        while (saving_) {
            // The wait releases mutex_. Loading during a save would put the older snapshot back
            // into entries_ and drop what changed since it was taken; after the save, stamp_
            // normally matches the file and no load is needed.
            cv_.wait(lock);
            if (loaded_ && stamp_ && stamp_of(index_file()) == stamp_) return;
        }
        // The stamp is taken before the content is read. If the file is replaced in between, the
        // stored stamp is the older one, and the next access loads again.
        load(stamp_of(index_file()));
    }

    void load(const std::optional<FileStamp>& stamp) {
        loaded_ = true;
        remove_stale_temp_files(index_file());
        std::error_code ec;
        // Without an index the conversation files are the source. If the folder does not exist
        // either, the list is empty, and as stamp_ stays unset the next access checks again.
        if (!stamp) {
            entries_.clear();
            stamp_.reset();
            if (fs::is_directory(base_, ec)) rebuild();
            return;
        }
        auto text = read_file(index_file());
        std::optional<Json> index;
        if (text)
            if (auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
                j && j->is_object() && j->contains("conversations") && (*j)["conversations"].is_array())
                index = std::move(*j);
        // An index that cannot be read or has another shape is not an error for the caller: it is
        // made again from the conversation files.
        if (!index) {
            logger()->warn("Index des conversations illisible, reconstruit: {}", index_file().string());
            rebuild();
            return;
        }
        entries_.clear();
        for (auto& e : (*index)["conversations"])
            if (e.is_object()) entries_.push_back(std::move(e));
        // The stamp belongs to the index as read. Its date then serves as the limit from which
        // conversation files are taken as possibly newer than their entries.
        stamp_ = stamp;
        refresh_newer(stamp->mtime);
    }

    // The conversation files (sorted by name) and their change times.
    std::vector<std::pair<std::string, std::int64_t>> conversation_files() const {
        std::vector<std::pair<std::string, std::int64_t>> out;
        std::error_code ec;
        fs::directory_iterator it(base_, ec), end;
        if (ec) {
            logger()->warn("Dossier des conversations illisible: {}: {}", base_.string(), ec.message());
            return out;
        }
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& p = it->path();
            // Other files share the folder, answer drafts and temporaries among them; a
            // conversation is a regular file ending in ".json" other than the index.
            if (p.extension() != ".json") continue;
            const std::string stem = p.stem().string();
            if (stem == INDEX_STEM) continue;
            struct stat st {};
            if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            out.emplace_back(stem, mtime_ns(st));
        }
        // Directory order is unspecified. Sorting by name gives the later stable sorts the same
        // order for equal times at each load.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Conversation files changed since the index was saved, or missing from it (a change cut
    // short before its save): their entries are read again and move to the end.
    void refresh_newer(std::int64_t index_mtime) {
        std::set<std::string> listed;
        for (const auto& e : entries_) listed.insert(json_string(e, "id"));
        std::vector<ChatConversation> found;
        for (const auto& [stem, mtime] : conversation_files()) {
            // A file is passed over only when it is older than the index and also listed. Since
            // the index is dated 2 s early, files written shortly before the save are read again;
            // the comparison with the entry below then finds them unchanged.
            if (mtime < index_mtime && listed.count(stem)) continue;
            auto doc = read_conversation_file(base_, stem);
            // A file whose inner id differs from its name, such as a copy made by hand, is left
            // out: operations find the file by id and would reach another one.
            if (!doc || doc->first.id != stem) continue;
            Json entry = doc->first.to_json();
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Json& e) { return json_string(e, "id") == stem; });
            if (it != entries_.end() && *it == entry) continue;
            found.push_back(std::move(doc->first));
        }
        if (found.empty()) return;
        // Oldest first, so that appending them one by one leaves the last changed conversation at
        // the end.
        std::stable_sort(found.begin(), found.end(), [](const ChatConversation& a, const ChatConversation& b) {
            return a.updated_at.value_or("") < b.updated_at.value_or("");
        });
        for (const auto& c : found) {
            // Erased and appended rather than changed in place, since the position in the index
            // tells the order of change.
            std::erase_if(entries_, [&](const Json& e) { return json_string(e, "id") == c.id; });
            entries_.push_back(c.to_json());
        }
        ++changes_;
        // save_soon() does not use its lock argument; the caller of this method already holds
        // mutex_, so an empty lock is passed to fit the signature.
        std::unique_lock<std::mutex> none;
        save_soon(none);
    }

    void rebuild() {
        // Reached with mutex_ held and no save under way, because ensure_loaded() waits for one to
        // end. The write below therefore runs under the lock, unlike that of save_through(), and
        // no other save can interleave.
        std::vector<ChatConversation> found;
        for (const auto& [stem, mtime] : conversation_files())
            if (auto doc = read_conversation_file(base_, stem); doc && doc->first.id == stem)
                found.push_back(std::move(doc->first));
        // Oldest change first: the index keeps the last changed conversation at its end.
        std::stable_sort(found.begin(), found.end(), [](const ChatConversation& a, const ChatConversation& b) {
            return a.updated_at.value_or("") < b.updated_at.value_or("");
        });
        entries_.clear();
        for (const auto& c : found) entries_.push_back(c.to_json());
        stamp_.reset();
        const std::uint64_t generation = ++changes_;
        // If the write fails, entries_ is still complete in memory, and with stamp_ unset the next
        // access tries the load again.
        if (auto written = write(entries_, now_ns(), true); !written) {
            logger()->warn("Index des conversations non réécrit: {}", reason_of(written.error()));
            return;
        }
        // The maximum keeps saved_ from going backwards; waiting writers compare their generation
        // with it.
        saved_ = std::max(saved_, generation);
        stamp_ = stamp_of(index_file());
    }

    // Writes a list it is given rather than entries_, so that save_through() can call it without
    // the lock. `dated` is the moment up to which the list is known to be complete.
    Status write(const std::vector<Json>& entries, std::int64_t dated, bool create_folder) const {
        std::error_code ec;
        if (create_folder) {
            // Creating a conversation may create the folder. Other saves must not bring back a
            // folder that was deleted in the meantime, and report success instead.
            if (auto made = create_private_folders(base_); !made) return made;
        } else if (!fs::is_directory(base_, ec)) {
            // The folder went away (deleted with its conversations): nothing to list.
            return {};
        }
        Json list = Json::array();
        for (const auto& e : entries) list.push_back(e);
        if (auto st = write_file_atomic(index_file(), dump_json(Json{{"conversations", list}}, 2) + "\n"); !st)
            return st;
        // The file is given an earlier change time on purpose. For a `dated` of 100.5 s,
        // 100,500,000,000 - 2,000,000,000 gives 98,500,000,000 ns, set as 98 s and 500,000,000 ns;
        // a conversation file written at 99 s then counts as newer at the next load.
        const std::int64_t at = dated - INDEX_DATE_MARGIN_NS;
        timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is and sets just the change time.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(at / 1'000'000'000);
        times[1].tv_nsec = static_cast<long>(at % 1'000'000'000);
        (void)::utimensat(AT_FDCWD, index_file().c_str(), times, 0);
        return {};
    }

    // Saves until the changes up to `generation` are written; one writer at a time, the others
    // wait for a save that holds their change.
    void save_through(std::unique_lock<std::mutex>& lock, std::uint64_t generation, bool create_folder) {
        // Suppose change 6 waits while a save holding changes up to 7 runs: when it ends, saved_
        // is 7 and the waiter returns without writing. Change 8, made after that snapshot, finds
        // saved_ too low, loops and writes itself.
        while (saved_ < generation) {
            if (saving_) {
                cv_.wait(lock);
                continue;
            }
            saving_ = true;
            // The snapshot and its change number are taken under the same lock, so saved_ cannot
            // claim a change the file lacks.
            const std::vector<Json> snapshot = entries_;
            const std::uint64_t taken = changes_;
            std::int64_t dated = now_ns();
            // A conversation file may already be replaced while its entry is not in the snapshot.
            // Dating the index no later than the oldest write under way makes a load reread that
            // file: with a save at 100.5 s and a write begun at 99 s, `dated` is 99 s.
            for (const auto& [ticket, started] : writing_) dated = std::min(dated, started);
            // The disk work happens without mutex_, so lists and other conversations' writes go
            // on; saving_ keeps a second writer out meanwhile.
            lock.unlock();
            Status written = write(snapshot, dated, create_folder);
            // Taken after the write has set the file's date, so that the stamp equals what
            // ensure_loaded() will see.
            std::optional<FileStamp> stamp = written ? stamp_of(index_file()) : std::nullopt;
            lock.lock();
            saving_ = false;
            // A failed save is not tried again for these changes: the conversation files hold
            // them, and the next load reads them back.
            saved_ = std::max(saved_, taken);
            if (written)
                stamp_ = stamp;
            else
                logger()->warn("Index des conversations non mis à jour: {}", reason_of(written.error()));
            // Several kinds of waiters share cv_: writers waiting for a save, loads waiting for it
            // to end, and the saver. Waking one might pick the wrong one.
            cv_.notify_all();
        }
    }

    // Wakes the saver, which saves INDEX_SAVE_DELAY after the first change it has not saved.
    void save_soon(std::unique_lock<std::mutex>&) {
        // The deadline is set by the first change and not pushed back by later ones, so steady
        // changes cannot put off the save for good. Changes at 0, 100 and 250 ms share the save at
        // 300 ms; one at 310 ms waits until 610 ms.
        if (!save_due_) save_due_ = Clock::now() + INDEX_SAVE_DELAY;
        if (!saver_started_) {
            // The saver starts with the first delayed change, so a folder that is merely read has
            // no thread. The flag is set under mutex_, which keeps it to one.
            saver_started_ = true;
            // Folders live as long as the process: so does their saver.
            start_detached("chat-index", [this] { run_saver(); });
        }
        cv_.notify_all();
    }

    void run_saver() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Waits without a time limit while nothing is pending, then sleeps up to the deadline.
            // The loop after it is needed because cv_ is also notified for other reasons.
            cv_.wait(lock, [&] { return save_due_.has_value(); });
            while (save_due_ && Clock::now() < *save_due_) cv_.wait_until(lock, *save_due_);
            if (!save_due_) continue;
            // Cleared before the save: a change made while the file is being written finds no
            // deadline and sets a new one. If another save has already taken the changes,
            // save_through() returns at once.
            save_due_.reset();
            save_through(lock, changes_, false);
        }
    }

    const fs::path base_;
    std::array<std::mutex, CONVERSATION_LOCK_STRIPES> conversation_locks_;
    // Guards everything declared below it. It is released during waits and during the file work of
    // save_through().
    std::mutex mutex_;
    std::condition_variable cv_;
    bool loaded_ = false;
    std::vector<Json> entries_;
    std::optional<FileStamp> stamp_;                 // the index file as this process last read or wrote it
    std::map<std::uint64_t, std::int64_t> writing_;  // writes under way and when they began
    std::uint64_t next_ticket_ = 0;
    // Counts the changes to entries_; saved_ is the highest count that a save has taken. They
    // differ while something waits to be written.
    std::uint64_t changes_ = 0;
    std::uint64_t saved_ = 0;
    bool saving_ = false;
    bool saver_started_ = false;
    // Empty when no delayed save is pending.
    std::optional<Clock::time_point> save_due_;
};

namespace {

// All stores on one folder must share one Folder, or their locks and indexes would not protect
// each other. Paths are made equal by their text, so "a/./b" and "a/b" meet, but symbolic links
// are not followed.
std::shared_ptr<LocalChatStore::Folder> folder_for(const fs::path& base) {
    static std::mutex mutex;
    // The map is not destroyed at exit and keeps a reference to each Folder, because the detached
    // saver goes on using its `this`.
    static auto* folders = new std::map<std::string, std::shared_ptr<LocalChatStore::Folder>>();
    const std::string key = base.lexically_normal().string();
    std::lock_guard lock(mutex);
    auto& folder = (*folders)[key];
    if (!folder) folder = std::make_shared<LocalChatStore::Folder>(base);
    return folder;
}

}  // namespace

// Tells the drafts of this run of the program from those a stopped one left.
const std::string& process_instance() {
    // Created on first use and then fixed for the life of the process.
    static const std::string instance = new_uuid4();
    return instance;
}

std::optional<fs::path> draft_file(const fs::path& base, const std::string& conversation_id,
                                   const std::string& message_id) {
    // Both ids become part of a file name, so both must be plain names; the conversation id must
    // also pass the rules for conversation files.
    if (!conversation_file(base, conversation_id) || !workspace::is_plain_name(message_id)) return std::nullopt;
    return base / (conversation_id + "." + message_id + ANSWER_DRAFT_EXTENSION);
}

// What a draft holds: its first line, then the pieces up to the first line a crash cut short.
struct Draft {
    // Holds the two ids and the instance that append_answer_draft() sets, along with what the
    // caller gave, such as model, title and start time.
    Json header;
    std::string text;  // the answer as the model wrote it, document markup included
    Json artifacts = Json::array();
    Json tool_calls = Json::array();
};

std::optional<Draft> read_draft(const fs::path& file) {
    // Replays the lines in order. A header, {"text":"Hel"}, {"text":"lo"} and then a line without
    // its line feed give the text "Hello". Reading stops at the first line that does not parse
    // instead of skipping it, so pieces are not joined over a gap.
    auto content = read_file(file);
    if (!content) return std::nullopt;
    Draft d;
    Json running;  // the tool started last, until its end is read
    std::size_t pos = 0;
    bool first = true;
    while (pos < content->size()) {
        const std::size_t end = content->find('\n', pos);
        if (end == std::string::npos) break;  // the last line was being written
        auto line = parse_json(std::string_view(*content).substr(pos, end - pos), MAX_STORED_JSON_DEPTH);
        pos = end + 1;
        if (!line || !line->is_object()) break;
        // The first line is the header and holds no piece, so it skips the handling below.
        if (first) {
            d.header = std::move(*line);
            first = false;
            continue;
        }
        if (auto t = line->find("text"); t != line->end() && t->is_string()) d.text += t->get<std::string>();
        if (auto a = line->find("artifact"); a != line->end() && a->is_object()) d.artifacts.push_back(*a);
        // A finished call clears `running`, since its start was read earlier. Checking the end
        // before the start means that a line holding both leaves the new tool as running.
        if (auto c = line->find("tool_call"); c != line->end() && c->is_object()) {
            d.tool_calls.push_back(*c);
            running = nullptr;
        }
        if (auto c = line->find("tool_started"); c != line->end() && c->is_object()) running = *c;
    }
    // The tool that was running when the program stopped: a step that failed, interrupted.
    if (running.is_object()) {
        Json entry = {{"name", running.value("name", Json(""))},
                      {"arguments", running.value("arguments", Json::object())},
                      {"ok", false},
                      {"result_snippet", ""},
                      {"label", running.value("label", Json(""))},
                      {"interrupted", true}};
        d.tool_calls.push_back(std::move(entry));
    }
    // Without both ids the draft cannot be tied to a conversation and a message, so it counts as
    // unreadable.
    if (first || json_string(d.header, "message_id").empty() || json_string(d.header, "conversation_id").empty())
        return std::nullopt;
    return d;
}

// The document still being written when the draft ends, as a reference that carries its text.
std::optional<Json> open_document_of(const std::string& text) {
    // strip_artifacts() drops an unclosed document from the message text, so what was written of
    // it is recovered here. The parser tells whether the text ends inside a document; if not,
    // there is nothing to add.
    ArtifactStreamParser parser;
    std::vector<ParserEvent> events = parser.feed(text);
    if (!parser.in_artifact()) return std::nullopt;
    // flush() yields the characters the parser still held, so the end of the body is not lost.
    for (auto& e : parser.flush()) events.push_back(std::move(e));
    std::string title, atype, body;
    for (const auto& e : events) {
        if (e.kind == ParserEvent::Kind::artifact_start) {
            title = e.title.empty() ? DEFAULT_ARTIFACT_TITLE : e.title;
            atype = e.atype.empty() ? DEFAULT_ARTIFACT_TYPE : e.atype;
            // Each start discards the documents before it, which were closed; the last one, still
            // open, remains.
            body.clear();
        } else if (e.kind == ParserEvent::Kind::artifact_delta) {
            body += e.text;
        }
    }
    if (is_blank(body)) return std::nullopt;
    return Json{{"id", nullptr}, {"title", title}, {"atype", atype}, {"content", body}};
}

LocalChatStore::LocalChatStore(std::optional<fs::path> base_dir)
    : base_(base_dir ? std::move(*base_dir) : get_app_data_dir() / CHAT_DIR), folder_(folder_for(base_)) {
    // The index and every conversation file: a save cut short by a crash leaves its temporary.
    remove_stale_temp_files_once(base_);
    static std::mutex mutex;
    static auto* recovered = new std::set<std::string>();
    // The first store on a folder does the recovery, once per process. The flag is settled under
    // the lock, but the recovery itself runs after it is released, so other stores are not held up
    // by it.
    bool first;
    {
        std::lock_guard lock(mutex);
        first = recovered->insert(base_.lexically_normal().string()).second;
    }
    if (first) recover_answer_drafts(DraftOwners::others);
}

// Turns each leftover draft into an assistant message marked as interrupted, and returns how many
// were added. A draft whose message is already stored, or whose conversation is gone, is simply
// removed.
std::size_t LocalChatStore::recover_answer_drafts(DraftOwners owners) {
    // The paths are collected before any is handled, because handling removes files from the
    // folder being listed.
    std::vector<fs::path> drafts;
    std::error_code ec;
    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ANSWER_DRAFT_EXTENSION) drafts.push_back(it->path());
    std::sort(drafts.begin(), drafts.end());
    std::size_t added = 0;
    for (const auto& file : drafts) {
        auto draft = read_draft(file);
        if (!draft) {
            // Without a whole first line it may be a draft whose first write is under way.
            const auto content = read_file(file);
            if (!content || content->find('\n') == std::string::npos) continue;
            logger()->warn("Brouillon de réponse illisible, écarté: {}", file.string());
            fs::remove(file, ec);
            continue;
        }
        // A draft of this same run may belong to an answer still being written, so it is left
        // alone unless the caller asks for all.
        if (owners == DraftOwners::others && json_string(draft->header, "instance") == process_instance()) continue;
        const std::string cid = json_string(draft->header, "conversation_id");
        const std::string mid = json_string(draft->header, "message_id");
        // The header decides where the message goes; a file whose name does not agree with it is
        // dropped rather than trusted for either.
        if (draft_file(base_, cid, mid) != file) {
            logger()->warn("Brouillon de réponse mal nommé, écarté: {}", file.string());
            fs::remove(file, ec);
            continue;
        }
        // Held from the read to the write, so that a message added meanwhile is not overwritten by
        // this older copy.
        std::lock_guard lock(folder_->conversation_lock(cid));
        std::string unreadable;
        auto doc = read_document(cid, &unreadable);
        if (!doc && !unreadable.empty()) continue;  // kept for a start that can read it
        bool stored = false;
        // The program may have stopped after the answer was stored but before its draft was
        // dropped. Finding the message id here prevents a second copy.
        if (doc)
            for (const auto& m : doc->messages)
                if (m.is_object() && json_string(m, "id") == mid) stored = true;
        if (doc && !stored) {
            Json artifacts = draft->artifacts;
            // Finished documents were recorded in the draft as pieces; the one under way is added
            // after them with its text.
            if (auto open = open_document_of(draft->text)) artifacts.push_back(std::move(*open));
            Json meta = {{"tokens", 0},
                         {"model", draft->header.value("model", Json(nullptr))},
                         {"tool_calls", draft->tool_calls}};
            if (!artifacts.empty()) meta["artifacts"] = std::move(artifacts);
            meta["interrupted"] = true;
            ChatMessage message(Role::assistant, strip_artifacts(draft->text), std::move(meta));
            // Keeps the id the answer had while it was written, which is what the check above
            // looks for at a later recovery.
            message.id = mid;
            const std::string started = json_string(draft->header, "started_at");
            message.created_at = started.empty() ? now_iso_utc() : started;
            doc->messages.push_back(message.to_json());
            // Named as an interrupted first turn is, unless the user named it meanwhile.
            const std::string title = json_string(draft->header, "title");
            if (!title.empty() && doc->conversation.title == DEFAULT_CONVERSATION_TITLE)
                doc->conversation.title = title;
            doc->conversation.updated_at = now_iso_utc();
            const auto ticket = folder_->begin_write();
            if (auto written = write_document(*doc); !written) {
                folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
                logger()->error("Réponse interrompue non récupérée ({}): {}", cid, reason_of(written.error()));
                // The draft stays because its text is stored nowhere else.
                continue;  // kept for the next start
            }
            folder_->end_write(ticket, doc->conversation, Folder::Save::soon);
            ++added;
            logger()->info("Réponse interrompue récupérée ({}, {} caractères)", cid, utf8_length(message.content));
        }
        // Removed after the conversation was written. A stop between the two leaves the draft, and
        // the next recovery finds the message stored and merely removes the file.
        fs::remove(file, ec);
    }
    return added;
}

Status LocalChatStore::append_answer_draft(const std::string& conversation_id, const std::string& message_id,
                                           const Json& header, const std::vector<Json>& pieces) {
    auto file = draft_file(base_, conversation_id, message_id);
    if (!file) return fail(ErrorKind::invalid_input, conversation_not_found(conversation_id));
    std::string lines;
    struct stat st {};
    // The header is written together with the first pieces, when the file does not exist yet. The
    // three keys set here replace any the caller gave under the same names, since recovery depends
    // on them.
    if (::lstat(file->c_str(), &st) != 0) {
        Json first = header.is_object() ? header : Json::object();
        first["conversation_id"] = conversation_id;
        first["message_id"] = message_id;
        first["instance"] = process_instance();
        lines = dump_json(first, -1) + "\n";
    }
    // Each piece takes one line, because read_draft() splits at line feeds and takes a line
    // without one as cut short.
    for (const auto& p : pieces) lines += dump_json(p, -1) + "\n";
    if (lines.empty()) return {};
    return append_file(*file, lines);
}

// A draft that is not there is no error: removal reports one just when an existing file cannot be
// removed.
void LocalChatStore::drop_answer_draft(const std::string& conversation_id, const std::string& message_id) {
    auto file = draft_file(base_, conversation_id, message_id);
    if (!file) return;
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) logger()->warn("Brouillon de réponse non supprimé: {}: {}", file->string(), ec.message());
}

// Meant for a moment when the delayed save cannot be awaited. Without it a change would still be
// in its conversation file and be found at the next load.
void LocalChatStore::flush_index() { folder_->flush(); }

std::optional<fs::path> LocalChatStore::file_of(const std::string& conversation_id) const {
    return conversation_file(base_, conversation_id);
}

void report_unreadable_conversations(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".json" || p.stem() == INDEX_STEM) continue;
        // Only what opening tells: the content is checked when the conversation is read.
        if (auto why = unreadable_reason(p)) {
            logger()->warn("Conversation illisible: {}: {}", p.string(), *why);
            report_unreadable_record(p.string(), "cette conversation");
        }
    }
}

std::optional<LocalChatStore::Document> LocalChatStore::read_document(const std::string& conversation_id,
                                                                      std::string* unreadable) const {
    auto read = read_conversation_file(base_, conversation_id, unreadable);
    if (!read) return std::nullopt;
    Document doc;
    doc.conversation = std::move(read->first);
    doc.messages = std::move(read->second);
    return doc;
}

// The caller holds the conversation's lock and an open ticket. The file is replaced in one step,
// so a reader sees the former version or the new one, not a mixture.
Status LocalChatStore::write_document(const Document& doc) {
    auto file = file_of(doc.conversation.id);
    if (!file) return fail(ErrorKind::invalid_input, conversation_not_found(doc.conversation.id));
    if (auto made = create_private_folders(base_); !made) return made;
    const Json content{{"conversation", doc.conversation.to_json()}, {"messages", doc.messages}};
    return write_file_atomic(*file, dump_json(content, 2) + "\n");
}

// The file is written first, then the index is saved before returning. An index that cannot be
// saved does not undo the creation, because the next load finds the unlisted file.
Result<ChatConversation> LocalChatStore::create_conversation(const std::string& title,
                                                             const std::optional<Json>& agent_context) {
    Document doc;
    doc.conversation.id = new_uuid4();
    doc.conversation.title = title;
    // A context that is absent or no object becomes {}, so later merges have an object to work on.
    doc.conversation.agent_context = agent_context && agent_context->is_object() ? *agent_context : Json::object();
    doc.conversation.created_at = doc.conversation.updated_at = now_iso_utc();
    std::lock_guard lock(folder_->conversation_lock(doc.conversation.id));
    const auto ticket = folder_->begin_write();
    if (auto written = write_document(doc); !written) {
        folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
        logger()->error("Conversation non enregistrée: {}", reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer la conversation", reason_of(written.error()));
    }
    folder_->end_write(ticket, doc.conversation, Folder::Save::before_return);
    return doc.conversation;
}

std::vector<ChatConversation> LocalChatStore::list_conversations(std::size_t limit, std::size_t offset,
                                                                 bool include_archived) {
    std::vector<ChatConversation> list;
    // Answers from the index, so no conversation file is opened unless the index has to be loaded
    // again.
    for (const auto& entry : folder_->entries()) {
        auto c = ChatConversation::from_json(entry);
        // Archived entries are dropped before paging, so limit and offset count what the caller
        // gets to see.
        if (!c || (c->archived && !include_archived)) continue;
        list.push_back(std::move(*c));
    }
    newest_first(list);
    return page(std::move(list), limit, offset);
}

// Reads take no lock: every file is replaced whole, never written in place.
std::optional<ChatConversation> LocalChatStore::get_conversation(const std::string& conversation_id) {
    // Reads the conversation's own file and not the index entry; a file that cannot be read gives
    // nothing, like a missing one.
    auto doc = read_document(conversation_id);
    if (!doc) return std::nullopt;
    return doc->conversation;
}

Status LocalChatStore::change_conversation(const std::string& conversation_id,
                                           const std::function<void(ChatConversation&)>& change,
                                           const char* operation) {
    // The read, the change and the write form one step under this lock; without it, two changes at
    // once would each write back a copy lacking the other. `change` runs with the lock held, so it
    // must not call a writing operation of the store, which could block on the same mutex.
    std::lock_guard lock(folder_->conversation_lock(conversation_id));
    std::string unreadable;
    auto doc = read_document(conversation_id, &unreadable);
    if (!doc) return conversation_unavailable(base_, conversation_id, unreadable);
    change(doc->conversation);
    doc->conversation.updated_at = now_iso_utc();
    const auto ticket = folder_->begin_write();
    if (auto written = write_document(*doc); !written) {
        // The file was not replaced, so the ticket is closed without an entry and the index keeps
        // its former state.
        folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
        logger()->error("{} {}: {}", operation, conversation_id, reason_of(written.error()));
        return fail(ErrorKind::io, "Conversation non modifiée : " + written.error().message,
                    reason_of(written.error()));
    }
    folder_->end_write(ticket, doc->conversation, Folder::Save::soon);
    return {};
}

Status LocalChatStore::rename_conversation(const std::string& conversation_id, const std::string& title) {
    return change_conversation(
        conversation_id, [&](ChatConversation& c) { c.title = title; }, "rename_conversation");
}

bool LocalChatStore::rename_conversation_if(const std::string& conversation_id, const std::string& expected,
                                            const std::string& title) {
    // The title is compared under the same lock that covers the write, so a rename by the user
    // between the two cannot be overwritten. False covers a different title, a missing
    // conversation and a failed write alike.
    std::lock_guard lock(folder_->conversation_lock(conversation_id));
    auto doc = read_document(conversation_id);
    if (!doc || doc->conversation.title != expected) return false;
    doc->conversation.title = title;
    doc->conversation.updated_at = now_iso_utc();
    const auto ticket = folder_->begin_write();
    if (auto written = write_document(*doc); !written) {
        folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
        logger()->error("rename_conversation {}: {}", conversation_id, reason_of(written.error()));
        return false;
    }
    folder_->end_write(ticket, doc->conversation, Folder::Save::soon);
    return true;
}

Status LocalChatStore::archive_conversation(const std::string& conversation_id) {
    return change_conversation(
        conversation_id, [](ChatConversation& c) { c.archived = true; }, "archive_conversation");
}

Status LocalChatStore::set_project(const std::string& conversation_id, const std::optional<std::string>& project_id) {
    return change_conversation(
        conversation_id, [&](ChatConversation& c) { c.project_id = project_id; }, "set_project");
}

Status LocalChatStore::delete_conversation(const std::string& conversation_id) {
    auto file = file_of(conversation_id);
    if (!file) return conversation_unavailable(base_, conversation_id, {});
    std::lock_guard lock(folder_->conversation_lock(conversation_id));
    struct stat st {};
    // Noted before the removal, because a conversation may survive as an index entry without a
    // file. Removing either one counts as success; "not found" is returned when neither existed.
    const bool existed = ::lstat(file->c_str(), &st) == 0;
    if (existed && ::unlink(file->c_str()) != 0) {
        const int err = errno;
        logger()->error("Suppression de la conversation {} impossible: {}", conversation_id, std::strerror(err));
        return fail(ErrorKind::io, "Conversation non supprimée : " + system_error_text(err), std::strerror(err));
    }
    // The file goes before the entry. In the other order, a stop in between would leave an
    // unlisted file, and the next load would bring the conversation back.
    const bool removed = folder_->remove(conversation_id);
    if (!existed && !removed) return conversation_unavailable(base_, conversation_id, {});
    return {};
}

std::vector<ChatMessage> LocalChatStore::get_messages(const std::string& conversation_id) {
    std::vector<ChatMessage> out;
    auto doc = read_document(conversation_id);
    if (!doc) return out;
    // Elements that are no objects are skipped; a missing conversation gives an empty list, the
    // same as one without messages.
    for (const auto& m : doc->messages)
        if (m.is_object()) out.push_back(ChatMessage::from_json(m));
    return out;
}

Result<ChatMessage> LocalChatStore::add_message(const std::string& conversation_id, ChatMessage message) {
    std::lock_guard lock(folder_->conversation_lock(conversation_id));
    auto doc = read_document(conversation_id);
    if (!doc) return fail(ErrorKind::not_found, conversation_not_found(conversation_id));
    // An id or a time the caller has set is kept, so an answer can be stored under the id its
    // draft used.
    if (!message.id) message.id = new_uuid4();
    if (!message.created_at) message.created_at = now_iso_utc();
    doc->messages.push_back(message.to_json());
    doc->conversation.updated_at = now_iso_utc();
    const auto ticket = folder_->begin_write();
    if (auto written = write_document(*doc); !written) {
        folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
        logger()->error("Message non enregistré ({}): {}", conversation_id, reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer le message", reason_of(written.error()));
    }
    folder_->end_write(ticket, doc->conversation, Folder::Save::soon);
    return message;
}

Status LocalChatStore::update_agent_context(const std::string& conversation_id, const Json& patch) {
    if (!patch.is_object()) return fail(ErrorKind::invalid_input, "Contexte invalide", "patch non objet");
    std::lock_guard lock(folder_->conversation_lock(conversation_id));
    auto doc = read_document(conversation_id);
    if (!doc) return fail(ErrorKind::not_found, conversation_not_found(conversation_id));
    Json& context = doc->conversation.agent_context;
    if (!context.is_object()) context = Json::object();
    // Merges one level deep: {"a":1,"b":2} with {"b":null,"c":3} gives {"a":1,"b":null,"c":3}. A
    // nested object is replaced whole, and null is stored as a value instead of removing the key.
    for (auto it = patch.begin(); it != patch.end(); ++it) context[it.key()] = it.value();
    doc->conversation.updated_at = now_iso_utc();
    const auto ticket = folder_->begin_write();
    if (auto written = write_document(*doc); !written) {
        folder_->end_write(ticket, std::nullopt, Folder::Save::soon);
        logger()->error("Contexte non enregistré ({}): {}", conversation_id, reason_of(written.error()));
        return fail(ErrorKind::io, "Impossible d'enregistrer le contexte de la conversation",
                    reason_of(written.error()));
    }
    folder_->end_write(ticket, doc->conversation, Folder::Save::soon);
    return {};
}

// ---- hosted store ---------------------------------------------------------------------------

namespace {

constexpr const char* NO_CLIENT = "Service de conversations indisponible (compte hébergé non configuré)";

// Gives the user one fixed text, while the detail names the operation for the log.
tl::unexpected<Error> no_client(const char* operation) {
    return fail(ErrorKind::unavailable, NO_CLIENT,
                std::string("SupabaseChatStore.") + operation + " : client Supabase indisponible");
}

// Treats an error, a result that is no array, an empty one and a first element that is no object
// alike: there is no row to use.
std::optional<Json> first_row(const Result<Json>& rows) {
    if (!rows || !rows->is_array() || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
    return (*rows)[0];
}

}  // namespace

SupabaseChatStore::SupabaseChatStore(HostedChatAccount account) : account_(std::move(account)) {
    // Each access the caller left unset is filled with that of the process's account, so a caller
    // may replace some and keep the others.
    if (!account_.ensure_session) account_.ensure_session = [] { get_account().ensure_session(); };
    if (!account_.client) account_.client = [] { return get_supabase(); };
    if (!account_.user_id)
        account_.user_id = []() -> std::optional<std::string> {
            auto user = get_current_user();
            if (!user) return std::nullopt;
            return user->id;
        };
    if (!account_.access_token) account_.access_token = [] { return get_account().access_token(); };
}

// Reads client, user and token afresh, so an operation follows a sign-in or sign-out made since
// the last one. ensure_session() comes first, so that what is read after it reflects its effect.
SupabaseChatStore::Session SupabaseChatStore::session() {
    try {
        account_.ensure_session();
    } catch (const std::exception& e) {
        // Not fatal: the reads below decide whether there is a usable session.
        logger()->debug("ensure_session: {}", e.what());
    }
    Session s;
    try {
        s.client = account_.client();
        s.user_id = account_.user_id();
        if (s.client) s.token = account_.access_token();
    } catch (const std::exception& e) {
        logger()->warn("Compte hébergé illisible: {}", e.what());
        // A session read halfway is not used: without a client each operation answers as
        // unavailable or empty.
        s.client.reset();
    }
    return s;
}

Result<ChatConversation> SupabaseChatStore::create_conversation(const std::string& title,
                                                                const std::optional<Json>& agent_context) {
    Session s = session();
    if (!s.client) return no_client("create_conversation");
    const Json row{{"user_id", s.user_id ? Json(*s.user_id) : Json(nullptr)},
                   {"title", title},
                   {"agent_context", agent_context && agent_context->is_object() ? *agent_context : Json::object()},
                   {"archived", false}};
    auto inserted = s.client->from(CONVERSATIONS_TABLE).auth(s.token).insert(row);
    if (!inserted) {
        logger()->error("SupabaseChatStore.create_conversation: {}", reason_of(inserted.error()));
        return tl::unexpected(inserted.error());
    }
    // A successful answer without a row is treated as a failure, because the record returned, its
    // id included, comes from the row.
    auto first = first_row(inserted);
    std::optional<ChatConversation> record = first ? ChatConversation::from_json(*first) : std::nullopt;
    if (!record)
        return fail(ErrorKind::io,
                    "SupabaseChatStore.create_conversation : insert chat_conversations sans ligne retournee "
                    "(RLS/policy ou table absente ?) — conversation non persistee");
    return *record;
}

std::vector<ChatConversation> SupabaseChatStore::list_conversations(std::size_t limit, std::size_t offset,
                                                                    bool include_archived) {
    Session s = session();
    // Without a user there is no value for the filter below, so the answer is empty and no request
    // is made.
    if (!s.client || !s.user_id || limit == 0) return {};
    auto query = s.client->from(CONVERSATIONS_TABLE).auth(s.token).select("*").eq("user_id", *s.user_id);
    if (!include_archived) query.eq("archived", "false");
    // Sorting, skipping and limiting are left to the server; the archived filter set before them
    // keeps pages the same size as those of the local store.
    query.order("updated_at", false).offset(static_cast<long long>(offset)).limit(static_cast<long long>(limit));
    auto rows = query.execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.list_conversations: {}", reason_of(rows.error()));
        return {};
    }
    std::vector<ChatConversation> out;
    if (rows->is_array())
        for (const auto& row : *rows)
            if (auto c = ChatConversation::from_json(row)) out.push_back(std::move(*c));
    return out;
}

std::optional<ChatConversation> SupabaseChatStore::get_conversation(const std::string& conversation_id) {
    Session s = session();
    if (!s.client || !s.user_id) return std::nullopt;
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .select("*")
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .limit(1)
                    .execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.get_conversation: {}", reason_of(rows.error()));
        // The caller cannot tell a failed request from an unknown conversation; the log can.
        return std::nullopt;
    }
    auto first = first_row(rows);
    if (!first) return std::nullopt;
    return ChatConversation::from_json(*first);
}

// Common path of rename, archive and set_project. The filter on both id and user means that a
// conversation of another user matches no row.
Status SupabaseChatStore::update_conversation(const std::string& conversation_id, Json values, const char* operation) {
    Session s = session();
    if (!s.client || !s.user_id) return no_client(operation);
    values["updated_at"] = now_iso_utc();
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .update(values);
    if (!rows) {
        logger()->warn("SupabaseChatStore.{}: {}", operation, reason_of(rows.error()));
        return tl::unexpected(rows.error());
    }
    // An update that matches nothing is still a successful request, so the returned rows are what
    // tells that the conversation was missing.
    if (!rows->is_array() || rows->empty())
        return fail(ErrorKind::not_found, "Conversation introuvable", conversation_id);
    return {};
}

Status SupabaseChatStore::rename_conversation(const std::string& conversation_id, const std::string& title) {
    return update_conversation(conversation_id, Json{{"title", title}}, "rename_conversation");
}

bool SupabaseChatStore::rename_conversation_if(const std::string& conversation_id, const std::string& expected,
                                               const std::string& title) {
    Session s = session();
    if (!s.client || !s.user_id) return false;
    // The expected title is part of the filter, so the comparison and the change happen in one
    // request on the server. This does the work of the lock in the local store; no row back means
    // the title had changed or the conversation is not there.
    auto rows = s.client->from(CONVERSATIONS_TABLE)
                    .auth(s.token)
                    .eq("id", conversation_id)
                    .eq("user_id", *s.user_id)
                    .eq("title", expected)
                    .update(Json{{"title", title}, {"updated_at", now_iso_utc()}});
    if (!rows) {
        logger()->warn("SupabaseChatStore.rename_conversation: {}", reason_of(rows.error()));
        return false;
    }
    return rows->is_array() && !rows->empty();
}

Status SupabaseChatStore::archive_conversation(const std::string& conversation_id) {
    return update_conversation(conversation_id, Json{{"archived", true}}, "archive_conversation");
}

Status SupabaseChatStore::set_project(const std::string& conversation_id,
                                      const std::optional<std::string>& project_id) {
    // No project is sent as an explicit null, which clears the column; leaving the key out would
    // keep the former project.
    return update_conversation(conversation_id, Json{{"project_id", project_id ? Json(*project_id) : Json(nullptr)}},
                               "set_project");
}

Status SupabaseChatStore::delete_conversation(const std::string& conversation_id) {
    Session s = session();
    if (!s.client || !s.user_id) return no_client("delete_conversation");
    auto rows =
        s.client->from(CONVERSATIONS_TABLE).auth(s.token).eq("id", conversation_id).eq("user_id", *s.user_id).remove();
    if (!rows) {
        logger()->warn("SupabaseChatStore.delete_conversation: {}", reason_of(rows.error()));
        return tl::unexpected(rows.error());
    }
    // As with an update, the rows returned tell whether anything was deleted.
    if (!rows->is_array() || rows->empty())
        return fail(ErrorKind::not_found, "Conversation introuvable", conversation_id);
    return {};
}

std::vector<ChatMessage> SupabaseChatStore::get_messages(const std::string& conversation_id) {
    Session s = session();
    if (!s.client) return {};
    // Oldest first, the order in which a conversation is read and in which the local file keeps
    // its messages.
    auto rows = s.client->from(MESSAGES_TABLE)
                    .auth(s.token)
                    .select("*")
                    .eq("conversation_id", conversation_id)
                    .order("created_at", true)
                    .execute();
    if (!rows) {
        logger()->warn("SupabaseChatStore.get_messages: {}", reason_of(rows.error()));
        return {};
    }
    std::vector<ChatMessage> out;
    if (rows->is_array())
        for (const auto& row : *rows)
            if (row.is_object()) out.push_back(ChatMessage::from_json(row));
    return out;
}

Result<ChatMessage> SupabaseChatStore::add_message(const std::string& conversation_id, ChatMessage message) {
    Session s = session();
    if (!s.client) return no_client("add_message");
    // The message's own id and time are not sent; the message returned below takes them from the
    // stored row.
    const Json row{{"conversation_id", conversation_id},
                   {"role", to_string(message.role)},
                   {"content", message.content},
                   {"metadata", message.metadata.is_object() ? message.metadata : Json::object()}};
    auto inserted = s.client->from(MESSAGES_TABLE).auth(s.token).insert(row);
    if (!inserted) {
        logger()->error("SupabaseChatStore.add_message: {}", reason_of(inserted.error()));
        return tl::unexpected(inserted.error());
    }
    auto first = first_row(inserted);
    if (!first)
        return fail(ErrorKind::io,
                    "SupabaseChatStore.add_message : insert chat_messages sans ligne retournee (RLS/policy ou "
                    "table absente ?) — message non persiste");
    auto touched = s.client->from(CONVERSATIONS_TABLE)
                       .auth(s.token)
                       .eq("id", conversation_id)
                       .update(Json{{"updated_at", now_iso_utc()}});
    // The message is already stored at this point, so failing here would invite the caller to send
    // it a second time. The cost is a conversation that may not move up in the list.
    if (!touched)
        logger()->warn("SupabaseChatStore.add_message: updated_at non mis à jour: {}", reason_of(touched.error()));
    return ChatMessage::from_json(*first);
}

Status SupabaseChatStore::update_agent_context(const std::string& conversation_id, const Json& patch) {
    Session s = session();
    if (!s.client)
        return fail(ErrorKind::unavailable, NO_CLIENT,
                    "SupabaseChatStore.update_agent_context : client Supabase indisponible");
    if (!patch.is_object()) return fail(ErrorKind::invalid_input, "Contexte invalide", "patch non objet");
    if (!s.user_id)
        return fail(ErrorKind::unavailable, "Non authentifié",
                    "SupabaseChatStore.update_agent_context : aucun utilisateur");
    // Builds the filtered query afresh for the read and again for the write, so both address the
    // same row.
    auto query = [&] {
        return s.client->from(CONVERSATIONS_TABLE).auth(s.token).eq("id", conversation_id).eq("user_id", *s.user_id);
    };
    auto rows = query().select("agent_context").limit(1).execute();
    if (!rows) return tl::unexpected(rows.error());
    Json context = Json::object();
    // A missing row or a context that is no object starts the merge from {}. If the row does not
    // exist, the update below matches nothing and reports it.
    if (auto first = first_row(rows))
        if (auto it = first->find("agent_context"); it != first->end() && it->is_object()) context = *it;
    // Same one-level merge as in the local store: keys of the patch replace those of the context.
    for (auto it = patch.begin(); it != patch.end(); ++it) context[it.key()] = it.value();
    auto updated = query().update(Json{{"agent_context", context}, {"updated_at", now_iso_utc()}});
    if (!updated) return tl::unexpected(updated.error());
    if (!updated->is_array() || updated->empty())
        return fail(ErrorKind::not_found, conversation_not_found(conversation_id),
                    "SupabaseChatStore.update_agent_context : aucune ligne modifiee");
    return {};
}

// ---- choice and flag ------------------------------------------------------------------------

std::unique_ptr<ChatStore> get_chat_store() {
    // Gives a new object at each call. Local stores still work together, since those on one folder
    // share its Folder.
    if (is_supabase_configured()) return std::make_unique<SupabaseChatStore>();
    return std::make_unique<LocalChatStore>();
}

std::vector<ChatConversation> find_conversations(ChatStore& store, std::string_view query, std::size_t limit,
                                                 std::size_t offset) {
    // Query and titles are folded the same way, so accents make no difference. A blank query is
    // the plain list, paged by the store itself.
    const std::string folded = fold_accents(trim(query));
    if (folded.empty()) return store.list_conversations(limit, offset);
    std::vector<ChatConversation> out;
    std::size_t skipped = 0;
    // The offset applies to matches and not to conversations, so a stretch of the list is fetched
    // from its start and filtered here. Conversations beyond MAX_SEARCHED_CONVERSATIONS are not
    // searched.
    for (auto& c : store.list_conversations(MAX_SEARCHED_CONVERSATIONS, 0)) {
        if (out.size() >= limit) break;
        if (fold_accents(c.title).find(folded) == std::string::npos) continue;
        // With offset 1, limit 1 and matches A, B and C, A is skipped because 0 < 1, B is added,
        // and the loop stops before C.
        if (skipped++ < offset) continue;
        out.push_back(std::move(c));
    }
    return out;
}

bool is_chat_enabled(const Json& settings) {
    try {
        // An absent setting and a malformed one differ: {} and {"chat":{}} leave the chat on,
        // while {"chat":true} turns it off because the block is no object. A value that is present
        // follows truth(), so null or 0 turns it off.
        if (!settings.is_object()) return false;
        auto block = settings.find("chat");
        if (block == settings.end()) return true;
        if (!block->is_object()) return false;
        auto enabled = block->find("enabled");
        if (enabled == block->end()) return true;
        return truth(*enabled);
    } catch (const std::exception& e) {
        logger()->warn("Réglage chat.enabled illisible, chat désactivé: {}", e.what());
        return false;
    }
}

bool is_chat_enabled() {
    try {
        // Settings that cannot be loaded turn the chat off instead of passing the exception on.
        return is_chat_enabled(load_yaml_with_defaults("settings.yaml"));
    } catch (const std::exception& e) {
        logger()->warn("Réglages illisibles, chat désactivé: {}", e.what());
        return false;
    }
}

}  // namespace orbelo::workspace::chat
