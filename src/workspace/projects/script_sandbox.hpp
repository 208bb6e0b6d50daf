#pragma once
// Where a script's processes run. Inside a bubblewrap sandbox: no capability whatever the
// account (root included) and a session of its own (no terminal to push keys into); a PID
// namespace of its own whose first process is the program's child (the kernel ends every
// process of the run when that one ends, for whatever reason, and bubblewrap ends with the
// program) and a /proc of its own; the program's own files (its root, its executable and the
// modules beside it, the harness) read-only; every place where an Orbelo data folder or key
// file can stand out of view, except the script's own project folder and the upload files its
// inputs name (both read-only). The rest of the file system and the network are as for any
// program of the user. Where bubblewrap cannot make its namespaces, the command runs below a
// supervising process of ours (subreaper, parent-death signal, no capability for the command)
// that ends the whole tree when the command's first process ends or when the program goes away.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"

namespace orbelo::workspace {

namespace fs = std::filesystem;

inline constexpr const char* SANDBOX_PROGRAM = "bwrap";
inline constexpr std::chrono::milliseconds SANDBOX_PROBE_TIMEOUT{10000};
// Folders of the data directory whose files a script's inputs may name: files uploaded for a
// form's file field, meeting recordings handed to a script.
inline constexpr const char* UPLOAD_FOLDERS[] = {"chat-uploads", "meeting_recordings"};
inline constexpr std::size_t MAX_VISIBLE_UPLOADS = 64;
// Folders below the data directory split further when something the run needs lies inside it.
inline constexpr int MAX_MASK_DEPTH = 8;

// Whether bubblewrap at this path (a bare name is looked up on PATH) makes its namespaces on
// this machine: asked once per program and kept. An empty name: never.
bool sandbox_usable(const std::string& program);
// The default program's answer (what the pages tell the user).
bool script_sandbox_available();

struct SandboxView {
    std::vector<fs::path> data_dirs;  // out of view: every place where a data folder can stand
    std::vector<fs::path> hidden;     // files elsewhere out of view (key files of a tree)
    std::vector<fs::path> read_only;  // the program's own files and folders
    std::vector<fs::path> needed;     // stay in view even inside a data folder
    std::vector<fs::path> visible;    // read-only windows into the data folders
};

// Every place where an Orbelo data folder can stand for a program with this environment and
// root, used by this run or not: ORBELO_DATA_DIR, the per-system folder ($XDG_DATA_HOME/Orbelo
// when that is set, and ~/.local/share/Orbelo, where the administration server looks), and
// the tree's data/.
std::vector<fs::path> data_folder_places(const Environment& env, const fs::path& program_root);
// The key files a development run keeps in its tree: .env and the connectors' .orbelo-mcp.json.
std::vector<fs::path> tree_key_files(const fs::path& program_root);
// The program's own files: its root, the executable and the program's files beside it (the
// windows modules, VERSION).
std::vector<fs::path> program_files(const fs::path& program_root, const fs::path& executable);

// The script's own project folder (the script file alone when it lies in the data directory
// but not in a project folder), then the upload files named by text values of its inputs that
// exist as regular files inside the upload folders; every path resolved, each once.
std::vector<fs::path> visible_paths(const fs::path& data_dir, const fs::path& script, const Json& inputs);

// bubblewrap's command line running `command` in `cwd` with that view.
std::vector<std::string> sandbox_command(const std::string& program, const SandboxView& view, const fs::path& cwd,
                                         const std::vector<std::string>& command);
// The supervisor (a Python module beside the harness) around `command`.
std::vector<std::string> supervised_command(const std::string& interpreter, const fs::path& supervisor,
                                            const std::vector<std::string>& command);

}  // namespace orbelo::workspace
