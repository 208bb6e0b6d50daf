/*
 * Opens applications, files, web addresses and settings panels, searches for files, and reads
 * battery, Wi-Fi and microphone state on macOS, Windows and Linux. run_system_mcp() joins a
 * SystemServer to the MCP loop; a tool call reaches call(), which checks the arguments, picks the
 * method and returns its JSON. Most readings have two halves: a platform command is run, and a
 * parse function that touches no system turns its output into JSON. open_path() resolves a file
 * and puts it through the path checks before the opener sees it, and find_files() leaves out paths
 * by some of the same checks. The application index is built on first use and then reused.
 */
#include "mcp/system/system_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orbelo::system_mcp {

// The platform is fixed when compiling, and a target that is neither Apple nor Windows counts as
// Linux. The methods below branch on options_.os at run time instead.
Os current_os() {
#if defined(__APPLE__)
    return Os::mac;
#elif defined(_WIN32)
    return Os::windows;
#else
    return Os::linux;
#endif
}

namespace {

const char* const BLOCKED_TEXT =
    "Chemin sensible refuse (dotfile / credentials / secrets). Demande explicitement avec un "
    "chemin non sensible.";
const char* const EXECUTABLE_TEXT =
    "Fichier executable refuse (programme, script ou raccourci). Ouvre-le toi-meme si besoin.";

// Searched for as plain pieces of the lower-cased path, so entries must be lower case and may span
// a slash, as .config/gh does.
const char* const REFUSED_SEGMENTS[] = {".ssh",    ".aws",   ".gnupg",     ".kube",
                                        ".docker", ".netrc", ".config/gh", "application support/orbelo"};
// Searched for anywhere in the lower-cased last component: my_credentials.txt is refused just as
// credentials is.
const char* const REFUSED_NAMES[] = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "credentials", "secrets"};
// Compared whole with a lower-cased extension, so entries need their dot and must be lower case.
const char* const EXECUTABLE_EXTENSIONS[] = {".desktop", ".sh",      ".exe",  ".bat", ".cmd", ".ps1",      ".lnk",
                                             ".app",     ".command", ".py",   ".pyw", ".jar", ".appimage", ".run",
                                             ".pl",      ".rb",      ".jnlp", ".vbs", ".msi", ".scr"};
// /run covers /run/media too, which is why refused_place() tests for that folder before it goes
// through this list.
const char* const SYSTEM_PLACES[] = {"/proc", "/sys", "/dev", "/run", "/etc", "/boot"};

// One settings panel: the name a caller gives and the address to open on each platform. There is
// no Linux column, and the panel methods treat Linux as having no panels.
struct Panel {
    const char* name;
    const char* mac;
    const char* windows;
};
// Names must be lower case, because open_settings() lower-cases the request before comparing. Two
// names may share an address, as sound_input and sound_output do on Windows.
const Panel PANELS[] = {
    {"sound", "x-apple.systempreferences:com.apple.preference.sound", "ms-settings:sound"},
    {"sound_input", "x-apple.systempreferences:com.apple.preference.sound?input", "ms-settings:sound-devices"},
    {"sound_output", "x-apple.systempreferences:com.apple.preference.sound?output", "ms-settings:sound-devices"},
    {"wifi", "x-apple.systempreferences:com.apple.preference.network?Wi-Fi", "ms-settings:network-wifi"},
    {"network", "x-apple.systempreferences:com.apple.preference.network", "ms-settings:network-status"},
    {"bluetooth", "x-apple.systempreferences:com.apple.preference.bluetooth", "ms-settings:bluetooth"},
    {"displays", "x-apple.systempreferences:com.apple.preference.displays", "ms-settings:display"},
    {"keyboard", "x-apple.systempreferences:com.apple.preference.keyboard", "ms-settings:keyboard"},
    {"trackpad", "x-apple.systempreferences:com.apple.preference.trackpad", "ms-settings:devices-touchpad"},
    {"mouse", "x-apple.systempreferences:com.apple.preference.mouse", "ms-settings:mousetouchpad"},
    {"accessibility", "x-apple.systempreferences:com.apple.preference.universalaccess", "ms-settings:easeofaccess"},
    {"privacy", "x-apple.systempreferences:com.apple.preference.security?Privacy", "ms-settings:privacy"},
    {"privacy_microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
     "ms-settings:privacy-microphone"},
    {"privacy_camera", "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera",
     "ms-settings:privacy-webcam"},
    {"battery", "x-apple.systempreferences:com.apple.preference.battery", "ms-settings:batterysaver"},
    {"notifications", "x-apple.systempreferences:com.apple.preference.notifications", "ms-settings:notifications"},
    {"users", "x-apple.systempreferences:com.apple.preferences.users", "ms-settings:yourinfo"},
    {"date_time", "x-apple.systempreferences:com.apple.preference.datetime", "ms-settings:dateandtime"},
    {"general", "x-apple.systempreferences:com.apple.preference.general", "ms-settings:"},
};

