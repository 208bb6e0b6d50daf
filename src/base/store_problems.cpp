#include "base/store_problems.hpp"

#include <algorithm>
#include <mutex>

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

std::vector<StoreProblem> store_problems() {
    std::lock_guard lock(g_mutex);
    return problems();
}

void clear_store_problems() {
    std::lock_guard lock(g_mutex);
    problems().clear();
}

}  // namespace orbelo
