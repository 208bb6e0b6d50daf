/*
 * Finds out whether a newer Orbelo exists, remembers the answer and, in a development checkout,
 * pulls and builds it. A packaged run reads a release manifest over HTTP, while a development run
 * asks git; get_update_info picks the path and stores its record in a memory cache that status
 * requests read until it expires. The scheduler thread, used only by packaged runs, keeps its own
 * record in a JSON file, so due times and the last version found survive a restart. Mutexes guard
 * the memory cache, the thread flags and the progress of a source update, and a shared git mutex
 * keeps fetch and pull apart.
 */
#include "update/updater.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "update/version.hpp"

namespace orbelo::update {

namespace {

auto logger() { return get_logger("updater"); }

std::string ascii_lower(std::string s) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A final newline adds no empty last entry, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". The changelog loop in check_for_updates drops the blank ones.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Flushed at once because stdout is usually block-buffered when it goes to a pipe or a file, and
// progress lines would then show up late.
void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Seconds of the system clock, not of a steady clock: last_check_ts is written to disk and
// compared again after a restart, where a steady clock's origin may differ.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing key, a null and a value of another type all come back as an empty string, so callers
// need a single empty() test for "not given".
std::string text_of(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
    return obj[key].get<std::string>();
}

// Strips every leading lowercase v, so "v1.4.2" and "vv1.4.2" both become "1.4.2"; a capital V
// stays.
std::string without_leading_v(std::string s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == 'v') ++n;
    return s.substr(n);
}

// Binds a repository folder and a default time limit to git calls. A call may pass its own limit,
// as the short local queries do with 10 seconds.
struct Git {
    fs::path root;
    std::chrono::milliseconds timeout;
    Result<ProcessResult> run(std::vector<std::string> args, std::optional<std::chrono::milliseconds> t = {}) const {
        ProcessOptions o;
        o.argv = {"git"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = root;
        return run_process(std::move(o), {}, t.value_or(timeout));
    }
};

// The version of a CMake project file: project(<name> VERSION x.y.z ...).
std::optional<std::string> cmake_project_version(const std::string& text) {
    // A plain, case-sensitive text search, not a CMake parser. For "project(Orbelo VERSION 1.4.2
    // LANGUAGES CXX)" the call is cut before the closing parenthesis, the scan skips the 7 letters
    // of VERSION and the blanks, and the word up to the next blank, "1.4.2", is returned.
    auto pos = text.find("project(");
    if (pos == std::string::npos) return std::nullopt;
    auto end = text.find(')', pos);
    // Limiting the search to this call keeps a VERSION further down, such as the one in a
    // find_package line, from being taken. Without a closing parenthesis the rest of the text is
    // used.
    std::string call = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto v = call.find("VERSION");
    if (v == std::string::npos) return std::nullopt;
    std::size_t i = v + 7;
    while (i < call.size() && std::isspace(static_cast<unsigned char>(call[i]))) ++i;
    std::size_t j = i;
    while (j < call.size() && !std::isspace(static_cast<unsigned char>(call[j]))) ++j;
    // VERSION was the last word of the call, so no number follows it.
    if (j == i) return std::nullopt;
    return call.substr(i, j - i);
}

// Reshapes the git answer into the record layout of packaged runs, leaving out commits_behind. The
// status must hold the four keys read here; check_for_updates fills them on all its return paths.
// There is no download_url in this record, so readers have to test for it.
Json dev_info(const std::string& current, const Json& status) {
    return {{"current_version", current},
            {"latest_version", status["latest_version"]},
            {"update_available", status["update_available"]},
            {"changelog", status["changelog"]},
            {"error", status["error"]},
            {"mode", "development"},
            {"update_method", "git"}};
}

}  // namespace

// A variable that is set but empty counts as unset. Trailing slashes are removed because
// check_releases appends "/release-info.json" and would otherwise build a double slash.
std::string release_base_url() {
    const char* v = std::getenv(RELEASE_BASE_URL_ENV);
    std::string url = v && *v ? v : RELEASE_BASE_URL_DEFAULT;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Platform current_platform() {
#if defined(__APPLE__)
    return Platform::mac;
#elif defined(_WIN32)
    return Platform::windows;
#else
    return Platform::linux;
#endif
}

// Anything other than a clear "beta" means stable, including a missing section, a wrong type or an
// exception. Case and surrounding blanks are ignored, so " Beta " selects beta.
std::string channel_from_settings(const Json& settings) {
    try {
        if (!settings.is_object() || !settings.contains("update")) return "stable";
        const Json& u = settings["update"];
        if (!u.is_object() || !u.contains("channel") || !u["channel"].is_string()) return "stable";
        std::string c = ascii_lower(trim(u["channel"].get<std::string>()));
        return c == "beta" ? "beta" : "stable";
    } catch (...) {
        return "stable";
    }
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.base_url.empty()) options_.base_url = release_base_url();
}

// The thread uses this object, so it must have ended before the members go away. stop_scheduler
// only signals and releases the mutex; the join then waits for a check in progress to finish.
Updater::~Updater() {
    stop_scheduler();
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_.joinable()) scheduler_.join();
}