std::string lower_ascii(std::string s) {
    // std::tolower has undefined behaviour for negative values other than EOF, so bytes above 127
    // must pass through unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Seconds since the epoch, with the nanoseconds as the fraction. ok tells a failed stat apart from
// a real time of 0. stat follows links, so a link reports the time of its target.
double mtime_of(const fs::path& p, bool& ok) {
    struct stat st {};
    ok = ::stat(p.c_str(), &st) == 0;
    if (!ok) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Thrown by required_text() and caught in call(). It does not derive from std::exception, so it
// needs a catch clause of its own there.
struct MissingArgument {
    std::string name;
};

// An absent key and an explicit null both count as missing, while an empty string is accepted. A
// value that is not text is passed on as its JSON spelling, so the number 42 becomes the text 42.
std::string required_text(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) throw MissingArgument{name};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

bool starts_with_web_scheme(const std::string& t) {
    std::string l = lower_ascii(t.substr(0, 8));
    return l.starts_with("http://") || l.starts_with("https://");
}

std::string expand_home(const std::string& p, const fs::path& home) {
    if (p == "~") return home.string();
    // substr(2) drops the slash as well as the tilde, because appending a path that starts with a
    // slash would discard home. A form such as ~name/x is returned unchanged.
    if (p.starts_with("~/")) return (home / p.substr(2)).string();
    return p;
}

}  // namespace

// ------------------------------------------------------------------ matching

double similarity(std::u32string_view a, std::u32string_view b) {
    // Two empty texts count as equal; without this line the final division would be 0 by 0.
    if (a.empty() && b.empty()) return 1.0;
    // Matching characters of the longest-block recursion.
    std::function<std::size_t(std::size_t, std::size_t, std::size_t, std::size_t)> matches =
        [&](std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) -> std::size_t {
        // best is the length of the longest common block found so far in the two ranges; bi and bj
        // are where it starts in a and in b.
        std::size_t best = 0, bi = alo, bj = blo;
        // row[x]: length of the common block ending at a[i], b[blo + x - 1].
        std::vector<std::size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
        for (std::size_t i = alo; i < ahi; ++i) {
            for (std::size_t j = blo; j < bhi; ++j) {
                // Extends the block that ended one character earlier in both texts. Slot 0 of
                // either row is never written and stays 0, so the first column needs no special
                // case.
                std::size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
                cur[j - blo + 1] = k;
                // Strictly longer only: ties keep the block starting first in a, then in b.
                if (k > best) {
                    best = k;
                    bi = i + 1 - k;
                    bj = j + 1 - k;
                }
            }
            // The next pass overwrites each slot of cur except slot 0, so the old row can be
            // reused without clearing it.
            std::swap(prev, cur);
        }
        if (best == 0) return 0;
        // The block splits both ranges, and the parts to its left and right are searched the same
        // way, so matches count only in matching order. Each call covers shorter ranges than its
        // caller, which ends the recursion. For abxcd and abcd the first block is ab, then cd is
        // found on the right, so the total is 4.
        return best + matches(alo, bi, blo, bj) + matches(bi + best, ahi, bj + best, bhi);
    };
    std::size_t m = matches(0, a.size(), 0, b.size());
    // The result runs from 0 to 1, since a matched character counts once for each text. With 4
    // matches in texts of 5 and 4 characters it is 8 / 9, about 0.89.
    return 2.0 * static_cast<double>(m) / static_cast<double>(a.size() + b.size());
}

// Gives a whole score from 0 to 100, ignoring case and comparing code points, so an accented
// letter stored as one code point counts as one character. chrome against google chrome has 6
// matches in 6 + 13 characters: 12 / 19 is 0.63, hence 63.
int match_score(const std::string& query, const std::string& name) {
    auto a = utf8_code_points(utf8_lower(query), U'\uFFFD');
    auto b = utf8_code_points(utf8_lower(name), U'\uFFFD');
    // The cast drops the fraction; the small addition keeps a product that rounding left just
    // under a whole number from losing a point.
    return static_cast<int>(100.0 * similarity(a, b) + 1e-9);
}

// ------------------------------------------------------------------ paths

bool is_sensitive_path(const std::string& path) {
    // Judges the text of the path alone, so the file need not exist and links are not followed. A
    // caller that wants the target judged must pass the resolved path as well, as open_path()
    // does.
    fs::path p(path);
    for (const auto& part : p) {
        std::string s = part.string();
        // A leading dot on one component is enough, so /home/u/.cache/x is refused for its folder.
        // The components . and .. are spared because they are steps in a path, not hidden names.
        if (s.size() > 1 && s.front() == '.' && s != "..") return true;
    }
    std::string l = utf8_lower(path);
    for (const char* seg : REFUSED_SEGMENTS)
        if (l.find(seg) != std::string::npos) return true;
    std::string name = utf8_lower(p.filename().string());
    for (const char* pat : REFUSED_NAMES)
        if (name.find(pat) != std::string::npos) return true;
    // A name such as prod.env has no leading dot and gets past the component test above; its
    // ending is caught here.
    return name.starts_with(".env") || name.ends_with(".env");
}

namespace {

// A script, a program or a desktop entry by its first bytes, whatever its name says.
bool launcher_content(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last component is a link, O_NONBLOCK keeps it from
    // waiting on a pipe without a writer, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    // An empty file has no first bytes to judge, and a failed read ends the same way.
    if (n <= 0) return false;
    std::string_view head(buf, static_cast<std::size_t>(n));
    // A UTF-8 byte order mark would hide the marker that follows it, so it is skipped before the
    // comparisons.
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    // The second literal is written in two pieces because the E of ELF is a hexadecimal digit and
    // would otherwise be read as part of the \x escape.
    if (head.starts_with("#!") || head.starts_with("\x7F"
                                                   "ELF"))
        return true;
    // A desktop entry: its first line that is neither blank nor a comment is its group.
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string line = trim(std::string(head.substr(0, nl)));
        // Drops the line just taken together with its break. Without a break the rest of the
        // buffer was the last line, and emptying head ends the loop.
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        return line == "[Desktop Entry]";
    }
    return false;
}

}  // namespace

// Goes from the cheapest test to the dearest: the name, then the permission bits, then the first
// bytes. The name test needs no existing file and applies to folders too, so Notes.app is caught
// by it; the other two apply only to regular files.
bool is_executable_target(const fs::path& path) {
    // "run.desktop." and "run.desktop " are opened as run.desktop.
    std::string name = path.filename().string();
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // Setup.EXE followed by a dot has lost that dot in the loop above, so its extension comes out
    // as .exe and matches the list.
    std::string ext = lower_ascii(fs::path(name).extension().string());
    for (const char* e : EXECUTABLE_EXTENSIONS)
        if (ext == e) return true;
    std::error_code ec;
    // fs::status follows links, so the type and permission bits are those of the target.
    auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    using fs::perms;
    // One execute bit is enough, whether it is for the owner, the group or others.
    if ((st.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none) return true;
    return launcher_content(path);
}

// Returns the reason for a refusal, or an empty string if the place is acceptable. It expects a
// path already free of links, as fs::canonical gives, because the folder comparisons are made on
// the path as it stands.
std::string refused_place(const fs::path& resolved, const std::vector<fs::path>& private_folders) {
    // Removable media are mounted under /run/media: the user's own files.
    if (!path_inside(resolved, "/run/media"))
        for (const char* place : SYSTEM_PLACES)
            if (path_inside(resolved, place)) return "system";
    for (const auto& folder : private_folders)
        if (path_inside(resolved, folder)) return "private";
    struct stat st {};
    // lstat does not follow a final link, so a path that has turned into a link since it was
    // resolved shows up as one and is refused below.
    if (::lstat(resolved.c_str(), &st) != 0) return "unreadable";
    // Folders must return before the link count is looked at, since many file systems count the .
    // and .. entries and give an ordinary folder more than one link.
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode)) return "special";  // a device, a pipe, a socket, or a link again
    // More than one link means the same file has another name, which may lie in a refused folder
    // without this path showing it.
    if (st.st_nlink > 1) return "hard link";
    return {};
}

