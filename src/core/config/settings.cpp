#include "core/config/settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <stdexcept>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo {

namespace {

constexpr std::string_view HEADER = "# Orbelo Settings\n# Ces parametres peuvent etre modifies via l'Admin UI\n\n";

std::shared_ptr<spdlog::logger> logger() { return get_logger("settings"); }

// A malformed stored value: the section that holds it keeps its defaults.
struct SectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

template <class Array>
bool one_of(const Array& values, std::string_view v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

// Truthiness of a stored value; common words for booleans written as text count too.
bool to_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string s = ascii_lower(trim(v.get<std::string>()));
        if (s.empty() || s == "false" || s == "no" || s == "off" || s == "0") return false;
        return true;
    }
    return !v.empty();
}

// Decimal digits with an optional sign; a number beyond the range of long long gives its
// nearest end, so that clamping it afterwards gives the bound it lies beyond.
std::optional<long long> parse_whole_text(const std::string& text) {
    const std::string s = trim(text);
    if (s.empty()) return std::nullopt;
    const bool negative = s[0] == '-';
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    try {
        return std::stoll(s);
    } catch (const std::out_of_range&) {
        return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    } catch (...) {
        return std::nullopt;
    }
}

int clamp_int(long long v) {
    return static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A JSON number as a whole number, truncated toward zero; one beyond the range of long long
// (a huge unsigned integer, 1e19, 1e308) gives its nearest end rather than an out-of-range
// conversion. Nothing for infinities, NaN and every other kind.
std::optional<long long> whole_number(const Json& v) {
    constexpr long long LO = std::numeric_limits<long long>::min();
    constexpr long long HI = std::numeric_limits<long long>::max();
    if (v.is_number_unsigned()) {
        const auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(HI) ? HI : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d)) return std::nullopt;
        // 2^63 is exact as a double; every double below it and at least -2^63 converts.
        constexpr double LIMIT = 9223372036854775808.0;
        if (d >= LIMIT) return HI;
        if (d < -LIMIT) return LO;
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

// A stored whole number: integers, real numbers (truncated); anything else is malformed.
int to_whole(const Json& v, const char* key) {
    if (auto n = whole_number(v)) return clamp_int(*n);
    throw SectionError(std::string(key) + ": nombre entier attendu");
}

// A stored text; nothing for null. Lists and mappings are malformed.
std::optional<std::string> to_text(const Json& v, const char* key) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number()) return dump_json(v, -1);
    throw SectionError(std::string(key) + ": texte attendu");
}

const Json& block(const Json& doc, const char* key, const Json& empty) {
    if (!doc.contains(key)) return empty;
    const Json& b = doc[key];
    if (b.is_null()) return empty;
    if (!b.is_object()) throw SectionError(std::string("bloc ") + key + " : dictionnaire attendu");
    return b;
}

