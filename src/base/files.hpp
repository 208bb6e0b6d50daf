#pragma once
// File helpers: whole-file reads and atomic writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

namespace fs = std::filesystem;

// Every file the program writes holds the user's data (chats, history, memory) or a secret:
// both are the user's alone, 0600 from creation on whatever the umask.
enum class FileMode {
    normal,
    secret,
};

// Folders the program makes: 0700 whatever the umask.
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;

// The folder and its missing parents, each made 0700 (folders that already exist keep their
// mode). An error when it cannot be made, or when something else is in its place.
Status create_private_folders(const fs::path& folder);

// A new file at `path`, open for writing, 0600 whatever the umask; never through a link, never
// over what is there: for files written in place piece by piece (an upload as it arrives, a
// recording). The descriptor (close-on-exec), or -1 with errno set.
int create_private_file(const fs::path& path);

// What a failed system call means, in French, for a message shown to the user: "le disque est
// plein", "le dossier est en lecture seule", "accès refusé", ...
std::string system_error_text(int err);

// How a store's file reads.
struct StoreFileRead {
    enum class State { missing, read, unreadable } state = State::missing;
    std::string text;   // read: the whole file
    std::string error;  // unreadable: why, in French (no right to read it, a folder in its
                        // place, a link that leads nowhere or loops, an I/O error)
};
// A file that does not exist, not even as a link, is missing; one that exists in any form and
// cannot be read whole is unreadable (never taken for missing, so a store never writes over it).
StoreFileRead read_store_file(const fs::path& path);
// Without reading it: why the file that exists at `path` cannot be read, or nothing when it
// is missing or opens as a plain file. What a store checks before it replaces its file.
std::optional<std::string> unreadable_reason(const fs::path& path);

// The file a write of `path` replaces: `path` itself, or, when it is a symbolic link (a
// dotfiles folder), the file it leads to, link after link; writes go there, atomically in that
// file's folder, and the links stay. An error for a link that loops, and for a FIFO, a socket
// or a device in the file's place (kept: a write never does away with it).
Result<fs::path> write_target(const fs::path& path);

// The whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const fs::path& path);

// Hands each line of `file` to `take`, from the last one to the first, without its line
// break, until `take` returns false or the file starts; the file is read from its end,
// `chunk` bytes at a time, so only what is handed out is read. False when the file cannot be
// opened or read.
inline constexpr std::size_t LINES_FROM_END_CHUNK = 64 * 1024;
bool read_lines_from_end(const fs::path& file, const std::function<bool(std::string_view)>& take,
                         std::size_t chunk = LINES_FROM_END_CHUNK);

// Writes "<name>.<pid>.<thread id>.tmp" beside the target, flushes it to disk, renames it
// over the target. The temporary file is removed on any failure. The folder must exist. A
// target that is a symbolic link is written through (write_target).
Status write_file_atomic(const fs::path& path, std::string_view content, FileMode mode = FileMode::normal);

// Replaces the file whole through a temporary file beside it, like write_file_atomic, without
// waiting for the disk: for the files that only describe the running process (its PID, port,
// token, children), which mean nothing after the machine stops.
Status write_run_file(const fs::path& path, std::string_view content, FileMode mode = FileMode::normal);

// write_file_atomic for content produced piece by piece: appended to a buffer that goes to
// the temporary file each time it fills, so a large file is never held whole in memory.
// commit() flushes, syncs and renames; without it the temporary file is removed.
class AtomicFileWriter {
public:
    static constexpr std::size_t BUFFER_BYTES = 256 * 1024;
    explicit AtomicFileWriter(fs::path target, FileMode mode = FileMode::normal);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Append here, then call flush_if_full().
    std::string& buffer() { return buffer_; }
    void flush_if_full() {
        if (buffer_.size() >= BUFFER_BYTES) flush();
    }
    void write(std::string_view text) {
        buffer_ += text;
        flush_if_full();
    }
    // Writes the pieces in order with as few system calls as it takes (writev), without
    // copying them: for content already held in memory in parts.
    void write_gathered(std::span<const std::string_view> pieces);
    // Moves the written temporary file over the target; rename() when not given.
    using Replace = std::function<std::error_code(const fs::path& temp, const fs::path& target)>;
    // The first failure of any step, or success once the file is in place.
    Status commit(const Replace& replace = {});
    // The system error number of the step that failed (0 before any failure), and the file
    // written: the link's target when the path was a link.
    int error_number() const { return error_; }
    const fs::path& target() const { return target_; }

private:
    void flush();