double Updater::now() const { return options_.now ? options_.now() : wall_seconds(); }

// The value stays fixed for the life of the object, even if a source update changes the files on
// disk meanwhile: the process still runs the old code until it is relaunched.
std::string Updater::current_version() const {
    // The running version: read once, not at every status request.
    std::call_once(version_once_, [this] { version_ = read_version(); });
    return version_;
}

// The first version file with non-blank content wins, in list order. The CMake project file comes
// next, and "0.0.0" is the answer when nothing gives a version.
std::string Updater::read_version() const {
    for (const auto& file : options_.version_files) {
        if (auto text = read_file(file)) {
            std::string v = trim(*text);
            if (!v.empty()) return v;
        }
    }
    if (auto text = read_file(options_.root / "CMakeLists.txt"))
        if (auto v = cmake_project_version(*text)) return *v;
    return "0.0.0";
}

// Fetches the manifest and reduces it to the one package that fits this platform and channel.
// Problems are reported in the record's error field with a null latest_version, and download_url
// then holds the base address so that the user still has a page to open.
Json Updater::check_releases(bool include_prerelease) {
    const std::string base = options_.base_url;
    // These records carry neither package_available nor expected_sha256, which is why
    // get_update_info reads both with a default.
    auto failure = [&](const std::string& error) {
        return Json{{"latest_version", nullptr},
                    {"download_url", base},
                    {"changelog", Json::array()},
                    {"error", error},
                    {"is_prerelease", false}};
    };
    HttpRequest request;
    request.url = base + "/release-info.json";
    request.headers = {{"User-Agent", "Orbelo-Updater"}};
    request.connect_timeout = MANIFEST_TIMEOUT;
    request.read_timeout = MANIFEST_TIMEOUT;
    request.total_timeout = MANIFEST_TIMEOUT;
    auto answer = http_request(request);
    if (!answer) return failure("Erreur réseau: " + answer.error().message);
    if (answer->status == 404) return failure("Aucune release disponible");
    if (!answer->ok()) return failure("Erreur HTTP " + std::to_string(answer->status));
    auto parsed = parse_json(answer->body);
    if (!parsed || !is_valid_utf8(answer->body)) return failure("Réponse invalide");
    const Json& manifest = *parsed;
    const char* key = include_prerelease ? "beta" : "stable";
    // Each test protects the next one: the key is looked up only in an object, and the entry is
    // read only once it is known to exist. An empty entry counts as no release for the channel.
    if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_object() || manifest[key].empty())
        return Json{{"latest_version", nullptr},
                    {"download_url", base},
                    {"changelog", Json::array()},
                    {"error", std::string("Aucune release ") + key + " disponible"},
                    {"is_prerelease", include_prerelease}};
    const Json& entry = manifest[key];
    std::string url, digest;
    switch (options_.platform) {
        case Platform::mac:
            url = text_of(entry, "dmg_url");
            digest = text_of(entry, "dmg_sha256");
            break;
        case Platform::windows:
            url = text_of(entry, "setup_url");
            if (url.empty()) url = text_of(entry, "windows_url");
            digest = text_of(entry, "setup_sha256");
            if (digest.empty()) digest = text_of(entry, "zip_sha256");
            break;
        case Platform::linux:
            // Never another system's installer: only a package made for Linux.
            url = text_of(entry, "linux_url");
            digest = text_of(entry, "linux_sha256");
            break;
    }
    Json changelog = entry.contains("changelog") && entry["changelog"].is_array() ? entry["changelog"] : Json::array();
    // When the platform has no package, download_url falls back to the base address and
    // package_available is false. Callers must test package_available, since download_url is
    // filled in either case. A missing digest becomes null, not an empty string.
    Json out = {{"latest_version", without_leading_v(text_of(entry, "version"))},
                {"download_url", url.empty() ? base : url},
                {"expected_sha256", digest.empty() ? Json(nullptr) : Json(digest)},
                {"changelog", changelog},
                {"error", nullptr},
                {"is_prerelease", include_prerelease},
                {"package_available", !url.empty()}};
    return out;
}