void load_section(const Json& doc, const char* key, Settings& s) {
    static const Json EMPTY = Json::object();
    const std::string k(key);
    if (k == "audio") {
        const Json& b = block(doc, key, EMPTY);
        AudioSettings a;
        if (b.contains("max_recording_seconds"))
            a.max_recording_seconds = to_whole(b["max_recording_seconds"], "max_recording_seconds");
        s.audio = a;
    } else if (k == "models") {
        const Json& b = block(doc, key, EMPTY);
        ModelSettings m;
        if (b.contains("stt")) m.stt = to_text(b["stt"], "stt").value_or(m.stt);
        if (b.contains("llm")) m.llm = to_text(b["llm"], "llm").value_or(m.llm);
        s.models = m;
    } else if (k == "system_hotkeys") {
        const Json& b = block(doc, key, EMPTY);
        SystemHotkeySettings h;
        auto combo = [&](const char* name, std::string& field) {
            if (b.contains(name)) field = to_text(b[name], name).value_or("");
        };
        combo("repeat", h.repeat);
        combo("history", h.history);
        combo("escape", h.escape);
        combo("project_router", h.project_router);
        if (b.contains("history_output_mode")) {
            const Json& m = b["history_output_mode"];
            h.history_output_mode = m.is_string() && one_of(HISTORY_OUTPUT_MODES, m.get<std::string>())
                                        ? m.get<std::string>()
                                        : "clipboard";
        }
        if (b.contains("enter_to_finish")) h.enter_to_finish = to_bool(b["enter_to_finish"]);
        s.system_hotkeys = h;
    } else if (k == "permissions") {
        const Json& b = block(doc, key, EMPTY);
        PermissionSettings p;
        if (b.contains("allow_screenshots")) p.allow_screenshots = to_bool(b["allow_screenshots"]);
        s.permissions = p;
    } else if (k == "mcp") {
        const Json& b = block(doc, key, EMPTY);
        McpSettings m;
        if (b.contains("expose_agents_enabled")) m.expose_agents_enabled = to_bool(b["expose_agents_enabled"]);
        s.mcp = m;
    } else if (k == "orchestrator") {
        const Json& b = block(doc, key, EMPTY);
        OrchestratorSettings o;
        if (b.contains("provider")) o.provider = to_text(b["provider"], "provider").value_or(o.provider);
        if (b.contains("model")) o.model = to_text(b["model"], "model");
        if (b.contains("enabled")) o.enabled = to_bool(b["enabled"]);
        s.orchestrator = o;
    } else if (k == "stt") {
        const Json& b = block(doc, key, EMPTY);
        SttSettings t;
        if (b.contains("custom_vocabulary") && !b["custom_vocabulary"].is_null()) {
            const Json& list = b["custom_vocabulary"];
            if (!list.is_array()) throw SectionError("custom_vocabulary : liste attendue");
            for (const Json& w : list)
                if (auto text = to_text(w, "custom_vocabulary")) t.custom_vocabulary.push_back(*text);
        }
        s.stt = t;
    } else if (k == "keyboard") {
        const Json& b = block(doc, key, EMPTY);
        KeyboardSettings kb;
        if (b.contains("layout")) {
            const Json& l = b["layout"];
            kb.layout = l.is_string() && one_of(KEYBOARD_LAYOUTS, l.get<std::string>()) ? l.get<std::string>() : "auto";
        }
        s.keyboard = kb;
    } else if (k == "ui") {
        const Json& b = block(doc, key, EMPTY);
        UiSettings u;
        if (b.contains("capsule_x")) u.capsule_x = to_capsule_coordinate(b["capsule_x"]);
        if (b.contains("capsule_y")) u.capsule_y = to_capsule_coordinate(b["capsule_y"]);
        if (b.contains("capsule_locked")) u.capsule_locked = to_bool(b["capsule_locked"]);
        s.ui = u;
    } else if (k == "setup_completed") {
        s.setup_completed = doc.contains(key) && to_bool(doc[key]);
    } else if (k == "onboarding_completed") {
        s.onboarding_completed = doc.contains(key) && to_bool(doc[key]);
    } else if (k == "academy_completed") {
        std::set<int> lessons;
        if (doc.contains(key) && !doc[key].is_null()) {
            const Json& list = doc[key];
            if (!list.is_array()) throw SectionError("academy_completed : liste attendue");
            for (const Json& v : list) {
                std::optional<long long> n;
                if (v.is_number_float() && v.get<double>() != std::trunc(v.get<double>()))
                    n = std::nullopt;
                else if (v.is_number())
                    n = whole_number(v);
                else if (v.is_string())
                    n = parse_whole_text(v.get<std::string>());
                if (!n) {
                    logger()->warn("Leçon ignorée dans academy_completed: {}", dump_json(v, -1));
                    continue;
                }
                if (*n >= 1 && *n <= ACADEMY_TOTAL_LESSONS) lessons.insert(static_cast<int>(*n));
            }
        }
        if (s.onboarding_completed) lessons.insert(1);
        s.academy_completed = lessons;
    } else if (k == "removed_library_ids") {
        std::vector<std::string> ids;
        if (doc.contains(key) && !doc[key].is_null()) {
            const Json& list = doc[key];
            if (!list.is_array()) throw SectionError("removed_library_ids : liste attendue");
            for (const Json& v : list) {
                if (v.is_string())
                    ids.push_back(v.get<std::string>());
                else if (v.is_number_integer())
                    ids.push_back(dump_json(v, -1));
            }
        }
        s.removed_library_ids = ids;
    }
}

}  // namespace