// Takes a folder from the user's user-dirs.dirs file, or else from the default names. The first
// line with the right key and a usable value wins; a value that is neither absolute nor under
// $HOME is passed over. The folder returned need not exist.
fs::path xdg_user_dir(const fs::path& home, const std::string& xdg_name) {
    static const std::map<std::string, std::pair<const char*, const char*>> DEFAULTS = {
        {"DOCUMENTS", {"Documents", "Documents"}}, {"DOWNLOAD", {"Downloads", "Téléchargements"}},
        {"DESKTOP", {"Desktop", "Bureau"}},        {"PICTURES", {"Pictures", "Images"}},
        {"MUSIC", {"Music", "Musique"}},           {"VIDEOS", {"Videos", "Vidéos"}},
    };
    fs::path config = env_or("XDG_CONFIG_HOME", (home / ".config").string());
    std::ifstream in(config / "user-dirs.dirs");
    std::string line, key = "XDG_" + xdg_name + "_DIR=";
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::string v = line.substr(key.size());
        // Quotes are removed only as a pair, and the length test keeps a lone quote from counting
        // as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The six characters of $HOME/ are cut off, slash included, so that the rest joins on
        // below home: $HOME/Perso gives the folder Perso there.
        if (v.starts_with("$HOME/")) return home / v.substr(6);
        if (v == "$HOME") return home;
        if (v.starts_with("/")) return v;
    }
    auto it = DEFAULTS.find(xdg_name);
    if (it == DEFAULTS.end()) return home;
    std::error_code ec;
    fs::path english = home / it->second.first, french = home / it->second.second;
    // The French folder is used only if it exists and the English one does not. If neither exists
    // the English path is returned.
    if (!fs::exists(english, ec) && fs::exists(french, ec)) return french;
    return english;
}

// ------------------------------------------------------------------ readings

namespace {

// Returns the first whole run of digits directly followed by suffix. In the text 65536 / 100% the
// run 65536 is followed by a blank and passed over, and 100 is returned.
std::optional<std::string> first_number_before(const std::string& s, char suffix) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) continue;
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < s.size() && s[j] == suffix && (i == 0 || !std::isdigit(static_cast<unsigned char>(s[i - 1]))))
            return s.substr(i, j - i);
        // The loop's own ++i then steps over the character that ended the run; it is not a digit,
        // so no number is missed.
        i = j;
    }
    return std::nullopt;
}

// The number after `key`, blanks, ':' or '=' and blanks.
std::optional<long long> number_after(const std::string& s, const std::string& key) {
    // Only the first occurrence of key is tried. EstimatedChargeRemaining : 87 gives 87, while a
    // key with no separator or no digits after it gives nothing.
    auto pos = s.find(key);
    if (pos == std::string::npos) return std::nullopt;
    std::size_t i = pos + key.size();
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return std::nullopt;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i) return std::nullopt;
    // Eighteen digits always fit in a long long, so cutting the run there keeps std::stoll from
    // throwing on an overlong number.
    return std::stoll(s.substr(i, std::min<std::size_t>(j - i, 18)));
}

// Accepts LF and CRLF endings alike. A line break at the very end of the text adds no empty last
// line.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

// Reads the text printed by pmset. The fragment 87%; discharging; 3:42 remaining gives percent 87,
// charging false and time_remaining 3h42.
Json parse_pmset(const std::string& out) {
    if (blank(out)) return {{"available", false}};
    Json r = Json::object();
    auto pct = first_number_before(out, '%');
    std::string l = lower_ascii(out);
    // The word discharging contains charging, so it is looked for first and rules the other out.
    // The text AC Power is enough to report charging when discharging is absent.
    bool discharging = l.find("discharging") != std::string::npos;
    bool charging =
        !discharging && (out.find("AC Power") != std::string::npos || l.find("; charging") != std::string::npos);
    r["percent"] = pct ? Json(std::stoi(*pct)) : Json(nullptr);
    r["charging"] = charging;
    r["time_remaining"] = nullptr;
    // "<h>:<mm>" followed by blanks and "remaining".
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(out[i]))) continue;
        std::size_t j = i;
        while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j]))) ++j;
        // Minutes must be exactly two digits: 3:42 qualifies and 3:425 does not. The bounds are
        // tested before each character is read, so a time at the very end of the text is no
        // problem.
        if (j + 2 < out.size() && out[j] == ':' && std::isdigit(static_cast<unsigned char>(out[j + 1])) &&
            std::isdigit(static_cast<unsigned char>(out[j + 2])) &&
            (j + 3 >= out.size() || !std::isdigit(static_cast<unsigned char>(out[j + 3])))) {
            std::size_t k = j + 3;
            std::size_t b = k;
            while (k < out.size() && (out[k] == ' ' || out[k] == '\t')) ++k;
            if (k > b && out.compare(k, 9, "remaining") == 0) {
                r["time_remaining"] = out.substr(i, j - i) + "h" + out.substr(j + 1, 2);
                break;
            }
        }
        i = j;
    }
    // Without a percentage the reading is marked unavailable, though the other fields are still
    // present.
    r["available"] = pct.has_value();
    return r;
}

Json parse_networksetup(const std::string& out) {
    if (blank(out)) return {{"available", false}, {"connected", false}};
    std::string l = lower_ascii(out);
    if (l.find("not associated") != std::string::npos || l.find("off") != std::string::npos)
        return {{"available", true}, {"connected", false}, {"ssid", nullptr}};
    Json ssid = nullptr;
    for (const auto& line : lines_of(out)) {
        auto pos = line.find("Current Wi-Fi Network:");
        if (pos == std::string::npos) continue;
        // 22 is the length of the label looked for above, so v is what follows its colon. An empty
        // name leaves ssid null, and connected then comes out false.
        std::string v = trim(line.substr(pos + 22));
        if (!v.empty()) ssid = v;
        break;
    }
    return {{"available", true}, {"connected", !ssid.is_null()}, {"ssid", ssid}};
}

Json parse_osascript_volume(const std::string& out) {
    std::string t = trim(out);
    if (t.empty()) return {{"available", false}};
    // Text other than digits, such as an error phrase, means that there is no reading. The limit
    // of nine digits keeps the number within an int, so std::stoi cannot throw.
    if (!std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        t.size() > 9)
        return {{"available", false}};
    int v = std::stoi(t);
    // This reading carries no separate mute flag, so a volume of 0 is what counts as muted.
    return {{"available", true}, {"muted", v == 0}, {"input_volume", v}};
}