    fs::path target_;
    fs::path temp_;
    int fd_ = -1;
    int error_ = 0;
    const char* failed_step_ = nullptr;
    bool committed_ = false;
    std::string buffer_;
};

// Holds back the calling thread's writes of some files: while it lives, write_file_atomic of
// one of them (and the stores that write on their own, through stage_file_write) keeps the
// content here instead of replacing the file, and read_file on this thread reads that content.
// commit() writes every held file beside its target and moves them in only once all are
// written; a failure on the way leaves every file as it was. Destroyed without a commit, it
// writes nothing. One per thread at a time; other threads write as usual, so the caller holds
// the locks of the stores whose files it holds.
class FileTransaction {
public:
    explicit FileTransaction(std::vector<fs::path> files);
    ~FileTransaction();
    FileTransaction(const FileTransaction&) = delete;
    FileTransaction& operator=(const FileTransaction&) = delete;

    Status commit();
    bool holds(const fs::path& file) const;

    // For write_file_atomic, read_file and stage_file_write: the calling thread's transaction.
    static FileTransaction* current();
    bool stage(const fs::path& file, std::string_view content, FileMode mode);
    const std::string* staged(const fs::path& file) const;

private:
    struct Held {
        fs::path target;
        std::optional<std::string> content;  // nothing: not written during the transaction
        FileMode mode = FileMode::normal;
    };
    Held* find(const fs::path& file);
    const Held* find(const fs::path& file) const;

    std::vector<Held> files_;
    FileTransaction* outer_ = nullptr;
};

// True when a transaction of the calling thread holds `path`: the content is kept for its
// commit and nothing is written now. For stores that write their file on their own.
bool stage_file_write(const fs::path& path, std::string_view content, FileMode mode = FileMode::normal);

// The temporary name used by write_file_atomic for this thread.
fs::path atomic_temp_path(const fs::path& target);

// Removes the temporary files that write_file_atomic left beside `target` when its writer was
// killed mid-save ("<name>.<pid>.<tid>.tmp" whose process is gone). Returns how many went.
// Called by each store when it loads; files of a live process are left alone.
std::size_t remove_stale_temp_files(const fs::path& target);

// The same for stores of one file per record: every such temporary file of any name in
// `folder` and, `depth` levels down, in its subfolders (links are not followed).
std::size_t remove_stale_temp_files_in(const fs::path& folder, int depth = 0);

// remove_stale_temp_files_in once per process for each folder: for the stores that are built
// for each use and whose first use in a run is their load.
void remove_stale_temp_files_once(const fs::path& folder, int depth = 0);
// Tests: the next remove_stale_temp_files_once of every folder sweeps again, as after a restart.
void forget_temp_file_sweeps();

// The folder `root`/`relative` of a store, created when missing, that lies inside `root`: each
// part of `relative` is a plain name and, once made, a real folder, never a symbolic link (a
// link there would send the store's writes to another place). `root` itself may be a link.
// Refused: "Écriture refusée : <path> est un lien symbolique" (or "n'est pas un dossier").
Result<fs::path> make_store_folder(const fs::path& root, const fs::path& relative);

// A byte copy of the plain file `from` at `to`, created 0600 whatever the mode of `from` (a
// copy of a user's file is theirs alone); an existing `to` is replaced only when `replace`.
// Written aside first: a copy cut short leaves nothing at `to`.
Status copy_file_private(const fs::path& from, const fs::path& to, bool replace = false);

// Whether `path` lies inside `folder`, both resolved as the system will find them first:
// symbolic links followed and "." and ".." applied, the parts that do not exist yet taken as
// written. `folder` itself counts as inside unless `itself` is outside. A path or folder that
// cannot be resolved, or is empty, is outside. What a path built from outside input is checked
// with before it is used.
enum class FolderItself { inside, outside };
bool path_inside(const fs::path& path, const fs::path& folder, FolderItself itself = FolderItself::inside);

// A free name beside `file` for setting it aside: "<name>.<tag>-<UTC yyyymmddThhmmss>", with
// "-<n>" added while that name exists.
fs::path set_aside_path(const fs::path& file, const std::string& tag);

// Adds `content` at the end of the file, creating it when missing, without
// waiting for the disk: for journals that only have to outlive the program, read back line by
// line (a last line cut short by a crash is the reader's to skip). Refuses a symbolic link.
Status append_file(const fs::path& path, std::string_view content, FileMode mode = FileMode::normal);

}  // namespace orbelo