std::optional<int> to_capsule_coordinate(const Json& v) {
    if (auto n = whole_number(v)) return clamp_int(*n);
    if (v.is_string())
        if (auto n = parse_whole_text(v.get<std::string>())) return clamp_int(*n);
    return std::nullopt;
}

Json Settings::to_json() const {
    Json j = Json::object();
    j["audio"] = {{"max_recording_seconds", audio.max_recording_seconds}};
    j["models"] = {{"stt", models.stt}, {"llm", models.llm}};
    j["system_hotkeys"] = {{"repeat", system_hotkeys.repeat},
                           {"history", system_hotkeys.history},
                           {"history_output_mode", system_hotkeys.history_output_mode},
                           {"escape", system_hotkeys.escape},
                           {"project_router", system_hotkeys.project_router},
                           {"enter_to_finish", system_hotkeys.enter_to_finish}};
    j["permissions"] = {{"allow_screenshots", permissions.allow_screenshots}};
    j["mcp"] = {{"expose_agents_enabled", mcp.expose_agents_enabled}};
    j["orchestrator"] = {{"provider", orchestrator.provider},
                         {"model", orchestrator.model ? Json(*orchestrator.model) : Json(nullptr)},
                         {"enabled", orchestrator.enabled}};
    j["stt"] = {{"custom_vocabulary", stt.custom_vocabulary}};
    j["keyboard"] = {{"layout", keyboard.layout}};
    j["ui"] = {{"capsule_x", ui.capsule_x ? Json(*ui.capsule_x) : Json(nullptr)},
               {"capsule_y", ui.capsule_y ? Json(*ui.capsule_y) : Json(nullptr)},
               {"capsule_locked", ui.capsule_locked}};
    j["setup_completed"] = setup_completed;
    j["onboarding_completed"] = onboarding_completed;
    j["academy_completed"] = Json::array();
    for (int n : academy_completed) j["academy_completed"].push_back(n);  // std::set: sorted
    j["removed_library_ids"] = removed_library_ids;
    return j;
}

SettingsManager::SettingsManager(fs::path filepath, fs::path defaults_folder)
    : filepath_(std::move(filepath)), defaults_folder_(std::move(defaults_folder)) {
    std::lock_guard lock(mutex_);
    load_locked();
}

void SettingsManager::reload() {
    std::function<void(int)> listener;
    int cap = 0;
    {
        std::lock_guard lock(mutex_);
        const int before = settings_.audio.max_recording_seconds;
        load_locked();
        cap = settings_.audio.max_recording_seconds;
        if (cap != before) listener = audio_listener_;
    }
    // The recorder follows the cap that memory holds again.
    if (listener) {
        try {
            listener(cap);
        } catch (const std::exception& e) {
            logger()->warn("Erreur notification audio: {}", e.what());
        }
    }
}

void SettingsManager::load_locked() {
    read_locked();
    stored_ = settings_;
    stored_failed_ = failed_;
}

void SettingsManager::read_locked() {
    remove_stale_temp_files(filepath_);
    settings_ = Settings{};
    failed_.clear();
    unreadable_.reset();
    save_failure_.reset();
    note_unreadable_file_locked();
    const Json doc = load_yaml_with_defaults(filepath_.filename().string(), filepath_.parent_path(), defaults_folder_);
    if (!doc.is_object()) {
        logger()->error("Erreur chargement settings: {}", "la racine n'est pas un dictionnaire");
        for (auto key : SETTINGS_KEYS) failed_.insert(std::string(key));
        return;
    }
    // Each section on its own: a malformed one keeps its defaults (and its stored content
    // on disk), every well-formed one is used.
    for (auto key : SETTINGS_KEYS) {
        try {
            load_section(doc, std::string(key).c_str(), settings_);
        } catch (const std::exception& e) {
            logger()->error("Erreur chargement settings: {}", e.what());
            failed_.insert(std::string(key));
        }
    }
}