Json parse_windows_battery(const std::string& out) {
    if (blank(out)) return {{"available", false}};
    auto pct = number_after(out, "EstimatedChargeRemaining");
    auto status = number_after(out, "BatteryStatus");
    // The two numbers are independent: without a status charging is false, and without a
    // percentage percent is null and available is false.
    return {{"percent", pct ? Json(*pct) : Json(nullptr)},
            {"charging", status && *status == 2},
            {"time_remaining", nullptr},
            {"available", pct.has_value()}};
}

Json parse_netsh(const std::string& out) {
    if (blank(out)) return {{"available", false}, {"connected", false}};
    bool connected = false;
    bool state_seen = false;
    Json ssid = nullptr;
    for (const auto& line : lines_of(out)) {
        std::string t = trim(line);
        auto colon = t.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(t.substr(0, colon));
        // The line is split at its first colon only, so a network name that contains colons stays
        // whole.
        std::string value = trim(t.substr(colon + 1));
        // Keys are compared whole, so a BSSID line is not taken for SSID. Only the first State
        // line counts, and only the first word of its value, so disconnected does not pass for
        // connected.
        if (!state_seen && key == "State") {
            state_seen = true;
            std::string word = value.substr(0, value.find_first_of(" \t"));
            connected = lower_ascii(word) == "connected";
        } else if (key == "SSID" && ssid.is_null() && !value.empty()) {
            ssid = value;
        }
    }
    // A name listed while the state is anything but connected is dropped, so ssid is set only
    // together with connected.
    if (!connected) ssid = nullptr;
    return {{"available", true}, {"connected", connected}, {"ssid", ssid}};
}

Json parse_nmcli_wifi(const std::string& out) {
    if (blank(out)) return {{"available", false}, {"connected", false}};
    // nmcli -t -f ACTIVE,SSID dev wifi: "yes:<ssid>" with ':' and '\' escaped by '\'.
    for (const auto& line : lines_of(out)) {
        if (!line.starts_with("yes:")) continue;
        std::string ssid;
        for (std::size_t i = 4; i < line.size(); ++i) {
            // Steps over the backslash and keeps the character it protects: yes:Bar\:1 gives
            // Bar:1. A backslash at the very end has nothing to protect and is kept itself.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            ssid.push_back(line[i]);
        }
        // An active line with an empty name is passed over and the search goes on; if no active
        // line has a name, the answer is not connected.
        if (!ssid.empty()) return {{"available", true}, {"connected", true}, {"ssid", ssid}};
    }
    return {{"available", true}, {"connected", false}, {"ssid", nullptr}};
}

// The mute text decides whether there is a reading at all. If only the volume text lacks a
// percentage, the answer is still available, with input_volume null.
Json parse_pactl_mic(const std::string& mute_out, const std::string& volume_out) {
    std::string m = lower_ascii(trim(mute_out));
    if (!m.starts_with("mute:")) return {{"available", false}};
    bool muted = trim(m.substr(5)) == "yes";
    auto pct = first_number_before(volume_out, '%');
    // Six digits always fit in an int, so the cut keeps std::stoi from overflowing.
    Json volume = pct ? Json(std::stoi(pct->substr(0, 6))) : Json(nullptr);
    // A volume of 0 counts as muted even when the mute flag says no.
    return {{"available", true}, {"muted", muted || (pct && volume == 0)}, {"input_volume", volume}};
}

// Each entry of dir is one power supply described by small files. The first whose type is Battery
// and whose capacity is one to three digits is reported, and later batteries are not added to it.
// A missing file reads as empty text, so an entry without a capacity is skipped, while one without
// a status is just not charging.
Json read_linux_battery(const fs::path& dir) {
    std::error_code ec;
    // The forms that take ec report errors there instead of throwing, so a missing or unreadable
    // dir ends the loop and the reading is unavailable.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto read = [&](const char* name) {
            std::ifstream in(it->path() / name);
            std::string s;
            std::getline(in, s);
            return trim(s);
        };
        if (read("type") != "Battery") continue;
        std::string cap = read("capacity");
        if (cap.empty() || cap.size() > 3 ||
            !std::all_of(cap.begin(), cap.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        std::string status = lower_ascii(read("status"));
        return {{"percent", std::stoi(cap)},
                {"charging", status == "charging"},
                {"time_remaining", nullptr},
                {"available", true}};
    }
    return {{"available", false}};
}

// Splits an Exec line into program and arguments without a shell. Double quotes group words, a
// backslash inside them keeps the next character, and field codes vanish: firefox --new-window %u
// gives firefox and --new-window.
std::vector<std::string> parse_desktop_exec(const std::string& exec) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                cur.push_back(exec[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                cur.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            quoted = in_word = true;
        } else if (c == ' ' || c == '\t') {
            // in_word decides, not the length of cur, so an empty argument written as a pair of
            // quotes and followed by a blank is kept.
            if (in_word) out.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '%' && i + 1 < exec.size()) {
            char code = exec[++i];
            if (code == '%') cur.push_back('%');
            // %% is a real percent sign and starts a word. Other codes leave in_word as it was, so
            // a lone %f between blanks adds no empty argument.
            in_word = in_word || code == '%';
            // Field codes (%f %u %i %c %k ...) stand for nothing when no file is given.
        } else {
            cur.push_back(c);
            in_word = true;
        }
    }
    if (in_word && !cur.empty()) out.push_back(cur);
    return out;
}

// ------------------------------------------------------------------ server

SystemServer::SystemServer(SystemServerOptions options) : options_(std::move(options)) {}

fs::path SystemServer::home() const { return env_or("HOME", "/"); }

// A command that cannot start or runs out of time gives empty text, which the parsers report as
// unavailable. The exit code is not looked at, so what a failing command printed is still parsed.
std::string SystemServer::run_reading(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stderr_mode = OutputMode::discard;
    auto r = run_process(std::move(o), {}, options_.reading_timeout);
    if (!r || r->timed_out) return {};
    return r->stdout_text;
}

