/*
 * Picks what this executable becomes from its command line, then runs that role and returns its
 * exit code. The run function ignores SIGPIPE and sets the certificate variables before any role
 * starts, so every role inherits both. The two MCP servers, the capsule and the choice dialog are
 * called directly. The application role goes through run_application_role, which turns an uncaught
 * exception into a stderr message, a crash log and exit code 1.
 */
#include "launcher/launcher.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "app/app_main.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "mcp/server_entry.hpp"
#include "platform/platform.hpp"
#include "ui/choice_dialog.hpp"
#include "ui/gui_module.hpp"

namespace orbelo::launcher {

// The capsule flag wins wherever it stands, while the dialog flag and "-m" count only as the first
// argument. "-m" with an unknown module name, or with none, falls through to the application role.
Role select_role(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "--capsule-process") return Role::capsule;
    if (!args.empty() && args[0] == CHOICE_DIALOG_FLAG) return Role::choice_dialog;
    if (args.size() >= 2 && args[0] == "-m") {
        if (args[1] == "orbelo_system_mcp") return Role::system_mcp;
        if (args[1] == "orbelo_kadrel_mcp") return Role::kadrel_mcp;
    }
    return Role::application;
}

namespace {

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; if it fails, the
// mangled name is returned unchanged.
std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? out.get() : name;
}

// At most 64 frames are listed. backtrace_symbols allocates one block for all the strings, so
// freeing the array frees them too.
std::string stack_lines() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    std::string out;
    for (int i = 0; i < n && symbols; ++i) out += std::string("  ") + symbols.get()[i] + "\n";
    return out;
}

// In a packaged run, every HTTPS client (ours and the children's) trusts the shipped bundle.
void trust_shipped_ca_bundle() {
    if (!is_packaged()) return;
    auto bundle = project_root() / "certs" / "cacert.pem";
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) return;
    // The last argument 0 keeps a value already present in the environment, so a user's own bundle
    // takes precedence over the shipped one.
    setenv("SSL_CERT_FILE", bundle.c_str(), 0);
    setenv("REQUESTS_CA_BUNDLE", bundle.c_str(), 0);
}

}  // namespace

std::string describe_exception(std::exception_ptr error) {
    std::string type = "unknown";
    // The type comes from the exception now being handled, not from the argument, so this must be
    // called inside a catch block; elsewhere the type stays "unknown".
    if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return type + ": " + e.what();
    } catch (...) {
        // No what() to add: the type's name is all such an exception says of itself.
    }
    return type;
}

std::string crash_report(const std::string& failure) {
    std::string text = "Orbelo crash at startup\n";
    text += std::string("C++ runtime: g++ ") + __VERSION__ + "\n";
    text += std::string("Platform: ") + platform::system_name() + "\n";
    text += std::string("Frozen: ") + (is_packaged() ? "True" : "False") + "\n";
    text += "\n";
    text += "Traceback (most recent call last):\n";
    text += stack_lines();
    text += failure + "\n";
    return text;
}

std::filesystem::path write_crash_log(const std::string& failure) {
    try {
        auto dir = crash_log_dir();
        std::filesystem::create_directories(dir);
        auto path = dir / "crash.log";
        // A failed write falls out of the try block and reaches the same empty return as an
        // exception.
        if (write_file_atomic(path, crash_report(failure))) return path;
    } catch (...) {
        // Best effort on the way out: the caller has printed the failure already, and prints no path.
    }
    return {};
}

int run(int argc, char** argv) {
    // A peer closing a pipe or socket must never end the process.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    trust_shipped_ca_bundle();

    switch (select_role(args)) {
        case Role::capsule: return gui::run_capsule();
        case Role::choice_dialog: return gui::run_choice_dialog_process();
        case Role::system_mcp:
        case Role::kadrel_mcp: {
            std::vector<std::string> server_args{args[1]};
            // Drops "-m" but keeps the module name first: "-m orbelo_system_mcp --x" becomes
            // {"orbelo_system_mcp", "--x"}. select_role has already ensured that args holds at
            // least two items.
            server_args.insert(server_args.end(), args.begin() + 2, args.end());
            if (args[1] == "orbelo_system_mcp")
                run_system_mcp_server(server_args);
            else
                run_kadrel_mcp_server(server_args);
            return 0;
        }
        case Role::application: break;
    }

    return run_application_role([&args] { return app_main(args); });
}

int run_application_role(const std::function<int()>& entry) {
    try {
        return entry();
    } catch (const ExitRequest& exit) {
        return exit.code;
    } catch (...) {
        std::string failure = describe_exception(std::current_exception());
        std::fprintf(stderr, "❌ [MAIN] Erreur fatale au démarrage: %s\n", failure.c_str());
        auto path = write_crash_log(failure);
        if (!path.empty()) std::fprintf(stderr, "Journal de plantage: %s\n", path.c_str());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace orbelo::launcher