// A settings.yaml that does not read: the defaults apply, a copy is kept aside at once and the
// user is told which file, where the copy is and how to restore it.
void SettingsManager::note_unreadable_file_locked() {
    const StoreFileRead file = read_store_file(filepath_);
    if (file.state == StoreFileRead::State::missing) return;
    const std::string name = filepath_.filename().string();
    if (file.state == StoreFileRead::State::unreadable) {
        // No copy can be made of what cannot be read: the file stays as it is and no save
        // replaces it.
        unreadable_ = file.error;
        logger()->error("{} illisible ({}) : réglages par défaut, aucun réglage enregistré", name, file.error);
        report_store_problem(
            {name,
             filepath_.string(),
             {},
             "Le fichier " + name + " est illisible (" + file.error +
                 ") : Orbelo utilise les réglages par défaut et n'enregistre aucun changement de réglage tant "
                 "qu'il ne peut pas être lu. Le fichier est gardé tel quel (" +
                 filepath_.string() +
                 "). Pour retrouver vos réglages, quittez Orbelo, rendez le fichier lisible (ou remettez une "
                 "sauvegarde à sa place), puis relancez Orbelo."});
        return;
    }
    const std::optional<std::string> text = file.text;
    std::string problem;
    {
        auto parsed = parse_yaml(*text);
        if (!parsed)
            problem = parsed.error().message;
        else if (!parsed->is_null() && !parsed->is_object())
            problem = "la racine n'est pas un dictionnaire";
    }
    if (problem.empty()) return;
    // Once per run: a reload of the same broken file keeps the first copy.
    for (const auto& known : store_problems())
        if (known.path == filepath_.string()) return;
    std::string copy;
    if (text) {
        const fs::path aside = set_aside_path(filepath_, "illisible");
        if (copy_file_private(filepath_, aside)) copy = aside.string();
    }
    logger()->error("{} illisible ({}) : réglages par défaut{}", name, problem,
                    copy.empty() ? std::string() : ", copie " + copy);
    report_store_problem({name, filepath_.string(), copy,
                          "Le fichier " + name + " est illisible : Orbelo utilise les réglages par défaut. " +
                              (copy.empty() ? std::string() : "Une copie est gardée dans " + copy + ". ") +
                              "Pour retrouver vos réglages, quittez Orbelo, corrigez le fichier (ou remettez la "
                              "copie à sa place sous le nom " +
                              name + "), puis relancez Orbelo."});
}

Json SettingsManager::managed_content_locked() const { return settings_.to_json(); }

Settings SettingsManager::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}
AudioSettings SettingsManager::audio() const { return settings().audio; }
ModelSettings SettingsManager::models() const { return settings().models; }
SystemHotkeySettings SettingsManager::system_hotkeys() const { return settings().system_hotkeys; }
PermissionSettings SettingsManager::permissions() const { return settings().permissions; }
McpSettings SettingsManager::mcp() const { return settings().mcp; }
OrchestratorSettings SettingsManager::orchestrator() const { return settings().orchestrator; }
SttSettings SettingsManager::stt() const { return settings().stt; }
KeyboardSettings SettingsManager::keyboard() const { return settings().keyboard; }
UiSettings SettingsManager::ui() const { return settings().ui; }
Json SettingsManager::get_all() const { return settings().to_json(); }

std::set<std::string> SettingsManager::failed_sections() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void SettingsManager::set_audio_listener(std::function<void(int)> listener) {
    std::lock_guard lock(mutex_);
    audio_listener_ = std::move(listener);
}