// Returns an empty string on success, the word timeout when the limit ran out, and otherwise a
// message for the user. Callers that set a limit compare with that exact word to put their own
// text in its place. With wait_limit false the opener may take as long as it likes.
std::string SystemServer::open_with_os(const std::string& target, bool wait_limit) {
    std::vector<std::string> argv;
    switch (options_.os) {
        case Os::mac: argv = {"open", target}; break;
        case Os::windows: argv = {"explorer", target}; break;
        case Os::linux: argv = {"xdg-open", target}; break;
    }
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stdout_mode = OutputMode::discard;
    o.stderr_mode = OutputMode::capture;
    auto r = run_process(std::move(o), {}, wait_limit ? std::optional(options_.open_timeout) : std::nullopt);
    if (!r) return r.error().message;
    if (r->timed_out) return "timeout";
    // explorer answers 1 even when it opened the target.
    if (r->exit_code != 0 && options_.os != Os::windows) {
        std::string err = trim(r->stderr_text);
        // With nothing on stderr the exit code becomes the message, because an empty string would
        // tell the caller that the target was opened.
        return err.empty() ? "code de sortie " + std::to_string(r->exit_code) : err;
    }
    return {};
}

// Scans the disk once and keeps the list, so an application installed after the first call is not
// seen through this index. open_app() holds pointers into the list while it works, so it must not
// change during that call.
const std::vector<AppEntry>& SystemServer::app_index() {
    if (index_) return *index_;
    index_.emplace();
    auto& idx = *index_;
    // Names already taken. The first entry found wins, so the order of the folders below is an
    // order of precedence.
    std::set<std::string> seen;
    std::error_code ec;
    if (options_.os == Os::mac) {
        for (const fs::path& dir :
             {fs::path("/Applications"), fs::path("/System/Applications"), home() / "Applications"}) {
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                std::string file = it->path().filename().string();
                if (!file.ends_with(".app") || !seen.insert(file).second) continue;
                // Cuts the four characters of .app to get the shown name. The argument list stays
                // empty, since macOS opens the bundle by its path.
                idx.push_back({file.substr(0, file.size() - 4), it->path().string(), {}});
            }
            ec.clear();
        }
    } else if (options_.os == Os::windows) {
        std::vector<fs::path> roots;
        if (const char* appdata = std::getenv("APPDATA"))
            roots.push_back(fs::path(appdata) / "Microsoft/Windows/Start Menu/Programs");
        roots.push_back(fs::path(env_or("PROGRAMDATA", "C:\\ProgramData")) / "Microsoft/Windows/Start Menu/Programs");
        for (const auto& root : roots) {
            for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                std::string file = it->path().filename().string();
                if (lower_ascii(it->path().extension().string()) != ".lnk") continue;
                // .lnk has four characters in upper or lower case, so the same cut fits a name
                // ending in .LNK.
                std::string name = file.substr(0, file.size() - 4);
                if (!seen.insert(utf8_lower(name)).second) continue;
                idx.push_back({name, it->path().string(), {}});
            }
            ec.clear();
        }
    } else {
        // The user's own data folder comes before the shared ones, so with equal names the user's
        // entry is the one kept.
        std::vector<fs::path> roots{fs::path(env_or("XDG_DATA_HOME", (home() / ".local/share").string())) /
                                    "applications"};
        std::stringstream dirs(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty()) roots.push_back(fs::path(d) / "applications");
        for (const auto& root : roots) {
            for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                if (it->path().extension() != ".desktop") continue;
                std::ifstream in(it->path());
                std::string line, name, name_fr, exec, type;
                bool in_entry = false, hidden = false;
                while (std::getline(in, line)) {
                    if (!line.empty() && line.front() == '[') {
                        // Keys count only inside the main group. Other groups, such as those for
                        // extra actions, have a Name and Exec of their own that would overwrite
                        // the application's.
                        in_entry = line.starts_with("[Desktop Entry]");
                        continue;
                    }
                    if (!in_entry) continue;
                    if (line.starts_with("Name="))
                        name = trim(line.substr(5));
                    else if (line.starts_with("Name[fr]="))
                        name_fr = trim(line.substr(9));
                    else if (line.starts_with("Exec="))
                        exec = trim(line.substr(5));
                    else if (line.starts_with("Type="))
                        type = trim(line.substr(5));
                    else if (line == "NoDisplay=true" || line == "Hidden=true")
                        hidden = true;
                }
                // The French name is preferred when there is one, and it is then the only name a
                // request is scored against.
                std::string shown = name_fr.empty() ? name : name_fr;
                // Tested before the name is recorded in seen, so a hidden or incomplete entry does
                // not block a usable one with the same name in a later folder.
                if (hidden || type != "Application" || shown.empty() || exec.empty()) continue;
                if (!seen.insert(utf8_lower(shown)).second) continue;
                idx.push_back({shown, it->path().string(), parse_desktop_exec(exec)});
            }
            ec.clear();
        }
    }
    return idx;
}

// Starts an application only if the best match is both strong and clearly ahead of the next.
// Otherwise it starts nothing and returns the candidates with their scores, for the caller to
// choose from.
Json SystemServer::open_app(const std::string& name) {
    if (trim(name).empty()) return {{"status", "not_found"}, {"query", name}};
    struct Scored {
        const AppEntry* entry;
        int score;
    };
    std::vector<Scored> scored;
    for (const auto& e : app_index()) {
        int s = match_score(name, e.name);
        if (s >= MATCH_THRESHOLD) scored.push_back({&e, s});
    }
    // The sort is stable, so applications with equal scores stay in index order, and the cut to
    // MAX_MATCHES drops the weakest.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > MAX_MATCHES) scored.resize(MAX_MATCHES);
    if (scored.empty()) return {{"status", "not_found"}, {"query", name}};
    // A sole match is measured against 0, so its lead is its whole score. Two equal best scores
    // leave a lead of 0, however high they are.
    int second = scored.size() > 1 ? scored[1].score : 0;
    if (scored[0].score >= OPEN_SCORE && scored[0].score - second >= DISAMBIG_GAP) {
        const AppEntry& app = *scored[0].entry;
        std::string error;
        // On Linux the program is started directly from its parsed Exec arguments; elsewhere the
        // path found by the index goes to the system's opener.
        if (options_.os == Os::linux) {
            if (app.exec.empty()) {
                error = "Commande de lancement absente";
            } else {
                ProcessOptions o;
                o.argv = app.exec;
                o.stdout_mode = OutputMode::discard;
                o.stderr_mode = OutputMode::discard;
                // The application is not waited for, since it may run for hours; what can be
                // reported here is a failure to start.
                auto child = ChildProcess::spawn(std::move(o));
                if (child)
                    (*child)->release();
                else
                    error = child.error().message;
            }
        } else {
            error = open_with_os(app.path);
            if (error == "timeout") error = "Timeout : open a depasse 10s";
        }
        if (!error.empty()) return {{"status", "error"}, {"app", app.name}, {"error", error}};
        return {{"status", "opened"}, {"app", app.name}, {"score", scored[0].score}};
    }
    Json candidates = Json::array();
    for (const auto& s : scored) candidates.push_back({{"name", s.entry->name}, {"score", s.score}});
    return {{"status", "ambiguous"}, {"query", name}, {"candidates", candidates}};
}

