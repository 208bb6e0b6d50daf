/*
 * Builds the command line that confines a script's process and works out which paths it hides,
 * protects or shows. The path functions supply lists for a SandboxView, and sandbox_command turns
 * that view into bubblewrap mount arguments. Bubblewrap applies these in the order given, a later
 * mount lying over an earlier one, so the sequence of steps matters as much as their content.
 * sandbox_usable tries the program out once and remembers the answer, and supervised_command gives
 * the form used without bubblewrap.
 */
#include "workspace/projects/script_sandbox.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo::workspace {

namespace {

auto log() { return get_logger("miniapp"); }

// Nested inputs are looked through this deep for the files they name.
constexpr int INPUT_DEPTH = 16;

// Links are followed for the part of the path that exists and the rest is kept, so a path that
// does not exist yet can still be compared. On an error the path is only normalised as text.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// The namespaces and views every sandbox starts from: no capability (as root too: bubblewrap
// keeps them for root unless told), a session of its own, the whole file system as the user
// sees it, a /proc that shows only the run's own processes, and the usual devices only (null,
// zero, random, tty, pts, shm): no disk device through which a data folder could be read back.
std::vector<std::string> sandbox_base(const std::string& program) {
    std::vector<std::string> args{program, "--unshare-pid", "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
    // The bind of the root has to come first: mounted after /dev and /proc, it would cover them
    // with the host's own.
    args.insert(args.end(), {"--bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    return args;
}

// Paths resolved, each once, none below another of the list (its mount covers them).
std::vector<fs::path> outermost(const std::vector<fs::path>& paths) {
    std::vector<fs::path> all;
    for (const auto& p : paths)
        if (!p.empty()) all.push_back(resolved(p));
    std::sort(all.begin(), all.end());
    // The test below skips equal paths, so two copies of one path would both survive it. The sort
    // puts copies side by side, which unique needs.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<fs::path> out;
    for (const auto& p : all)
        if (std::none_of(all.begin(), all.end(), [&](const fs::path& o) { return o != p && path_inside(p, o); }))
            out.push_back(p);
    return out;
}

// Gives an empty text when the program works, else the reason for the log. It runs "true" with the
// same base arguments as a real run, so a machine that refuses the namespaces shows here as a
// non-zero exit code.
std::string probe(const std::string& program) {
    auto found = program.find('/') == std::string::npos ? find_program(program) : std::optional<fs::path>(program);
    if (!found) return "programme introuvable";
    auto truth = find_program("true");
    if (!truth) return "programme true introuvable";
    ProcessOptions po;
    po.argv = sandbox_base(found->string());
    po.argv.insert(po.argv.end(), {"--", truth->string()});
    po.stdout_mode = OutputMode::discard;
    po.stderr_limit = 1024;
    auto ran = run_process(po, {}, SANDBOX_PROBE_TIMEOUT);
    if (!ran) return ran.error().message;
    if (ran->timed_out) return "pas de réponse";
    if (ran->exit_code != 0)
        return trim(ran->stderr_text).empty() ? "code " + std::to_string(ran->exit_code) : trim(ran->stderr_text);
    return "";
}

// Everything of `dir` out of view but the paths of `keep` inside it: the folder itself when
// none is inside, else each of its entries that holds none.
void mask(const fs::path& dir, const std::vector<fs::path>& keep, std::vector<std::string>& args, int depth) {
    // With db.sqlite, projects/p1 and projects/p2 in the folder and projects/p1 in `keep`, the
    // folder is split: db.sqlite is covered by /dev/null, projects is entered one level deeper, p1
    // is skipped there and p2 gets an empty tmpfs.
    const bool holds = std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return path_inside(k, dir); });
    if (!holds) {
        args.insert(args.end(), {"--tmpfs", dir.string()});
        return;
    }
    if (depth >= MAX_MASK_DEPTH) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    // Directory order is unspecified; sorting gives the same arguments for the same content.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        const fs::path& p = entry.path();
        if (std::find(keep.begin(), keep.end(), p) != keep.end()) continue;
        std::error_code sec;
        const auto status = entry.symlink_status(sec);
        if (sec || fs::is_symlink(status)) continue;  // what a link names is hidden (or not) where it lies
        const bool inside = std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return path_inside(k, p); });
        if (fs::is_directory(status)) {
            if (inside)
                mask(p, keep, args, depth + 1);
            else
                args.insert(args.end(), {"--tmpfs", p.string()});
        } else {
            // A tmpfs can only be mounted on a folder, so a single file is covered by /dev/null
            // and reads as empty.
            args.insert(args.end(), {"--ro-bind", "/dev/null", p.string()});
        }
    }
}

void add_upload_paths(const Json& value, const std::vector<fs::path>& roots, std::vector<fs::path>& out, int depth) {
    // The top value has depth 0, so a text nested in up to 16 arrays or objects is still read.
    // Past either bound the remaining values are ignored without an error.
    if (out.size() >= MAX_VISIBLE_UPLOADS || depth > INPUT_DEPTH) return;
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() || text[0] != '/' || text.size() > 4096 || text.find('\0') != std::string::npos) return;
        std::error_code ec;
        // Links and ".." are resolved before the folder test, so a link inside an upload folder
        // counts by where it leads. A path that does not exist fails here and is ignored.
        const fs::path p = fs::canonical(text, ec);
        if (ec || !fs::is_regular_file(p, ec)) return;
        for (const auto& root : roots)
            if (path_inside(p, root, FolderItself::outside)) {
                if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
                return;
            }
        return;
    }
    // Iterating an object visits its values, so a path used as a key is not considered.
    if (value.is_array() || value.is_object())
        for (const auto& item : value) add_upload_paths(item, roots, out, depth + 1);
}

}  // namespace