bool SettingsManager::save() {
    std::lock_guard write_lock(write_mutex_);
    // The content is taken inside the write lock, so the last save always carries the
    // latest values, whichever setter ran first.
    Json managed;
    Settings saving;
    std::set<std::string> failed;
    std::optional<std::string> unreadable;
    {
        std::lock_guard lock(mutex_);
        managed = managed_content_locked();
        saving = settings_;
        failed = failed_;
        unreadable = unreadable_;
    }
    auto refuse = [&](const Error& e) {
        logger()->error("Impossible de sauvegarder les settings: {} ({})", e.message, e.detail);
        std::lock_guard lock(mutex_);
        save_failure_ = Error(e.kind, "Réglages non enregistrés : " + e.message, e.detail);
        // What is shown is what the file holds: the change it refused goes.
        settings_ = stored_;
        failed_ = stored_failed_;
        return false;
    };

    Json disk = Json::object();
    std::error_code ec;
    const StoreFileRead file = read_store_file(filepath_);
    // What could not be read is not replaced: neither a file unreadable since the load, nor
    // one that became so since.
    if (unreadable || file.state == StoreFileRead::State::unreadable)
        return refuse(Error(ErrorKind::io,
                            "le fichier " + filepath_.string() + " est illisible (" +
                                (file.state == StoreFileRead::State::unreadable ? file.error : *unreadable) +
                                ") ; il est gardé tel quel",
                            "unreadable settings file"));
    if (file.state == StoreFileRead::State::read) {
        const std::optional<std::string> text = file.text;
        std::string problem;
        {
            auto parsed = parse_yaml(*text);
            if (!parsed)
                problem = parsed.error().message;
            else if (parsed->is_object())
                disk = *parsed;
            else if (!parsed->is_null())
                problem = "la racine n'est pas un dictionnaire";
        }
        if (!problem.empty()) {
            logger()->warn("settings.yaml illisible avant sauvegarde, clés inconnues perdues: {}", problem);
            // Nothing the user wrote is destroyed: the unreadable file is kept aside (the copy made
            // when it was read serves, when there is one).
            bool copied = false;
            for (const auto& known : store_problems())
                if (known.path == filepath_.string() && !known.copy.empty() && fs::exists(known.copy, ec))
                    copied = true;
            if (!copied) {
                const fs::path aside = set_aside_path(filepath_, "illisible");
                if (!write_file_atomic(aside, *text))
                    return refuse(
                        Error(ErrorKind::io,
                              "le fichier " + filepath_.string() +
                                  " est illisible et aucune copie n'a pu en être faite ; il est gardé tel quel",
                              "copy aside failed"));
                logger()->warn("Copie conservée: {}", aside.filename().string());
            }
        }
    }

    Json merged = Json::object();
    for (auto it = disk.begin(); it != disk.end(); ++it) {
        const bool is_managed = one_of(SETTINGS_KEYS, it.key());
        if (is_managed && !failed.count(it.key()))
            merged[it.key()] = managed[it.key()];
        else
            merged[it.key()] = it.value();
    }
    for (auto key : SETTINGS_KEYS) {
        const std::string k(key);
        if (!merged.contains(k)) merged[k] = managed[k];
    }

    const std::string content = std::string(HEADER) + dump_yaml(merged);
    if (auto made = create_private_folders(filepath_.parent_path()); !made) return refuse(made.error());
    auto written = write_file_atomic(filepath_, content);
    if (!written) return refuse(written.error());
    std::lock_guard lock(mutex_);
    save_failure_.reset();
    stored_ = std::move(saving);
    stored_failed_ = std::move(failed);
    return true;
}

std::optional<Error> SettingsManager::save_failure() const {
    std::lock_guard lock(mutex_);
    return save_failure_;
}

bool SettingsManager::update_stt(const std::vector<std::string>& words) {
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        settings_.stt.custom_vocabulary = words;
        touch_locked("stt");
    }
    save();
    return true;
}

bool SettingsManager::update_audio(const SettingValue& value) {
    if (!value || value->is_null()) return false;
    std::optional<long long> n = whole_number(*value);
    if (value->is_string()) n = parse_whole_text(value->get<std::string>());
    if (!n) return false;
    const int cap = static_cast<int>(std::clamp<long long>(*n, MIN_RECORDING_SECONDS, MAX_RECORDING_SECONDS));
    std::function<void(int)> listener;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        settings_.audio.max_recording_seconds = cap;
        touch_locked("audio");
        listener = audio_listener_;
    }
    // A cap the file refused is not the cap: the recorder keeps the one it has.
    if (save() && listener) {
        try {
            listener(cap);
        } catch (const std::exception& e) {
            std::printf("Erreur notification audio: %s\n", e.what());
            std::fflush(stdout);
        }
    }
    return true;
}