// Returns nothing for text that is not an alias, which open_path() takes to mean a path. Accented
// and plain spellings are separate keys. The folder returned is not checked for existence.
std::optional<fs::path> SystemServer::alias_folder(const std::string& alias) const {
    std::string key = utf8_lower(trim(alias));
    static const std::map<std::string, std::string> ALIASES = {
        {"documents", "DOCUMENTS"},
        {"telechargements", "DOWNLOAD"},
        {"téléchargements", "DOWNLOAD"},
        {"downloads", "DOWNLOAD"},
        {"bureau", "DESKTOP"},
        {"desktop", "DESKTOP"},
        {"images", "PICTURES"},
        {"pictures", "PICTURES"},
        {"musique", "MUSIC"},
        {"music", "MUSIC"},
        {"videos", "VIDEOS"},
        {"vidéos", "VIDEOS"},
        {"movies", "VIDEOS"},
    };
    auto it = ALIASES.find(key);
    if (it == ALIASES.end()) return std::nullopt;
    return [&]() -> fs::path {
        if (options_.os == Os::linux) return xdg_user_dir(home(), it->second);
        static const std::map<std::string, std::string> NAMES = {{"DOCUMENTS", "Documents"},
                                                                 {"DOWNLOAD", "Downloads"},
                                                                 {"DESKTOP", "Desktop"},
                                                                 {"PICTURES", "Pictures"},
                                                                 {"MUSIC", "Music"}};
        if (it->second == "VIDEOS") return home() / (options_.os == Os::mac ? "Movies" : "Videos");
        // NAMES holds each value of ALIASES except VIDEOS, which the line above has dealt with, so
        // at() finds its key. A new alias value needs an entry here too, or at() throws.
        return home() / NAMES.at(it->second);
    }();
}

// Tries a web address first, then a folder alias, then a path. Because of that order the word
// documents means the user's folder even if the working directory has a file of that name. Web
// addresses go straight to the opener; the other two share the checks further down.
Json SystemServer::open_path(const std::string& raw) {
    std::string target = trim(raw);
    if (starts_with_web_scheme(target) && target.find("://") != std::string::npos &&
        lower_ascii(target.substr(0, target.find("://"))).find_first_not_of("htps") == std::string::npos) {
        std::string error = open_with_os(target);
        if (error == "timeout")
            return {{"status", "error"}, {"target", target}, {"error", "Timeout : open a depasse 10s"}};
        if (!error.empty()) return {{"status", "error"}, {"target", target}, {"error", error}};
        return {{"status", "opened"}, {"path", target}};
    }
    std::error_code ec;
    fs::path path;
    if (auto folder = alias_folder(target)) {
        path = fs::absolute(*folder, ec);
        if (!fs::exists(path, ec)) return {{"status", "not_found"}, {"target", path.string()}};
    } else {
        path = expand_home(target, home());
        // symlink_status sees a link even if its target is gone. Such a link gets past this test
        // and is reported as not found when fs::canonical fails below.
        if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec))
            return {{"status", "not_found"}, {"target", path.string()}};
    }
    if (path.is_relative()) path = fs::absolute(path, ec);
    // Every check is made on the file the path leads to now, and that file's own path is what
    // the opener gets: a link changed after the checks can no longer lead elsewhere.
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return {{"status", "not_found"}, {"target", path.string()}};
    // Both spellings are tested, because a plain name may lead to a sensitive file and a sensitive
    // name to a plain one. refused_place() gets the resolved path alone, as it expects no links.
    if (is_sensitive_path(path.string()) || is_sensitive_path(resolved.string()) ||
        !refused_place(resolved, options_.private_folders).empty())
        return {{"status", "blocked"}, {"target", path.string()}, {"error", BLOCKED_TEXT}};
    // Here too both are tested: either the name asked for or the file behind it may carry the
    // telling extension.
    if (is_executable_target(path) || is_executable_target(resolved))
        return {{"status", "blocked"}, {"target", path.string()}, {"error", EXECUTABLE_TEXT}};
    std::string error = open_with_os(resolved.string());
    if (error == "timeout")
        return {{"status", "error"}, {"target", path.string()}, {"error", "Timeout : open a depasse 10s"}};
    if (!error.empty()) return {{"status", "error"}, {"target", path.string()}, {"error", error}};
    // The answer names the path as it was asked for, which may be a link, and not the resolved one
    // given to the opener.
    return {{"status", "opened"}, {"path", path.string()}};
}

std::vector<fs::path> SystemServer::scope_folders(const std::string& scope) const {
    // The optional is dereferenced without a test, so each word used below must stay a key of the
    // table in alias_folder().
    auto f = [&](const char* alias) { return *alias_folder(alias); };
    if (scope == "documents") return {f("documents")};
    if (scope == "downloads") return {f("downloads")};
    if (scope == "desktop") return {f("desktop")};
    if (scope == "all") return {f("documents"), f("desktop"), f("downloads"), f("pictures"), f("music"), f("videos")};
    // recent ends up here, and so does a scope that is not known.
    return {f("documents"), f("desktop"), f("downloads")};
}