bool sandbox_usable(const std::string& program) {
    if (program.empty()) return false;
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    // The lock is held during the probe: callers arriving meanwhile wait for its answer instead of
    // starting their own. A negative answer is kept too, so the warning appears once per program
    // and a later installation is noticed only after a restart.
    std::lock_guard lock(mutex);
    if (auto it = known.find(program); it != known.end()) return it->second;
    const std::string why = probe(program);
    if (!why.empty())
        log()->warn(
            "bubblewrap ({}) indisponible : {} — les scripts s'exécutent sans isolation, leurs "
            "processus tenus par un superviseur",
            program, why);
    known[program] = why.empty();
    return why.empty();
}

bool script_sandbox_available() { return sandbox_usable(SANDBOX_PROGRAM); }

std::vector<fs::path> visible_paths(const fs::path& data_dir, const fs::path& script, const Json& inputs) {
    std::vector<fs::path> out;
    const fs::path data = resolved(data_dir);
    const fs::path own = resolved(script);
    if (path_inside(own, data)) {
        const fs::path folder = own.parent_path();
        // data/projects/p1/main.py opens the folder p1, whose parent is data/projects. For
        // data/projects/main.py the folder's parent is data, so only the file is opened, not every
        // project.
        const bool project_folder = folder.parent_path() == data / "projects";
        out.push_back(project_folder ? folder : own);
    }
    std::vector<fs::path> roots;
    for (const char* name : UPLOAD_FOLDERS) roots.push_back(resolved(data / name));
    // Uploads are gathered in a list of their own so that the script's entry does not count
    // towards MAX_VISIBLE_UPLOADS.
    std::vector<fs::path> uploads;
    add_upload_paths(inputs, roots, uploads, 0);
    for (auto& p : uploads)
        if (out.empty() || !path_inside(p, out.front())) out.push_back(std::move(p));
    return out;
}

std::vector<fs::path> data_folder_places(const Environment& env, const fs::path& program_root) {
    // A variable set to an empty text counts as unset; an empty HOME would otherwise give the
    // relative path .local/share/Orbelo.
    auto value = [&env](const char* name) {
        auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    };
    std::vector<fs::path> out;
    if (const std::string own = value("ORBELO_DATA_DIR"); !own.empty()) out.emplace_back(own);
    if (const std::string xdg = value("XDG_DATA_HOME"); !xdg.empty()) out.push_back(fs::path(xdg) / "Orbelo");
    if (const std::string home = value("HOME"); !home.empty())
        out.push_back(fs::path(home) / ".local" / "share" / "Orbelo");
    if (!program_root.empty()) out.push_back(program_root / "data");
    return out;
}

std::vector<fs::path> tree_key_files(const fs::path& program_root) {
    if (program_root.empty()) return {};
    return {program_root / ".env", program_root / ".orbelo-mcp.json"};
}

std::vector<fs::path> program_files(const fs::path& program_root, const fs::path& executable) {
    std::vector<fs::path> out;
    if (!program_root.empty()) out.push_back(program_root);
    if (executable.empty()) return out;
    out.push_back(executable);
    std::error_code ec;
    // A folder that cannot be listed ends the loop without an exception, and the paths gathered so
    // far are returned.
    for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if ((name.rfind("liborbelo", 0) == 0 || name == "VERSION") && it->is_regular_file(ec))
            out.push_back(it->path());
    }
    return out;
}

std::vector<std::string> sandbox_command(const std::string& program, const SandboxView& view, const fs::path& cwd,
                                         const std::vector<std::string>& command) {
    // The order is read-only program files, masks, hidden files, then visible windows. Binding the
    // program root after the masks would bring back a data folder standing inside it, and a window
    // opened before the mask of its folder would be covered again.
    std::vector<std::string> args = sandbox_base(program);
    std::error_code ec;
    // Only what exists is bound over: a mount point bubblewrap had to make would be left in
    // the user's files.
    for (const auto& p : outermost(view.read_only))
        if (fs::exists(p, ec)) args.insert(args.end(), {"--ro-bind", p.string(), p.string()});
    std::vector<fs::path> keep;
    // Needed paths make mask leave them out, whereas visible ones are masked with their folder and
    // bound back read-only at the end.
    for (const auto& n : view.needed) keep.push_back(resolved(n));
    const std::vector<fs::path> masked = outermost(view.data_dirs);
    for (const auto& data : masked)
        if (fs::is_directory(data, ec)) mask(data, keep, args, 0);
    for (const auto& p : outermost(view.hidden)) {
        // A hidden file below a masked folder is left to mask. With the data folder /app/data,
        // /app/.env lies outside it and gets its own /dev/null.
        const bool inside = std::any_of(masked.begin(), masked.end(), [&](const fs::path& d) {
            return path_inside(p, d) && fs::is_directory(d, ec);
        });
        if (fs::is_regular_file(p, ec) && !inside) args.insert(args.end(), {"--ro-bind", "/dev/null", p.string()});
    }
    for (const auto& v : view.visible) {
        const fs::path p = resolved(v);
        if (fs::exists(p, ec)) args.insert(args.end(), {"--ro-bind", p.string(), p.string()});
    }
    // The "--" ends bubblewrap's options, so a command argument starting with a dash is not taken
    // for one of them.
    args.insert(args.end(), {"--chdir", resolved(cwd).string(), "--"});
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::vector<std::string> supervised_command(const std::string& interpreter, const fs::path& supervisor,
                                            const std::vector<std::string>& command) {
    // Isolated and without site packages: the supervisor needs the standard library only.
    std::vector<std::string> args{interpreter, "-I", "-S", "-B", supervisor.string()};
    // The interpreter stops reading options at the supervisor's path, so what follows reaches the
    // supervisor unchanged as its arguments.
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

}  // namespace orbelo::workspace