std::optional<std::string> check_model_id(std::string_view id) {
    const bool fits = id.size() <= MODEL_ID_MAX_CHARS && std::all_of(id.begin(), id.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '.' || c == '_' || c == '-' || c == ':' || c == '/' || c == '@' || c == '+';
                      });
    if (fits) return std::nullopt;
    return "Identifiant de modèle invalide : " + std::to_string(MODEL_ID_MAX_CHARS) +
           " caractères au plus, lettres, chiffres et . _ - : / @ +";
}

bool SettingsManager::update_models(const std::optional<std::string>& stt, const std::optional<std::string>& llm) {
    if (!stt && !llm) return false;
    for (const auto* id : {&stt, &llm})
        if (*id && check_model_id(**id)) {
            logger()->warn("Modèle refusé (identifiant invalide, {} octets)", (*id)->size());
            return false;
        }
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (stt) settings_.models.stt = *stt;
        if (llm) settings_.models.llm = *llm;
        touch_locked("models");
    }
    save();
    return true;
}

bool SettingsManager::update_permissions(const SettingValue& allow) {
    if (!allow || allow->is_null()) return false;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        settings_.permissions.allow_screenshots = to_bool(*allow);
        touch_locked("permissions");
    }
    save();
    return true;
}

bool SettingsManager::update_mcp(const SettingValue& expose) {
    if (!expose || expose->is_null()) return false;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        settings_.mcp.expose_agents_enabled = to_bool(*expose);
        touch_locked("mcp");
    }
    save();
    return true;
}

bool SettingsManager::update_orchestrator(const SettingValue& provider, const SettingValue& model,
                                          const SettingValue& enabled) {
    auto text_of = [](const Json& v) -> std::optional<std::string> {
        if (v.is_null()) return std::nullopt;
        if (v.is_string()) return v.get<std::string>();
        return dump_json(v, -1);
    };
    const bool give_provider = provider && !provider->is_null();
    const bool give_enabled = enabled && !enabled->is_null();
    if (!give_provider && !model && !give_enabled) return false;
    if (model && model->is_string() && check_model_id(model->get_ref<const std::string&>())) {
        logger()->warn("Modèle d'orchestrateur refusé (identifiant invalide)");
        return false;
    }
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (give_provider) settings_.orchestrator.provider = *text_of(*provider);
        if (model) settings_.orchestrator.model = text_of(*model);
        if (give_enabled) settings_.orchestrator.enabled = to_bool(*enabled);
        touch_locked("orchestrator");
    }
    save();
    return true;
}

bool SettingsManager::update_capsule_position(const Json& x, const Json& y) {
    const auto cx = to_capsule_coordinate(x);
    const auto cy = to_capsule_coordinate(y);
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.ui.capsule_x == cx && settings_.ui.capsule_y == cy) return false;
        settings_.ui.capsule_x = cx;
        settings_.ui.capsule_y = cy;
        touch_locked("ui");
    }
    save();
    return true;
}

bool SettingsManager::update_capsule_locked(const Json& locked) {
    const bool value = to_bool(locked);
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.ui.capsule_locked == value) return false;
        settings_.ui.capsule_locked = value;
        touch_locked("ui");
    }
    save();
    return true;
}

bool SettingsManager::update_keyboard(const SettingValue& layout) {
    if (!layout || !layout->is_string()) return false;
    const std::string name = ascii_lower(layout->get<std::string>());
    if (!one_of(KEYBOARD_LAYOUTS, name)) return false;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.keyboard.layout == name) return false;
        settings_.keyboard.layout = name;
        touch_locked("keyboard");
    }
    save();
    return true;
}