// Both modes end in one record layout, stored in the memory cache before it is returned, so later
// status requests need no network or git call. A failed check is stored too, with its error text.
Json Updater::get_update_info() {
    const std::string current = current_version();
    Json info;
    if (options_.development) {
        info = dev_info(current, check_for_updates());
    } else {
        bool beta = options_.channel && options_.channel() == "beta";
        Json release = check_releases(beta);
        std::string latest = release["latest_version"].is_string() ? release["latest_version"].get<std::string>() : "";
        // Strictly newer only: with 1.4.0 running, 1.5.0 is available while 1.4.0 is not. An empty
        // version, as after a failed request, never is.
        bool available = !latest.empty() && compare_versions(current, latest) < 0;
        Json error = release["error"];
        bool package = release.value("package_available", false);
        // The update stays marked as available, and the message explains why it cannot be
        // installed from here. An error already present is kept.
        if (available && !package && error.is_null()) error = NO_PACKAGE_MESSAGE;
        info = {{"current_version", current},
                {"latest_version", latest.empty() ? Json(nullptr) : Json(latest)},
                {"update_available", available},
                {"changelog", release["changelog"]},
                {"error", error},
                {"mode", "packaged"},
                {"update_method", "auto_install"},
                {"download_url", release["download_url"]},
                {"expected_sha256", release.value("expected_sha256", Json(nullptr))},
                {"package_available", package}};
    }
    set_update_cache(info);
    return info;
}

std::optional<Json> Updater::get_cached_update_info() const {
    std::lock_guard lock(cache_mutex_);
    if (!fresh_cache_locked()) return std::nullopt;
    return cached_;
}

// Record and time change under one lock, so a reader cannot pair a new record with an old age.
void Updater::set_update_cache(const Json& info) {
    std::lock_guard lock(cache_mutex_);
    cached_ = info;
    cached_at_ = now();
}

// The caller must hold cache_mutex_. now() counts in seconds, so the lifetime has to be expressed
// in seconds as well.
bool Updater::fresh_cache_locked() const {
    if (cached_.is_null() || cached_.empty()) return false;
    return now() - cached_at_ < static_cast<double>(UPDATE_CACHE_TTL.count());
}

UpdateSummary Updater::update_summary() const {
    // Read in place: the status route asks at every poll, the cached record may be large.
    UpdateSummary out;
    std::lock_guard lock(cache_mutex_);
    if (!fresh_cache_locked()) return out;
    out.fresh = true;
    // Types are checked because the record may hold null here: latest_version is null after a
    // failed check, and version then stays unset.
    if (auto it = cached_.find("update_available"); it != cached_.end() && it->is_boolean())
        out.available = it->get<bool>();
    if (auto it = cached_.find("latest_version"); it != cached_.end() && it->is_string())
        out.version = it->get<std::string>();
    return out;
}

Json Updater::get_update_status_summary() const {
    const UpdateSummary s = update_summary();
    return {{"update_available", s.available}, {"update_version", s.version ? Json(*s.version) : Json(nullptr)}};
}

// Returns false when a check is already running. The flag is set under the lock before the thread
// starts, so two simultaneous callers cannot both launch one. The detached thread uses this
// object, which therefore has to outlive the check.
bool Updater::start_background_check() {
    {
        std::lock_guard lock(bg_mutex_);
        if (bg_running_) return false;
        bg_running_ = true;
    }
    start_detached("bg_update_check", [this] {
        try {
            set_update_cache(get_update_info());
        } catch (const std::exception& e) {
            // The exception stops here so that the flag below still gets cleared; left set, it
            // would make later calls return false without checking.
            logger()->debug("[bg_update_check] Erreur check background: {}", e.what());
        }
        std::lock_guard lock(bg_mutex_);
        bg_running_ = false;
    });
    return true;
}