// Collects hits folder by folder, removes repeated paths, sorts by time with the newest first and
// cuts the list to max_results. macOS leaves the matching to mdfind; elsewhere the tree is walked
// and file names are compared without regard to case.
Json SystemServer::find_files(const std::string& query, const std::string& scope, int max_results) {
    max_results = std::clamp(max_results, 1, MAX_RESULTS_LIMIT);
    std::vector<FileHit> hits;
    std::error_code ec;
    const std::string needle = utf8_lower(query);
    // More hits than needed are gathered so that the newest can be picked from them. With
    // max_results 5 the cap is 25, and the walk through a folder stops at the 26th hit. The macOS
    // branch does not use it.
    const std::size_t cap = static_cast<std::size_t>(max_results) * 5;
    auto listable = [this](const std::string& path) {
        if (is_sensitive_path(path)) return false;
        for (const auto& folder : options_.private_folders)
            if (path_inside(fs::path(path), folder)) return false;
        return true;
    };
    for (const auto& folder : scope_folders(scope)) {
        if (!fs::is_directory(folder, ec)) continue;
        if (options_.os == Os::mac) {
            ProcessOptions o;
            o.argv = {"mdfind", "-onlyin", folder.string(), query};
            o.stderr_mode = OutputMode::discard;
            auto r = run_process(std::move(o), {}, options_.search_timeout);
            // A search that fails or runs out of time costs this folder's results only; the next
            // folder is still tried.
            if (!r || r->timed_out || r->exit_code != 0) continue;
            for (const auto& line : lines_of(r->stdout_text)) {
                if (blank(line) || !listable(line)) continue;
                bool ok = false;
                double m = mtime_of(line, ok);
                // A file that has gone since mdfind listed it has no time to sort by and is left
                // out.
                if (!ok) continue;
                hits.push_back({line, fs::path(line).filename().string(), m});
            }
            continue;
        }
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // What open_path refuses is not offered: hidden and secret names, private folders.
            if (!listable(it->path().string())) {
                // Keeps the walk out of the refused folder. Without it, files under a folder
                // refused for its own name, such as secrets, would be visited and could pass on
                // their own names.
                if (it->is_directory(ec)) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            std::string name = it->path().filename().string();
            // An empty query is found in every name, so it lists the files by time alone.
            if (utf8_lower(name).find(needle) != std::string::npos) {
                bool ok = false;
                double m = mtime_of(it->path(), ok);
                if (ok) hits.push_back({it->path().string(), name, m});
            }
            if (hits.size() > cap) break;
        }
        ec.clear();
    }
    // Unique by path, a later hit replacing the earlier one in its place.
    std::vector<FileHit> unique;
    // Maps a path to its position in unique. Repeats arise when one scope folder is or contains
    // another: hits A, B and A again give two entries, with the later A in first place.
    std::map<std::string, std::size_t> at;
    for (auto& h : hits) {
        auto [it, fresh] = at.emplace(h.path, unique.size());
        if (fresh)
            unique.push_back(h);
        else
            unique[it->second] = h;
    }
    // Files with equal times keep the order in which they were found.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const FileHit& a, const FileHit& b) { return a.modified > b.modified; });
    if (unique.size() > static_cast<std::size_t>(max_results)) unique.resize(static_cast<std::size_t>(max_results));
    Json results = Json::array();
    for (const auto& h : unique) results.push_back({{"path", h.path}, {"name", h.name}, {"modified", h.modified}});
    return {{"status", "ok"}, {"count", results.size()}, {"results", results}};
}

// Sorts a copy of the names and leaves PANELS in its own order. On Linux the list is empty.
Json SystemServer::list_settings_panels() {
    Json names = Json::array();
    if (options_.os != Os::linux) {
        std::vector<std::string> v;
        for (const auto& p : PANELS) v.push_back(p.name);
        std::sort(v.begin(), v.end());
        for (auto& n : v) names.push_back(n);
    }
    return {{"panels", names}};
}

Json SystemServer::open_settings(const std::string& panel) {
    std::string key = lower_ascii(trim(panel));
    const Panel* found = nullptr;
    // On Linux found stays null, so whatever the name, the answer is unknown_panel with an empty
    // list of available panels.
    if (options_.os != Os::linux)
        for (const auto& p : PANELS)
            if (key == p.name) found = &p;
    if (!found) return {{"status", "unknown_panel"}, {"panel", panel}, {"available", list_settings_panels()["panels"]}};
    std::string uri = options_.os == Os::mac ? found->mac : found->windows;
    // false lifts the time limit, so there is no timeout word to translate here as in open_path().
    std::string error = open_with_os(uri, false);
    if (!error.empty()) return {{"status", "error"}, {"panel", key}, {"error", error}};
    return {{"status", "opened"}, {"panel", key}, {"uri", uri}};
}

// Picks the command and parser for the field and the platform. An unknown field runs no command
// and is answered with the names that would work.
Json SystemServer::system_info(const std::string& what) {
    std::string field = lower_ascii(trim(what));
    Json reading;
    if (field == "battery") {
        if (options_.os == Os::mac)
            reading = parse_pmset(run_reading({"pmset", "-g", "batt"}));
        else if (options_.os == Os::windows)
            reading = parse_windows_battery(
                run_reading({"powershell", "-NoProfile", "-Command",
                             "Get-CimInstance Win32_Battery | Format-List EstimatedChargeRemaining,BatteryStatus"}));
        else
            reading = read_linux_battery(options_.power_supply_dir);
    } else if (field == "wifi") {
        if (options_.os == Os::mac)
            reading = parse_networksetup(run_reading({"networksetup", "-getairportnetwork", "en0"}));
        else if (options_.os == Os::windows)
            reading = parse_netsh(run_reading({"netsh", "wlan", "show", "interfaces"}));
        else
            reading = parse_nmcli_wifi(run_reading({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}));
    } else if (field == "mic") {
        if (options_.os == Os::mac)
            reading = parse_osascript_volume(run_reading({"osascript", "-e", "input volume of (get volume settings)"}));
        else if (options_.os == Os::windows)
            reading = {{"available", false}};
        else
            reading = parse_pactl_mic(run_reading({"pactl", "get-source-mute", "@DEFAULT_SOURCE@"}),
                                      run_reading({"pactl", "get-source-volume", "@DEFAULT_SOURCE@"}));
    } else {
        return {{"status", "unknown_field"}, {"field", what}, {"available", {"battery", "wifi", "mic"}}};
    }
    // The reading's own keys are copied in beside field, so the caller gets one flat object and
    // not a nested one.
    Json out = {{"field", field}};
    for (auto it = reading.begin(); it != reading.end(); ++it) out[it.key()] = it.value();
    return out;
}

