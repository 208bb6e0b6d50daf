#include "base/store_problems.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/files.hpp"

namespace orbelo {

namespace {

std::mutex g_mutex;
std::vector<StoreProblem>& problems() {
    static auto* list = new std::vector<StoreProblem>();
    return *list;
}

}  // namespace

void report_store_problem(StoreProblem problem) {
    std::lock_guard lock(g_mutex);
    auto& list = problems();
    auto it = std::find_if(list.begin(), list.end(), [&](const StoreProblem& p) { return p.path == problem.path; });
    if (it != list.end())
        *it = std::move(problem);
    else
        list.push_back(std::move(problem));
}

std::string keep_unreadable_copy(const std::string& file) {
    std::error_code ec;
    for (const auto& known : store_problems())
        if (known.path == file && !known.copy.empty() && std::filesystem::exists(known.copy, ec)) return known.copy;
    const auto aside = set_aside_path(file, "illisible");
    return copy_file_private(file, aside) ? aside.string() : std::string();
}

void report_unreadable_record(const std::string& path, const std::string& what) {
    const auto slash = path.find_last_of('/');
    const auto parent =
        slash == std::string::npos || slash == 0 ? std::string::npos : path.find_last_of('/', slash - 1);
    const std::string name = parent == std::string::npos ? path : path.substr(parent + 1);
    report_store_problem({name,
                          path,
                          {},
                          "Le fichier " + name + " est illisible : " + what +
                              " n'apparaît plus dans Orbelo. Le fichier est gardé tel quel (" + path +
                              "). Pour le retrouver, quittez Orbelo, corrigez le fichier (ou remettez une "
                              "sauvegarde à sa place), puis relancez Orbelo."});
}

void report_unreadable_file(const std::string& path, const std::string& why, const std::string& meaning) {
    const std::string name = std::filesystem::path(path).filename().string();
    report_store_problem({name,
                          path,
                          {},
                          "Le fichier " + name + " est illisible (" + why + ") : " + meaning +
                              ". Le fichier est gardé tel quel (" + path +
                              "). Pour y remédier, quittez Orbelo, rendez le fichier lisible (ou remettez une "
                              "sauvegarde à sa place), puis relancez Orbelo."});
}

std::vector<StoreProblem> store_problems() {
    std::lock_guard lock(g_mutex);
    return problems();
}

void clear_store_problems() {
    std::lock_guard lock(g_mutex);
    problems().clear();
}

}  // namespace orbelo