bool Updater::background_check_running() const {
    std::lock_guard lock(bg_mutex_);
    return bg_running_;
}

// Compares the local HEAD with origin/main: fetch, count the missing commits, then read their
// titles and the version upstream. Nothing is merged or checked out. All outcomes, errors
// included, use the same six keys.
Json Updater::check_for_updates() {
    const std::string current = current_version();
    auto result = [&](Json latest, int behind, Json changelog, bool available, Json error) {
        return Json{{"current_version", current},    {"latest_version", std::move(latest)},
                    {"commits_behind", behind},      {"changelog", std::move(changelog)},
                    {"update_available", available}, {"error", std::move(error)}};
    };
    if (!find_program("git"))
        return result(nullptr, 0, Json::array(), false,
                      std::string("Git n'est pas installé. Installez-le: ") + GIT_DOWNLOAD_URL);
    Git git{options_.root, options_.git_timeout};
    // The same mutex is held by the pull in run_source_update, so this fetch and that pull never
    // work on the repository at the same time.
    std::lock_guard git_lock(*git_mutex_);
    try {
        auto is_repo = git.run({"rev-parse", "--git-dir"});
        if (!is_repo || is_repo->exit_code != 0)
            return result(nullptr, 0, Json::array(), false,
                          "Ce n'est pas un repo git. Mises à jour manuelles requises.");
        auto fetched = git.run({"fetch", "origin", "main"});
        // Timeouts leave through an exception with this exact text, which the handler below
        // compares to choose the connection message. Changing one side means changing the other.
        if (fetched && fetched->timed_out) throw std::runtime_error("timeout");
        auto count = git.run({"rev-list", "HEAD..origin/main", "--count"}, std::chrono::milliseconds(10'000));
        if (count && count->timed_out) throw std::runtime_error("timeout");
        int behind = 0;
        if (count && count->exit_code == 0) {
            try {
                // Output that is not a number makes std::stoi throw and counts as zero commits
                // behind.
                behind = std::stoi(trim(count->stdout_text));
            } catch (...) {
                behind = 0;
            }
        }
        Json changelog = Json::array();
        std::string latest = current;
        if (behind > 0) {
            auto log =
                git.run({"log", "HEAD..origin/main", "--oneline", "--no-decorate"}, std::chrono::milliseconds(10'000));
            if (log && log->exit_code == 0)
                for (const auto& line : split_lines(log->stdout_text))
                    if (auto t = trim(line); !t.empty()) changelog.push_back(t);
            // Reads the project file straight from the fetched branch, without touching the
            // working tree. If it cannot be read, latest keeps the current version and no update
            // is offered.
            auto show = git.run({"show", "origin/main:CMakeLists.txt"}, std::chrono::milliseconds(10'000));
            if (show && show->exit_code == 0)
                if (auto v = cmake_project_version(show->stdout_text)) latest = *v;
        }
        // New commits alone are not an update. Three commits behind with 1.4.0 on both sides gives
        // commits_behind 3 and a filled changelog, but available is false; once upstream says
        // 1.5.0 it turns true. Prerelease versions are not offered on this path.
        bool available = behind > 0 && compare_versions(current, latest) < 0 && !is_prerelease(latest);
        return result(behind > 0 ? latest : current, behind, changelog, available, nullptr);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "timeout")
            return result(nullptr, 0, Json::array(), false,
                          "Timeout lors de la vérification. Vérifiez votre connexion.");
        return result(nullptr, 0, Json::array(), false, std::string("Erreur: ") + e.what());
    }
}

namespace {

// What stops a development pull and build before it starts; nothing when it may start.
std::optional<std::string> source_update_refusal_for(const UpdaterOptions& options) {
    // The order matters: git must be found before the repository test can run it, and the build
    // tool is looked up last.
    if (!options.development)
        return "Mise à jour automatique non disponible. Téléchargez la nouvelle version sur GitHub.";
    if (!find_program("git")) return std::string("Git n'est pas installé. Installez-le: ") + GIT_DOWNLOAD_URL;
    Git git{options.root, options.git_timeout};
    auto is_repo = git.run({"rev-parse", "--git-dir"});
    if (!is_repo || is_repo->exit_code != 0) return "Ce n'est pas un repo git. Mises à jour manuelles requises.";
    // The empty test comes first because element 0 of an empty command must not be read; the
    // message below takes the same care and shows "?" instead.
    if (options.build_command.empty() || !find_program(options.build_command[0]))
        return "Outil de compilation introuvable: " +
               (options.build_command.empty() ? std::string("?") : options.build_command[0]);
    return std::nullopt;
}

// The pull and the build. Reads only `options`: it may outlive the updater.
std::pair<bool, std::string> run_source_update(const UpdaterOptions& options, std::mutex& git_mutex,
                                               const std::function<void(const std::string&)>& progress) {
    // Checked here again because start_source_update launches the work without asking, so a
    // refusal reaches the user as the outcome of the run.
    if (auto refusal = source_update_refusal_for(options)) return {false, *refusal};
    auto step = [&](const std::string& text) {
        if (progress) progress(text);
    };
    Git git{options.root, options.git_timeout};
    print("📥 git pull --ff-only origin main...");
    step("Récupération des sources (git pull)…");
    // Declared outside the block so that the git mutex is released before the result is examined
    // and the long build begins. The failure value is only a placeholder that the pull overwrites.
    Result<ProcessResult> pull = fail(ErrorKind::internal, "git pull");
    {
        std::lock_guard lock(git_mutex);
        // With --ff-only git refuses to create a merge commit, so local commits that diverge from
        // origin/main make the pull fail instead of being merged unattended.
        pull = git.run({"pull", "--ff-only", "origin", "main"}, std::chrono::milliseconds(60'000));
    }
    if (!pull) return {false, "Erreur git pull: " + pull.error().message};
    if (pull->timed_out) return {false, "Timeout pendant la mise à jour. Réessayez."};
    if (pull->exit_code != 0) {
        if (pull->stdout_text.find("CONFLICT") != std::string::npos ||
            pull->stderr_text.find("CONFLICT") != std::string::npos ||
            pull->stderr_text.find("Not possible to fast-forward") != std::string::npos ||
            pull->stderr_text.find("diverge") != std::string::npos)
            return {false, "Conflit détecté. Résolvez manuellement avec git."};
        return {false, "Erreur git pull: " + trim(pull->stderr_text)};
    }
    print("📦 Compilation...");
    step("Compilation…");
    ProcessOptions build;
    build.argv = options.build_command;
    build.cwd = options.root;
    auto built = run_process(std::move(build), {}, options.build_timeout);
    if (!built) return {false, "Erreur compilation: " + built.error().message};
    if (built->timed_out) return {false, "Timeout pendant la mise à jour. Réessayez."};
    if (built->exit_code != 0) {
        std::string err = trim(built->stderr_text);
        // Keeps the end of the output, where build tools tend to print the final error: out of
        // 1000 bytes, those from offset 700 on remain.
        if (err.size() > 300) err = err.substr(err.size() - 300);
        return {false, "Erreur compilation: " + err};
    }
    // The new build is on disk, but this process still runs the old one, hence the request to
    // relaunch.
    return {true, "Mise à jour téléchargée! Cliquez sur 'Relancer' pour appliquer."};
}

}  // namespace

std::pair<bool, std::string> Updater::apply_update(const std::function<void(const std::string&)>& progress) {
    return run_source_update(options_, *git_mutex_, progress);
}

std::optional<std::string> Updater::source_update_refusal() const { return source_update_refusal_for(options_); }

// Returns at once; progress and outcome are read through source_update_status. A second call
// during a run returns false and leaves the running update alone.
bool Updater::start_source_update() {
    auto state = source_update_;
    {
        std::lock_guard lock(state->mutex);
        if (state->running) return false;
        state->ran = true;
        state->running = true;
        // An unset success means "not known yet" and appears as null in the status, so the result
        // of an earlier run is not shown for this one.
        state->success.reset();
        state->message = "Mise à jour lancée…";
    }
    // The thread holds its own copy of the options and shared ownership of the state and the git
    // mutex. It does not capture this object, so it can finish after the Updater is gone.
    start_detached("update-apply", [state, options = options_, git_mutex = git_mutex_] {
        auto progress = [&state](const std::string& text) {
            std::lock_guard lock(state->mutex);
            state->message = text;
        };
        std::pair<bool, std::string> outcome;
        try {
            outcome = run_source_update(options, *git_mutex, progress);
        } catch (const std::exception& e) {
            outcome = {false, std::string("Erreur interne: ") + e.what()};
        }
        // The three fields change under one lock, so a status request cannot see a finished run
        // with the last progress text still in place.
        std::lock_guard lock(state->mutex);
        state->running = false;
        state->success = outcome.first;
        state->message = outcome.second;
    });
    return true;
}

Json Updater::source_update_status() const {
    // Null tells the caller that no source update was ever started on this object. The atomic flag
    // is never reset, and testing it first spares the mutex until a run exists.
    if (!source_update_->ran.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(source_update_->mutex);
    return Json{{"running", source_update_->running},
                {"success", source_update_->success ? Json(*source_update_->success) : Json(nullptr)},
                {"message", source_update_->message}};
}

// The result is always an object, so callers can set and look up keys without further checks. A
// missing file is normal on a first run and stays silent; unreadable content is reported and
// treated as empty.
Json Updater::load_cache() const {
    auto text = read_file(options_.cache_file);
    if (!text) return Json::object();
    auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!j || !j->is_object()) {
        print("[updater] cache load failed: contenu illisible");
        return Json::object();
    }
    return *j;
}

void Updater::save_cache(const Json& cache) const {
    (void)create_private_folders(options_.cache_file.parent_path());
    // The last argument escapes non-ASCII characters, so the file stays plain ASCII even with
    // accented changelog text. A failed write is only printed, and the previous file content then
    // serves the next load.
    if (auto ok = write_file_atomic(options_.cache_file, cache.dump(2, ' ', true)); !ok)
        print("[updater] cache save failed: " + ok.error().message);
}

// Does nothing in development or while a scheduler thread is alive. Each start gets a fresh stop
// event, because the earlier one may already be set and would end the new loop at once.
void Updater::start_scheduler() {
    if (options_.development) return;
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_alive_ && scheduler_alive_->load()) return;
    // A thread that has finished is still joinable, and assigning over a joinable std::thread
    // terminates the program.
    if (scheduler_.joinable()) scheduler_.join();
    scheduler_stop_ = std::make_shared<Event>();
    scheduler_alive_ = std::make_shared<std::atomic<bool>>(true);
    auto stop = scheduler_stop_;
    auto alive = scheduler_alive_;
    scheduler_ = std::thread([this, stop, alive] {
        set_thread_name("update-scheduler");
        scheduler_loop(stop);
        alive->store(false);
    });
}

// Only signals; the loop notices it at its next wait. The join happens in the destructor or in the
// next start_scheduler.
void Updater::stop_scheduler() {
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_stop_) scheduler_stop_->set();
}

// After stop_scheduler this stays true until the loop has returned, which may take as long as a
// check in progress.
bool Updater::scheduler_running() const {
    std::lock_guard lock(scheduler_mutex_);
    return scheduler_alive_ && scheduler_alive_->load();
}

// The waits double as the stop signal: a true result means stop was set. Each wake-up only asks
// whether a check is due, so wakeup can be much shorter than check_interval.
void Updater::scheduler_loop(std::shared_ptr<Event> stop) {
    if (stop->wait_for(options_.first_delay)) return;
    due_check();
    while (!stop->wait_for(options_.wakeup)) due_check();
}

// The due time comes from the file, so restarting the program neither resets nor repeats the
// interval. Without a usable timestamp last is 0, the elapsed time is then the whole system clock
// value, and the check runs at once.
void Updater::due_check() {
    Json cache = load_cache();
    double last = cache.contains("last_check_ts") && cache["last_check_ts"].is_number()
                      ? cache["last_check_ts"].get<double>()
                      : 0;
    if (now() - last < static_cast<double>(options_.check_interval.count())) return;
    scheduled_check();
}

void Updater::scheduled_check() {
    Json cache = load_cache();
    // Set before the request and saved even when the check throws, so a failing check waits a full
    // interval instead of repeating at each wake-up.
    cache["last_check_ts"] = now();
    try {
        Json info = get_update_info();
        if (info.value("update_available", false)) {
            std::string version = info["latest_version"].is_string() ? info["latest_version"].get<std::string>() : "";
            cache["last_check_version"] = version.empty() ? Json(nullptr) : Json(version);
            cache["last_check_changelog"] = info.contains("changelog") ? info["changelog"] : Json::array();
            cache["last_check_download_url"] = info.contains("download_url") ? info["download_url"] : Json(nullptr);
            std::string notified = text_of(cache, "last_notified_version");
            // One notification per version: after a toast for 1.5.0, later checks that find 1.5.0
            // stay quiet, and 1.5.1 notifies again.
            if (!version.empty() && version != notified) {
                try {
                    if (options_.toast)
                        options_.toast("Mise à jour Orbelo",
                                       "Version " + version + " disponible. Ouvrez Orbelo pour installer.");
                } catch (const std::exception& e) {
                    print(std::string("[updater] notification failed: ") + e.what());
                }
                // Recorded after a failed toast too, so a broken notifier is not called again for
                // the same version.
                cache["last_notified_version"] = version;
            }
        } else {
            cache["last_check_version"] = nullptr;
            cache["last_check_changelog"] = Json::array();
            cache["last_check_download_url"] = nullptr;
        }
    } catch (const std::exception& e) {
        print(std::string("[updater] scheduled check failed: ") + e.what());
    }
    save_cache(cache);
}

// Answers from the file alone, with no network and no expiry, so an update found before a restart
// can be shown straight away.
std::optional<Json> Updater::get_persistent_update_status() const {
    Json cache = load_cache();
    std::string version = text_of(cache, "last_check_version");
    if (version.empty()) return std::nullopt;
    std::string current = current_version();
    // The file may still name a version that has been installed since. With 1.5.0 stored and 1.5.0
    // running the comparison gives 0, and nothing is reported.
    if (compare_versions(current, version) >= 0) return std::nullopt;
    return Json{
        {"current_version", current},
        {"latest_version", version},
        {"update_available", true},
        {"download_url", cache.contains("last_check_download_url") ? cache["last_check_download_url"] : Json(nullptr)},
        {"changelog", cache.contains("last_check_changelog") && cache["last_check_changelog"].is_array()
                          ? cache["last_check_changelog"]
                          : Json::array()},
        {"last_check_ts", cache.contains("last_check_ts") ? cache["last_check_ts"] : Json(nullptr)}};
}

// Moving the timestamp makes the scheduler wait a full interval after a manual check. Passing no
// version clears the stored one, and get_persistent_update_status then returns nothing.
void Updater::mark_manual_check_done(const std::optional<std::string>& version) {
    Json cache = load_cache();
    cache["last_check_ts"] = now();
    cache["last_check_version"] = version ? Json(*version) : Json(nullptr);
    save_cache(cache);
}

namespace {

// Kept outside the Updater so that the notifier can be set before or after get_updater first runs,
// and replaced later.
std::mutex g_toast_mutex;
std::function<void(const std::string&, const std::string&)> g_toast;

}  // namespace

void set_update_toast(std::function<void(const std::string&, const std::string&)> toast) {
    std::lock_guard lock(g_toast_mutex);
    g_toast = std::move(toast);
}

// Built on the first call, which the language makes thread-safe for a local static. The object is
// never deleted, so detached threads that use it stay valid during program exit.
Updater& get_updater() {
    static Updater* updater = [] {
        UpdaterOptions o;
        o.cache_file = get_app_data_dir() / UPDATE_CACHE_FILE;
        o.root = project_root();
        o.version_files = {project_root() / "VERSION", executable_dir() / "VERSION"};
        // Evaluated at each packaged check rather than once here, so the channel is not frozen
        // when the object is built.
        o.channel = [] { return channel_from_settings(load_yaml_with_defaults("settings.yaml")); };
        o.toast = [](const std::string& title, const std::string& message) {
            std::function<void(const std::string&, const std::string&)> toast;
            {
                // The function is copied under the lock and called after its release, so a slow
                // notifier blocks nobody and one that calls set_update_toast does not deadlock.
                std::lock_guard lock(g_toast_mutex);
                toast = g_toast;
            }
            if (toast) toast(title, message);
        };
        o.development = !is_packaged();
        return new Updater(std::move(o));
    }();
    return *updater;
}

}  // namespace orbelo::update