// A missing argument or a standard exception becomes an object with status error. The MCP layer
// therefore sees an ordinary result, and a client must read status to learn that a tool failed.
Json SystemServer::call(const std::string& tool, const Json& args) {
    try {
        if (tool == "open_app") return open_app(required_text(args, "name"));
        if (tool == "open_path") return open_path(required_text(args, "target"));
        if (tool == "find_files") {
            std::string query = required_text(args, "query");
            std::string scope =
                args.contains("scope") && args["scope"].is_string() ? args["scope"].get<std::string>() : "recent";
            int max = DEFAULT_MAX_RESULTS;
            if (auto m = args.find("max_results"); m != args.end() && m->is_number()) {
                double v = m->get<double>();
                // The limits are applied while the value is still a double, because converting one
                // that is out of range for an int is undefined. -3 gives 1 and 1e12 gives
                // MAX_RESULTS_LIMIT; a value in between loses its fraction.
                max = v < 1 ? 1 : v > MAX_RESULTS_LIMIT ? MAX_RESULTS_LIMIT : static_cast<int>(v);
            }
            return find_files(query, scope, max);
        }
        if (tool == "open_settings") return open_settings(required_text(args, "panel"));
        if (tool == "list_settings_panels") return list_settings_panels();
        if (tool == "system_info") return system_info(required_text(args, "what"));
        return {{"status", "error"}, {"error", "Unknown tool: " + tool}};
    } catch (const MissingArgument& m) {
        return {{"status", "error"}, {"error", "Argument manquant : '" + m.name + "'"}};
    } catch (const std::exception& e) {
        return {{"status", "error"}, {"error", e.what()}};
    }
}

// Tool and property names must match the ones call() compares and looks up. The schemas inform the
// client and are not enforced by the MCP layer, so call() does its own checking. The limit 20 and
// default 5 are written out here, so a change to MAX_RESULTS_LIMIT or DEFAULT_MAX_RESULTS has to
// be repeated.
std::vector<mcp::ServerTool> system_tools() {
    auto str = [](const char* d) { return Json{{"type", "string"}, {"description", d}}; };
    return {
        {"open_app",
         "Ouvre une application installee a partir d'un nom approximatif. Le nom peut etre partiel "
         "(ex: 'vscode' -> 'Visual Studio Code'). Retourne status='ambiguous' avec candidats si "
         "plusieurs apps correspondent.",
         {{"type", "object"}, {"properties", {{"name", str("Nom approximatif de l'app")}}}, {"required", {"name"}}}},
        {"open_path",
         "Ouvre un fichier, un dossier ou une URL avec l'app par defaut de l'OS. Accepte un chemin "
         "absolu, un alias de dossier (ex: 'documents', 'bureau'), ou une URL http(s).",
         {{"type", "object"}, {"properties", {{"target", str("Chemin, alias ou URL")}}}, {"required", {"target"}}}},
        {"find_files",
         "Cherche des fichiers correspondant a une requete. Restreint par defaut aux dossiers usuels "
         "(Documents, Desktop, Downloads). Retourne les resultats tries par recence d'abord.",
         {{"type", "object"},
          {"properties",
           {{"query", str("Terme(s) a chercher")},
            {"scope",
             {{"type", "string"},
              {"enum", {"recent", "documents", "downloads", "desktop", "all"}},
              {"description", "Perimetre de recherche (defaut: recent)"}}},
            {"max_results",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 20},
              {"description", "Nombre max de resultats (defaut: 5)"}}}}},
          {"required", {"query"}}}},
        {"open_settings",
         "Ouvre directement un panneau des Reglages systeme. Utiliser list_settings_panels pour voir "
         "les panneaux disponibles. Exemples : sound_input, wifi, bluetooth, accessibility, "
         "privacy_microphone.",
         {{"type", "object"}, {"properties", {{"panel", str("Nom du panneau")}}}, {"required", {"panel"}}}},
        {"list_settings_panels",
         "Liste les panneaux Reglages supportes pour la plateforme courante.",
         {{"type", "object"}, {"properties", Json::object()}}},
        {"system_info",
         "Etat systeme rapide (batterie, wifi, micro). Champ requis : 'battery', 'wifi' ou 'mic'.",
         {{"type", "object"},
          {"properties",
           {{"what",
             {{"type", "string"}, {"enum", {"battery", "wifi", "mic"}}, {"description", "Champ a interroger"}}}}},
          {"required", {"what"}}}},
    };
}

// Reaches the client in the answer to initialize. The text mentions tool names, the ambiguous
// status and the candidates key, so renaming one of them in the code means changing it here. The
// string is built on the first call and lives until the program ends, which makes returning a
// reference sound.
const std::string& system_instructions() {
    static const std::string text =
        "# Orbelo System — controle systeme par la voix\n"
        "\n"
        "Outils pour ouvrir des applications, des fichiers ou des panneaux Reglages,\n"
        "et lire des infos systeme rapides.\n"
        "\n"
        "## Quand utiliser chaque outil\n"
        "\n"
        "- **open_app** : \"ouvre Chrome\", \"lance Spotify\". Le nom n'a pas besoin d'etre exact.\n"
        "  Si la reponse est `ambiguous`, demande a l'utilisateur de choisir parmi `candidates`.\n"
        "- **open_path** : \"ouvre mon dossier documents\", \"ouvre lemonde.fr\",\n"
        "  \"ouvre /Users/.../rapport.pdf\". Accepte aliases, URLs, chemins.\n"
        "- **find_files** : \"trouve mes rapports de mars\". Toujours confirmer le bon\n"
        "  fichier avant `open_path` si plusieurs resultats.\n"
        "- **open_settings** : \"ouvre les reglages du micro\", \"ouvre le bluetooth\".\n"
        "  Appelle d'abord `list_settings_panels` si tu n'es pas sur du nom exact.\n"
        "- **system_info** : \"il me reste combien de batterie\", \"je suis sur quel wifi\",\n"
        "  \"mon micro est mute ?\".\n"
        "\n"
        "## Regles\n"
        "\n"
        "1. Pour les fichiers : si plusieurs resultats, lister les 3 premiers (avec date)\n"
        "   et demander confirmation avant d'ouvrir.\n"
        "2. Pour `open_app` ambigus : ne jamais lancer au hasard, presenter les candidats.\n"
        "3. Le micro systeme n'est lisible que sur Mac pour l'instant (available=false sur Win).\n";
    return text;
}

int run_system_mcp(const std::vector<std::string>&) {
    SystemServer server;
    // The handler captures server by reference, so server must be declared before frame and
    // outlive it. Each result travels as JSON written out inside a single text item.
    mcp::McpServer frame({SERVER_NAME, SERVER_VERSION, system_instructions()}, system_tools(),
                         [&server](const std::string& name, const Json& args) {
                             return mcp::text_result(dump_json(server.call(name, args), 2));
                         });
    // Blocks until standard input ends or an answer cannot be written. Standard output carries the
    // protocol, so nothing else in the process may print there.
    return frame.serve(0, 1);
}

}  // namespace orbelo::system_mcp
