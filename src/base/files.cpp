/*
 * Reads, replaces, appends and sweeps files. A replacement goes to a temporary file beside the
 * target, which is then renamed over it, so a reader sees the old content or the new, never a
 * part. Links are followed first, so the link itself survives. Inside a transaction, atomic writes
 * to its listed files stay in memory, reads on the same thread see them, and commit moves them in
 * together. Temporary names carry the process and thread ids, which lets the sweeps remove those
 * whose process is gone.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace orbelo {

namespace {
constexpr mode_t PRIVATE_FILE_MODE = 0600;
}  // namespace

// Fails with EEXIST when the name is taken, a link included, and never opens what is there. On
// success the caller owns the descriptor; on failure errno is that of the open, which open_temp
// relies on.
int create_private_file(const fs::path& path) {
    // The mode is given at creation so that nothing is ever readable by others, even briefly,
    // and set on the open file too: a umask that takes bits off the owner's would otherwise
    // leave it unreadable to the program itself.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
    if (fd >= 0) ::fchmod(fd, PRIVATE_FILE_MODE);
    return fd;
}

// The texts are sentence fragments without capital or full stop, because callers place them after
// a colon in their own message.
std::string system_error_text(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT: return "le disque est plein";
        case EROFS: return "le dossier est en lecture seule";
        case EACCES:
        case EPERM: return "accès refusé";
        case EISDIR: return "un dossier occupe sa place";
        case ENOTDIR: return "un fichier occupe la place d'un dossier";
        case ELOOP: return "lien symbolique en boucle";
        case ENOENT: return "fichier ou dossier introuvable";
        case EIO: return "erreur de lecture ou d'écriture du disque";
        case ENAMETOOLONG: return "nom trop long";
        case EFBIG: return "le fichier dépasse la taille permise";
        default: return std::string("erreur système (") + std::strerror(err) + ")";
    }
}

namespace {

std::string errno_text(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// The error number is a parameter and not read from errno here, since callers often close or
// unlink before they build the error.
Error write_error(const fs::path& path, const char* step, int err) {
    return Error(ErrorKind::io, "Impossible d'écrire le fichier " + path.string() + " : " + system_error_text(err),
                 errno_text(step, err));
}

Error not_plain_error(const fs::path& path) {
    return Error(ErrorKind::io,
                 "Impossible d'écrire le fichier " + path.string() +
                     " : ce n'est pas un fichier ordinaire ; il est gardé tel quel",
                 "not a regular file");
}

// Opens the temporary file; a stale one under this thread's own name can only be left over
// from an earlier failure (or a previous process with the same id), so it is replaced.
int open_temp(const fs::path& temp) {
    int fd = create_private_file(temp);
    // The second creation is exclusive too: if the name is taken again after the unlink, the call
    // fails with EEXIST and does not share the file.
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = create_private_file(temp);
    return fd;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno is that of the failed write, and part of the content may already be out. Empty content
// succeeds without a system call.
bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the pieces in order without joining them in memory first. The const_cast is there because
// iovec has no const form; writev only reads from the buffers.
bool write_all(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (const auto& piece : pieces)
        if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        // The system refuses more than IOV_MAX entries in one call, so a longer list goes out in
        // batches.
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = ::writev(fd, iov.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Past what went out; a piece written in part goes on from where it stopped.
        auto left = static_cast<std::size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        // With pieces of 5 and 10 bytes and 7 written, the first piece is passed, left becomes 2,
        // and the second goes on from its byte 2 with 8 bytes to send.
        if (left > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// Makes a rename in the folder last through a power cut, which syncing the file alone does not
// promise. The parent of a bare file name is empty, hence the ".".
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: some file systems refuse fsync on a folder
    ::close(fd);
}

}  // namespace

namespace {

// The innermost transaction of this thread. Being thread-local, it needs no lock, and other
// threads neither see nor join it.
thread_local FileTransaction* current_transaction = nullptr;

// The form under which paths are compared as keys: "/d/x/../a" and "/d/a" become equal. Links are
// not resolved, so two names that reach one file through a link stay different keys.
fs::path comparable(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

std::optional<std::string> read_file_now(const fs::path& path);

// Opens `path` for reading only when it is a plain file, never waiting and never opening
// anything else: a FIFO in its place would block the open until a writer comes, and opening a
// device may act on it. The descriptor, or minus the reason (EISDIR for a folder, NOT_PLAIN
// for anything else that is no plain file).
constexpr int NOT_PLAIN = EINVAL;
// The kind is checked twice: by name, so that a FIFO or a device is not opened, then on the
// descriptor, because the name may lead elsewhere by then. Both checks follow links, so a link to
// a plain file opens. The caller closes the descriptor.
int open_plain_file(const fs::path& path) {
    auto kind = [](const struct stat& st) {
        return S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : NOT_PLAIN;
    };
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return -errno;
    if (const int err = kind(before)) return -err;
    // O_NONBLOCK: what took the file's place since the check does not make the open wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : kind(st);
    if (err == 0) {
        // Reads of a plain file never wait; the flag goes for whoever reads it after.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -err;
}

// The whole file read from `fd` into `out`; 0, or the error of the read that failed.
int read_all(int fd, std::string& out) {
    // Read straight into the string: no large buffer on the stack of small-stack threads.
    constexpr std::size_t CHUNK = 65536;
    // Counts the bytes really read, while the string is kept one chunk longer. A file of 100000
    // bytes gives reads of 65536, 34464 and 0, and the last resize cuts the string to 100000. A
    // short read is harmless, as the next starts at `used`.
    std::size_t used = 0;
    for (;;) {
        out.resize(used + CHUNK);
        const ssize_t n = ::read(fd, out.data() + used, CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // No partial text is left for a caller to take as the whole file.
            out.clear();
            return err;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return 0;
}

}  // namespace

// A file that the transaction lists but that has nothing staged yet is read from the disk, like a
// file it does not list.
std::optional<std::string> read_file(const fs::path& path) {
    if (FileTransaction* tx = FileTransaction::current())
        if (const std::string* held = tx->staged(path)) return *held;
    return read_file_now(path);
}

namespace {

// Reads the disk whatever the transaction holds; commit needs this to keep the earlier content. A
// missing file and a failed read both give nothing here, and read_store_file is the one that tells
// them apart.
std::optional<std::string> read_file_now(const fs::path& path) {
    const int fd = open_plain_file(path);
    if (fd < 0) return std::nullopt;
    std::string content;
    const int err = read_all(fd, content);
    ::close(fd);
    if (err != 0) return std::nullopt;
    return content;
}

}  // namespace

// Has three outcomes: read with its text, unreadable with a reason in French, or `out` as it was
// built when the name does not exist. That keeps a file that cannot be read from passing for one
// that is missing.
StoreFileRead read_store_file(const fs::path& path) {
    StoreFileRead out;
    auto unreadable = [&](int err) {
        out.state = StoreFileRead::State::unreadable;
        switch (err) {
            case EACCES:
            case EPERM: out.error = "pas le droit de le lire"; break;
            case ENOENT: out.error = "le lien symbolique mène à un fichier absent"; break;
            case EISDIR: out.error = "un dossier occupe sa place"; break;
            default: out.error = system_error_text(err);
        }
        return out;
    };
    if (FileTransaction* tx = FileTransaction::current())
        if (const std::string* held = tx->staged(path)) {
            out.state = StoreFileRead::State::read;
            out.text = *held;
            return out;
        }
    // lstat looks at the name itself, so a link to an absent file counts as present. It then fails
    // in open_plain_file with ENOENT, which is why `unreadable` words that error as a broken link.
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        // A name that cannot exist (a file where one of its folders goes) is missing too.
        if (errno == ENOENT || errno == ENOTDIR) return out;
        return unreadable(errno);
    }
    const int fd = open_plain_file(path);
    // Handled before the general case because NOT_PLAIN shares its value with EINVAL, for which
    // system_error_text has only a generic phrase.
    if (fd == -NOT_PLAIN) {
        out.state = StoreFileRead::State::unreadable;
        out.error = "ce n'est pas un fichier ordinaire";
        return out;
    }
    if (fd < 0) return unreadable(-fd);
    const int err = read_all(fd, out.text);
    ::close(fd);
    if (err != 0) return unreadable(err);
    out.state = StoreFileRead::State::read;
    return out;
}

// A missing file is not unreadable and gives nothing. One that opens is taken as readable without
// reading a byte; only a failed opening leads to read_store_file for the words.
std::optional<std::string> unreadable_reason(const fs::path& path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    if (const int fd = open_plain_file(path); fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    // The full read says why, in the same words as at load.
    StoreFileRead read = read_store_file(path);
    if (read.state == StoreFileRead::State::unreadable) return read.error;
    return std::nullopt;
}

// Creates the missing folders from the outermost inwards. For /a/b/c with only /a there, it
// recurses up to /a, then makes b, then c. Folders that already exist keep their mode.
Status create_private_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    const fs::path parent = folder.parent_path();
    // The root is its own parent, so the second test ends the recursion there.
    if (!parent.empty() && parent != folder)
        if (auto st = create_private_folders(parent); !st) return st;
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER_MODE) == 0) {
        ::chmod(folder.c_str(), PRIVATE_FOLDER_MODE);  // whatever the umask took off
        return {};
    }
    // Kept at once, because is_directory below may change errno.
    const int err = errno;
    // Another thread or process may have made the folder since the first check. A path with a
    // trailing slash comes here too: the parent of "a/b/" is "a/b", which the recursion has just
    // created.
    if (err == EEXIST && fs::is_directory(folder, ec)) return {};
    return fail(ErrorKind::io,
                "Impossible de créer le dossier " + folder.string() + " : " +
                    (err == EEXIST ? std::string("un fichier occupe sa place") : system_error_text(err)),
                std::strerror(err));
}

// Walks the links one by one and returns the first name that is a plain file, a folder or cannot
// be looked up. A link to an absent file thus gives the place where that file will be created. Any
// other lookup error is left for the later open to report.
Result<fs::path> write_target(const fs::path& path) {
    // The bound the system itself puts on links followed in one path.
    constexpr int MAX_LINKS = 40;
    fs::path current = path;
    // Hop 0 looks at the path itself, so a chain of 40 links still resolves and a 41st ends in the
    // error below, as a loop does.
    for (int hops = 0; hops <= MAX_LINKS; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return current;
        // A FIFO, a socket or a device in the file's place is none of ours: it is kept, and
        // renaming over it would do away with it.
        if (!S_ISLNK(st.st_mode)) return tl::unexpected(not_plain_error(path));
        std::error_code ec;
        fs::path next = fs::read_symlink(current, ec);
        if (ec)
            return fail(ErrorKind::io,
                        "Impossible d'écrire le fichier " + path.string() + " : " + system_error_text(ec.value()),
                        "readlink: " + ec.message());
        // A relative link counts from the folder that holds the link, not from the working folder:
        // /data/cfg leading to ../real/cfg becomes /data/../real/cfg.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return fail(ErrorKind::io, "Impossible d'écrire le fichier " + path.string() + " : " + system_error_text(ELOOP),
                "too many symbolic links");
}

// Only works out a name; the caller does the move. For a.json and the tag "old" it is
// a.json.old-<stamp>, then the same with -1, -2 and so on while the name is taken. Colons and
// dashes are taken out of the stamp.
fs::path set_aside_path(const fs::path& file, const std::string& tag) {
    std::string stamp = now_iso_utc().substr(0, 19);
    std::erase(stamp, ':');
    std::erase(stamp, '-');
    fs::path target = file;
    target += "." + tag + "-" + stamp;
    std::error_code ec;
    for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) {
        target = file;
        target += "." + tag + "-" + stamp + "-" + std::to_string(n);
    }
    return target;
}

namespace {

std::optional<pid_t> temp_writer(std::string_view name, std::string_view prefix);

// The writer's process id when `name` is "<target>.<pid>.<tid>.tmp", for any target name.
std::optional<pid_t> temp_writer_of_any(std::string_view name) {
    constexpr std::string_view SUFFIX = ".tmp";
    if (name.size() <= SUFFIX.size() || name.substr(name.size() - SUFFIX.size()) != SUFFIX) return std::nullopt;
    std::string_view rest = name.substr(0, name.size() - SUFFIX.size());
    // The target may contain dots itself, so the ids are found from the right. In
    // "a.json.120.121.tmp" the last dot before the suffix precedes 121 and the one before it
    // precedes 120, which leaves "a.json" as the prefix to check.
    const auto tid_dot = rest.rfind('.');
    if (tid_dot == std::string_view::npos || tid_dot == 0) return std::nullopt;
    const auto pid_dot = rest.rfind('.', tid_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    return temp_writer(name, name.substr(0, pid_dot));
}

// The writer's process id when `name` is "<prefix>.<pid>.<tid>.tmp", else nothing.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '.')
        return std::nullopt;
    std::string_view rest = name.substr(prefix.size() + 1);
    constexpr std::string_view SUFFIX = ".tmp";
    if (rest.size() <= SUFFIX.size() || rest.substr(rest.size() - SUFFIX.size()) != SUFFIX) return std::nullopt;
    rest.remove_suffix(SUFFIX.size());
    // Splits at the first dot, so an extra dot lands in the thread id and fails the digit test.
    // With the prefix "a", the name "a.json.120.121.tmp" gives "json" as process id and is
    // refused: a sweep for one file leaves alone those of another with a longer name.
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto all_digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view pid_text = rest.substr(0, dot);
    if (!all_digits(pid_text) || !all_digits(rest.substr(dot + 1))) return std::nullopt;
    // Cannot throw, as the text is one to ten digits and fits a long long. The range is checked
    // before the cast. Zero is refused because kill would take it as the caller's whole process
    // group.
    const long long pid = std::stoll(std::string(pid_text));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means that it exists
// under another user, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& link_or_target) {
    // The temporary files of a linked file lie beside the file it leads to.
    const auto resolved = write_target(link_or_target);
    const fs::path target = resolved ? *resolved : link_or_target;
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = target.filename().string();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto writer = temp_writer(name, prefix);
        // Files of this process may be in use by another thread, and those of a living process by
        // that process. If an old id has been given to a new process, the file just waits for a
        // later sweep.
        if (!writer || *writer == ::getpid() || !process_gone(*writer)) continue;
        std::error_code rc;
        if (it->is_regular_file(rc) && fs::remove(it->path(), rc)) ++removed;
    }
    return removed;
}

namespace {

// The path resolved, without a trailing separator; empty when it cannot be resolved.
fs::path resolved_path(const fs::path& path) {
    std::error_code ec;
    // Resolves links in the part that exists and keeps the rest by name, so the path need not
    // exist yet. The loop below then turns "/a/b/" into "/a/b" and leaves the root alone.
    fs::path out = fs::weakly_canonical(path, ec);
    if (ec) return {};
    while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

}  // namespace

// Compares whole path components, not characters: seen from /d/store, /d/storefront is
// "../storefront" and so outside. The folder itself gives ".", which counts as inside only when
// `itself` says so. A path that is empty or cannot be resolved is never inside.
bool path_inside(const fs::path& path, const fs::path& folder, FolderItself itself) {
    if (path.empty() || folder.empty()) return false;
    const fs::path base = resolved_path(folder);
    const fs::path target = resolved_path(path);
    if (base.empty() || target.empty()) return false;
    const fs::path rel = target.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return false;
    return itself == FolderItself::inside || rel != ".";
}

// The root may be reached through links, but below it each component must be a real folder. An
// empty `relative` just creates the root and returns it.
Result<fs::path> make_store_folder(const fs::path& root, const fs::path& relative) {
    if (auto made = create_private_folders(root); !made) return tl::unexpected(made.error());
    fs::path current = root;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        // The check comes before the append: an absolute `relative` has "/" as its first part, and
        // appending that would replace the whole path and leave the root behind.
        if (name == ".." || name.find('/') != std::string::npos)
            return fail(ErrorKind::invalid_input, "Chemin refusé : " + relative.string(),
                        "not a plain folder name below the store");
        current /= part;
        if (::mkdir(current.c_str(), PRIVATE_FOLDER_MODE) == 0) {
            ::chmod(current.c_str(), PRIVATE_FOLDER_MODE);
        } else if (errno != EEXIST) {
            const int err = errno;
            return fail(ErrorKind::io,
                        "Impossible de créer le dossier " + current.string() + " : " + system_error_text(err),
                        std::strerror(err));
        }
        // Looked at after the mkdir in both cases, because EEXIST does not say whether a folder, a
        // link or a file holds the name. lstat shows the link itself, where stat would show the
        // folder behind it.
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0)
            return fail(ErrorKind::io, "Impossible de créer le dossier " + current.string(), std::strerror(errno));
        if (S_ISLNK(st.st_mode))
            return fail(ErrorKind::conflict, "Écriture refusée : " + current.string() + " est un lien symbolique",
                        "symbolic link below the store folder");
        if (!S_ISDIR(st.st_mode))
            return fail(ErrorKind::conflict, "Écriture refusée : " + current.string() + " n'est pas un dossier",
                        "not a folder below the store folder");
    }
    return current;
}

// Takes temporary files of any target name, unlike remove_stale_temp_files. Depth 0 sweeps only
// this folder, 1 also its direct subfolders. A folder that cannot be listed ends its own sweep
// without an error.
std::size_t remove_stale_temp_files_in(const fs::path& folder, int depth) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sc;
        // The status of the entry itself: a linked folder is not entered, so the sweep stays in
        // the tree, and links are not removed.
        const fs::file_status st = it->symlink_status(sc);
        if (sc) continue;
        if (fs::is_directory(st)) {
            if (depth > 0) removed += remove_stale_temp_files_in(it->path(), depth - 1);
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        const auto writer = temp_writer_of_any(it->path().filename().string());
        if (!writer || *writer == ::getpid() || !process_gone(*writer)) continue;
        std::error_code rc;
        if (fs::remove(it->path(), rc)) ++removed;
    }
    return removed;
}

namespace {

std::mutex& sweeps_mutex() {
    static std::mutex m;
    return m;
}
// To be used only with sweeps_mutex held. Both live inside functions so that they are built at
// first use, whatever the order of static initialisation.
std::set<std::string>& swept_folders() {
    static std::set<std::string> folders;
    return folders;
}

}  // namespace

void remove_stale_temp_files_once(const fs::path& folder, int depth) {
    const std::string key = comparable(folder).string();
    {
        std::lock_guard lock(sweeps_mutex());
        // The folder is noted before it is swept, and the lock is not held during the sweep. A
        // second caller therefore returns at once, perhaps while the first still sweeps. The depth
        // is not part of the key, so a later call with a greater depth does nothing.
        if (!swept_folders().insert(key).second) return;
    }
    remove_stale_temp_files_in(folder, depth);
}

void forget_temp_file_sweeps() {
    std::lock_guard lock(sweeps_mutex());
    swept_folders().clear();
}

// Hands out the lines from last to first, without their line breaks, until `take` returns false.
// Each view points into `window` and holds only during the call. False means that the file could
// not be opened or read, perhaps after some lines were already handed out. An empty file gives no
// line and true.
bool read_lines_from_end(const fs::path& file, const std::function<bool(std::string_view)>& take, std::size_t chunk) {
    const int fd = open_plain_file(file);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    off_t pos = st.st_size;
    std::string window;  // bytes from `pos` up to the start of the lines already handed out
    while (pos > 0) {
        // A line longer than a chunk doubles the next read, so copies stay linear.
        const std::size_t want = std::max(chunk, window.size());
        const auto n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(want)));
        pos -= static_cast<off_t>(n);
        std::string block(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, block.data() + got, n - got, pos + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            // Zero means that the file has become shorter since its size was taken, so the wanted
            // bytes no longer exist.
            if (r <= 0) {
                ::close(fd);
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        window.insert(0, block);
        // Every line whose start is known: after a line break, or at the start of the file.
        std::size_t end = window.size();
        // Takes "a\nb\n" with a chunk of 2. The first block "b\n" gives the empty text after the
        // last break and keeps "b". The second makes the window "a\nb", gives "b" and keeps "a",
        // which goes out below because the start of the file is reached.
        for (;;) {
            const std::size_t brk = end == 0 ? std::string::npos : window.rfind('\n', end - 1);
            if (brk == std::string::npos) break;
            if (!take(std::string_view(window).substr(brk + 1, end - brk - 1))) {
                ::close(fd);
                return true;
            }
            end = brk;
        }
        window.resize(end);
        if (pos == 0 && !take(window)) break;
    }
    ::close(fd);
    return true;
}

// Beside the target, so that the rename stays on one file system, where it is atomic. Two threads
// never share a name, but one thread gets the same name each time for the same target. The form
// must stay the one that temp_writer parses.
fs::path atomic_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp";
    return temp;
}

namespace {

// Unsynced skips the fsync of both file and folder. Readers still see a whole file thanks to the
// rename, but after a power cut the new content may be lost.
enum class Durability { synced, unsynced };

// The content written and flushed to `temp`, created with the file's mode.
Status write_temp(const fs::path& target, const fs::path& temp, std::string_view content, FileMode mode,
                  Durability durability = Durability::synced) {
    (void)mode;  // every file is private (create_private_file)
    const int fd = open_temp(temp);
    if (fd < 0) return tl::unexpected(write_error(target, "open", errno));
    // Removes the half-written file and names the target, not the temporary path, in the error.
    // Callers save errno before they close, since close may change it.
    auto abandon = [&](const char* step, int err) {
        ::unlink(temp.c_str());
        return tl::unexpected(write_error(target, step, err));
    };
    if (!write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        return abandon("write", err);
    }
    if (durability == Durability::synced && ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return abandon("fsync", err);
    }
    // Some file systems report a failed write only at close, so this too must succeed before the
    // file may replace the target.
    if (::close(fd) != 0) return abandon("close", errno);
    return {};
}

}  // namespace

// The list of files is fixed here, and only these can be staged. The previous transaction is
// remembered so that the destructor can bring it back, so nested ones must end in reverse order,
// on the thread that opened them.
FileTransaction::FileTransaction(std::vector<fs::path> files) : outer_(current_transaction) {
    for (auto& f : files) files_.push_back({comparable(f), std::nullopt, FileMode::normal});
    current_transaction = this;
}

// Nothing is written here: content staged but not committed is dropped.
FileTransaction::~FileTransaction() { current_transaction = outer_; }

FileTransaction* FileTransaction::current() { return current_transaction; }

FileTransaction::Held* FileTransaction::find(const fs::path& file) {
    const fs::path key = comparable(file);
    for (auto& h : files_)
        if (h.target == key) return &h;
    return nullptr;
}

const FileTransaction::Held* FileTransaction::find(const fs::path& file) const {
    return const_cast<FileTransaction*>(this)->find(file);
}

bool FileTransaction::holds(const fs::path& file) const { return find(file) != nullptr; }

// False means that this transaction does not list the file, and the caller then writes it
// directly. Staging the same file again replaces the earlier content.
bool FileTransaction::stage(const fs::path& file, std::string_view content, FileMode mode) {
    Held* h = find(file);
    if (!h) return false;
    h->content = std::string(content);
    h->mode = mode;
    return true;
}

// Null both for a file not listed and for one with nothing staged, while a staged empty text gives
// a pointer to an empty string. The pointer serves only until the next stage of that file or a
// successful commit.
const std::string* FileTransaction::staged(const fs::path& file) const {
    const Held* h = find(file);
    return h && h->content ? &*h->content : nullptr;
}

// Works in passes: resolve the targets, write every temporary file, keep the earlier contents,
// then rename. If the third of three renames fails, the first two files are put back and the
// third's temporary file is removed. The staged content stays after a failure and is cleared after
// success.
Status FileTransaction::commit() {
    std::vector<const Held*> changed;
    for (const auto& h : files_)
        if (h.content) changed.push_back(&h);
    std::vector<fs::path> temps;
    auto drop_temps = [&] {
        for (const auto& t : temps) ::unlink(t.c_str());
    };
    // Linked files are written through to the files they lead to.
    std::vector<fs::path> targets;
    for (const Held* h : changed) {
        auto target = write_target(h->target);
        if (!target) return tl::unexpected(target.error());
        targets.push_back(*target);
    }
    // Everything aside first: a folder that refuses one file refuses it before any is replaced.
    for (std::size_t i = 0; i < changed.size(); ++i) {
        const fs::path temp = atomic_temp_path(targets[i]);
        if (auto st = write_temp(targets[i], temp, *changed[i]->content, changed[i]->mode); !st) {
            drop_temps();
            return st;
        }
        temps.push_back(temp);
    }
    std::vector<std::optional<std::string>> before;
    // read_file would return the staged new text here, so the disk is read directly.
    for (const auto& target : targets) before.push_back(read_file_now(target));
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (::rename(temps[i].c_str(), targets[i].c_str()) == 0) continue;
        // Built before the undo below, whose own calls would overwrite errno.
        const Error failed = write_error(targets[i], "rename", errno);
        // The files already moved in get their earlier content back.
        for (std::size_t j = 0; j < i; ++j) {
            const fs::path& target = targets[j];
            if (!before[j]) {
                ::unlink(target.c_str());
            } else if (write_temp(target, temps[j], *before[j], changed[j]->mode)) {
                ::rename(temps[j].c_str(), target.c_str());
            }
        }
        // From i on, the temporary files were never moved in. The earlier names were used up by
        // their renames and serve again above for the old content.
        for (std::size_t j = i; j < temps.size(); ++j) ::unlink(temps[j].c_str());
        return tl::unexpected(failed);
    }
    for (const auto& target : targets) sync_folder(target.parent_path());
    for (auto& h : files_) h.content.reset();
    return {};
}

// Asks only the innermost transaction; a file listed by an outer one alone is not staged there.
bool stage_file_write(const fs::path& path, std::string_view content, FileMode mode) {
    FileTransaction* tx = FileTransaction::current();
    return tx && tx->stage(path, content, mode);
}

namespace {

// The link is resolved before the temporary name is made, so that the file lies beside the real
// target. Until the rename the old content stays in place, and a failure leaves it as it was.
Status replace_file(const fs::path& link_or_target, std::string_view content, FileMode mode, Durability durability) {
    auto target = write_target(link_or_target);
    if (!target) return tl::unexpected(target.error());
    const fs::path& path = *target;
    const fs::path temp = atomic_temp_path(path);
    if (auto st = write_temp(path, temp, content, mode, durability); !st) return st;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return tl::unexpected(write_error(path, "rename", err));
    }
    if (durability == Durability::synced) sync_folder(path.parent_path());
    return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view content, FileMode mode) {
    // Success here means only that the content is held in memory; errors of the disk come out at
    // the transaction's commit.
    if (stage_file_write(path, content, mode)) return {};
    return replace_file(path, content, mode, Durability::synced);
}

// Goes to the disk at once even when the current transaction lists the file, and without waiting
// for the disk to sync.
Status write_run_file(const fs::path& path, std::string_view content, FileMode mode) {
    return replace_file(path, content, mode, Durability::unsynced);
}

// A constructor cannot return a Status, so a failure is kept in error_ and failed_step_. Later
// writes are then dropped, and commit reports it.
AtomicFileWriter::AtomicFileWriter(fs::path target, FileMode) {
    auto resolved = write_target(target);
    target_ = resolved ? *resolved : target;
    temp_ = atomic_temp_path(target_);
    fd_ = resolved ? open_temp(temp_) : -1;
    if (!resolved) {
        error_ = ELOOP;
        failed_step_ = "link";
    } else if (fd_ < 0) {
        error_ = errno;
        failed_step_ = "open";
    }
    buffer_.reserve(BUFFER_BYTES + BUFFER_BYTES / 4);
}

// Without a successful commit the temporary file goes and the target keeps its old content, so
// leaving a scope early is enough to give up.
AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

// After a first failure nothing more is written, so the error kept is the one that came first. The
// buffer is emptied even then, or it would grow with each later write.
void AtomicFileWriter::flush() {
    if (fd_ >= 0 && !failed_step_ && !write_all(fd_, buffer_)) {
        error_ = errno;
        failed_step_ = "write";
    }
    buffer_.clear();
}

void AtomicFileWriter::write_gathered(std::span<const std::string_view> pieces) {
    // Bytes buffered earlier must come before these pieces in the file.
    flush();
    if (fd_ >= 0 && !failed_step_ && !write_all(fd_, pieces)) {
        error_ = errno;
        failed_step_ = "write";
    }
}

// The order matters: flush, fsync and close all have to succeed before the new file takes the
// target's name, and the folder is synced last. Each step is skipped after an earlier failure,
// except the close. Call it once, as it gives up the descriptor.
Status AtomicFileWriter::commit(const Replace& replace) {
    flush();
    if (!failed_step_ && ::fsync(fd_) != 0) {
        error_ = errno;
        failed_step_ = "fsync";
    }
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        // Cleared whatever close returned, so that the destructor does not close a number that
        // another thread may have been given since.
        fd_ = -1;
        if (closed != 0 && !failed_step_) {
            error_ = errno;
            failed_step_ = "close";
        }
    }
    if (!failed_step_) {
        if (replace) {
            if (const std::error_code rc = replace(temp_, target_)) {
                error_ = rc.value();
                failed_step_ = "rename";
            }
        } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            error_ = errno;
            failed_step_ = "rename";
        }
    }
    if (failed_step_) return tl::unexpected(write_error(target_, failed_step_, error_));
    committed_ = true;
    sync_folder(target_.parent_path());
    return {};
}

// Errors of the destination come out at commit, while a read error returns at once and lets the
// destructor of `out` remove the partial copy.
Status copy_file_private(const fs::path& from, const fs::path& to, bool replace) {
    const int in = open_plain_file(from);
    if (in < 0)
        return fail(ErrorKind::io, "Impossible de copier le fichier " + from.string() + " : " + system_error_text(-in),
                    errno_text("open", -in));
    AtomicFileWriter out(to);
    std::string piece(AtomicFileWriter::BUFFER_BYTES, '\0');
    for (;;) {
        const ssize_t n = ::read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(in);
            return fail(ErrorKind::io,
                        "Impossible de copier le fichier " + from.string() + " : " + system_error_text(err),
                        errno_text("read", err));
        }
        if (n == 0) break;
        out.write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    ::close(in);
    if (replace) return out.commit();
    // Never over a file that is there: linked in under its name, which fails when it exists.
    return out.commit([](const fs::path& temp, const fs::path& target) {
        // The link makes the check and the creation one step, where a look followed by a rename
        // could overwrite a file created in between. The temporary name is then dropped, which
        // leaves one name for the file.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            return std::error_code();
        }
        const int err = errno;
        // A file system without hard links: renamed in once the name is seen free.
        struct stat st {};
        // `err` keeps the error of the link, because lstat and rename change errno; it is the one
        // reported if this way fails too.
        if ((err == EPERM || err == EOPNOTSUPP) && ::lstat(target.c_str(), &st) != 0 && errno == ENOENT &&
            ::rename(temp.c_str(), target.c_str()) == 0)
            return std::error_code();
        return std::error_code(err, std::generic_category());
    });
}

// Writes into the file itself, with no temporary file, transaction or fsync, so a failure may
// leave part of the text. O_APPEND puts each write at the current end even when others append too.
// A file already there gets the private mode as well.
Status append_file(const fs::path& path, std::string_view content, FileMode) {
    // A link in the file's place would send the appended text elsewhere.
    // O_NONBLOCK: a FIFO in its place would make the open wait for a reader.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, PRIVATE_FILE_MODE);
    // (ENXIO: a FIFO that no one reads.)
    if (fd < 0 && errno != ENXIO) return tl::unexpected(write_error(path, "open", errno));
    struct stat st {};
    // A negative descriptor can only mean ENXIO here. The kind is checked on the open descriptor,
    // so it is that of the file about to be written.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return tl::unexpected(not_plain_error(path));
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The umask may have narrowed the mode at creation.
    ::fchmod(fd, PRIVATE_FILE_MODE);
    if (!write_all(fd, content)) {
        const int err = errno;
        ::close(fd);
        return tl::unexpected(write_error(path, "write", err));
    }
    if (::close(fd) != 0) return tl::unexpected(write_error(path, "close", errno));
    return {};
}

}  // namespace orbelo