bool SettingsManager::update_system_hotkey(const std::string& hotkey_id, const std::optional<std::string>& new_key,
                                           const std::optional<std::string>& mode) {
    if (hotkey_id != "repeat" && hotkey_id != "history" && hotkey_id != "escape" && hotkey_id != "project_router")
        return false;
    const bool with_mode = hotkey_id == "history" && mode.has_value();
    if (with_mode && !one_of(HISTORY_OUTPUT_MODES, *mode)) return false;
    if (!new_key && !with_mode) return false;
    // A combination or nothing: this text reaches the keyboard hook.
    if (new_key && !new_key->empty() && !is_valid_hotkey(*new_key)) return false;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        auto& h = settings_.system_hotkeys;
        if (new_key) {
            if (hotkey_id == "repeat")
                h.repeat = *new_key;
            else if (hotkey_id == "history")
                h.history = *new_key;
            else if (hotkey_id == "escape")
                h.escape = *new_key;
            else
                h.project_router = *new_key;
        }
        if (with_mode) h.history_output_mode = *mode;
        touch_locked("system_hotkeys");
    }
    save();
    return true;
}

bool SettingsManager::set_enter_to_finish(const Json& value) {
    const bool v = to_bool(value);
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.system_hotkeys.enter_to_finish == v) return false;
        settings_.system_hotkeys.enter_to_finish = v;
        touch_locked("system_hotkeys");
    }
    save();
    return true;
}

bool SettingsManager::set_setup_completed(bool value) {
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        settings_.setup_completed = value;
        touch_locked("setup_completed");
    }
    save();
    return true;
}

void SettingsManager::mark_library_id_removed(const std::string& library_id) {
    if (library_id.empty()) return;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        auto& ids = settings_.removed_library_ids;
        if (std::find(ids.begin(), ids.end(), library_id) != ids.end()) return;
        ids.push_back(library_id);
        touch_locked("removed_library_ids");
    }
    save();
}

bool SettingsManager::is_library_id_removed(const std::string& library_id) const {
    std::lock_guard lock(mutex_);
    const auto& ids = settings_.removed_library_ids;
    return std::find(ids.begin(), ids.end(), library_id) != ids.end();
}

bool SettingsManager::restore_library_id(const std::string& library_id) {
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        auto& ids = settings_.removed_library_ids;
        auto it = std::find(ids.begin(), ids.end(), library_id);
        if (it == ids.end()) return false;
        ids.erase(it);
        touch_locked("removed_library_ids");
    }
    save();
    return true;
}

std::vector<std::string> SettingsManager::removed_library_ids() const {
    std::lock_guard lock(mutex_);
    return settings_.removed_library_ids;
}

bool SettingsManager::mark_onboarding_completed() {
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.onboarding_completed && settings_.academy_completed.count(1)) return false;
        settings_.onboarding_completed = true;
        settings_.academy_completed.insert(1);
        touch_locked("onboarding_completed");
        touch_locked("academy_completed");
    }
    save();
    return true;
}

bool SettingsManager::mark_lesson_completed(int lesson_num) {
    if (lesson_num < 1 || lesson_num > ACADEMY_TOTAL_LESSONS) return false;
    std::lock_guard writes(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (settings_.academy_completed.count(lesson_num)) return false;
        settings_.academy_completed.insert(lesson_num);
        touch_locked("academy_completed");
        if (lesson_num == 1) {
            settings_.onboarding_completed = true;
            touch_locked("onboarding_completed");
        }
    }
    save();
    return true;
}

std::map<int, bool> SettingsManager::get_academy_progress() const {
    std::lock_guard lock(mutex_);
    std::map<int, bool> progress;
    for (int n = 1; n <= ACADEMY_TOTAL_LESSONS; ++n) progress[n] = settings_.academy_completed.count(n) > 0;
    return progress;
}

SettingsManager& get_settings_manager() {
    return instance_from<SettingsManager>(
        [] { return std::make_tuple(get_user_file_path(SettingsManager::FILENAME), defaults_dir()); });
}
AudioSettings get_audio_settings() { return get_settings_manager().audio(); }
UiSettings get_ui_settings() { return get_settings_manager().ui(); }

}  // namespace orbelo
