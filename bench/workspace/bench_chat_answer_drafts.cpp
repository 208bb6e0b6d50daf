// What keeping a chat answer as it streams costs: the same turn (a 20,000-character answer
// with four documents in it, streamed in pieces of 10 characters at a steady pace) run through
// the real engine and local store, with the draft written at most once a second and at each
// finished document, beside the same turn written only at its end, and beside a draft written
// at every piece (the bound's worst case). Measured alternately in one run: the time to the
// first event and to the end of the turn (the message stored). Medians, and their ratios to
// the turn without drafts.
//
//   bench_chat_answer_drafts [turns=20] [piece_gap_us=200]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "workspace/chat/chat_store.hpp"
#include "workspace/chat/engine.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace orbelo;

using namespace orbelo::workspace::chat;

namespace {

constexpr std::size_t ANSWER_CHARS = 20000;
constexpr std::size_t PIECE_CHARS = 10;
constexpr int DOCUMENTS = 4;

struct NoTools : AgentDelegatorProtocol {
    std::vector<ToolSchema> available_tools(const std::optional<workspace::Project>&) override { return {}; }
    ToolResult execute(const std::string&, const Json&, const std::optional<workspace::Project>&) override {
        return {};
    }
    bool is_write_tool(const std::string&, const std::optional<workspace::Project>&) override { return false; }
    std::optional<std::string> confirm_preview(const std::string&, const Json&,
                                               const std::optional<workspace::Project>&) override {
        return std::nullopt;
    }
};

// The answer's pieces: text and documents, 20,000 characters in all.
std::vector<std::string> answer_pieces() {
    std::string answer;
    const std::size_t part = ANSWER_CHARS / (2 * DOCUMENTS);
    for (int d = 0; d < DOCUMENTS; ++d) {
        answer += std::string(part, 'a');
        const std::string open = "<orbelo:artifact title=\"Document " + std::to_string(d) + "\">";
        const std::string close = "</orbelo:artifact>";
        answer += open + std::string(part - open.size() - close.size(), 'd') + close;
    }
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < answer.size(); i += PIECE_CHARS) pieces.push_back(answer.substr(i, PIECE_CHARS));
    return pieces;
}

struct Times {
    double first_ms = 0, total_ms = 0;
};

Times one_turn(const fs::path& folder, bool drafts, std::chrono::milliseconds period,
               const std::vector<std::string>& pieces, std::chrono::microseconds gap) {
    auto store = std::make_shared<LocalChatStore>(folder);
    const std::string cid = store->create_conversation("Mesure")->id;
    ChatEngineDeps deps;
    deps.stream = [&](const std::vector<LLMMessage>&, const LLMProvider::StreamOptions& o,
                      const StreamSink& sink) -> Status {
        for (const auto& p : pieces) {
            // The model's pace; the client asks its stop check as a transfer does.
            std::this_thread::sleep_for(gap);
            if (o.should_stop) o.should_stop();
            if (!sink({{"type", "text"}, {"delta", p}})) return {};
        }
        sink({{"type", "usage"}, {"prompt_tokens", 10}, {"completion_tokens", 5000}, {"model", "m"}});
        return {};
    };
    deps.get_project = [](const std::string&) { return std::optional<workspace::Project>(); };
    deps.script_path = [](const std::string&) { return std::optional<fs::path>(); };
    deps.save_artifact = [](const std::string&, const std::string&, const std::string&,
                            const std::string&) -> std::optional<std::string> { return std::nullopt; };
    deps.usage = [](const Json&) {};
    deps.summarize_logs = [] { return false; };
    deps.keep_drafts = drafts;
    deps.draft_period = period;
    ChatEngine engine(store, std::make_shared<NoTools>(), deps);
    SendRequest r;
    r.conversation_id = cid;
    r.content = "Écris les quatre documents";
    Times t;
    const auto start = Clock::now();
    bool first = true;
    engine.send(r, [&](const StreamEvent& e) {
        if (first) {
            t.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = false;
        }
        if (e.type == "done") t.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        return true;
    });
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const auto gap = std::chrono::microseconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 200);
    const fs::path root = fs::temp_directory_path() / ("orbelo-bench-drafts-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const auto pieces = answer_pieces();

    struct Variant {
        const char* name;
        bool drafts;
        std::chrono::milliseconds period;
        std::vector<double> first, total;
    };
    std::vector<Variant> variants = {
        {"without drafts (written at the end)", false, ANSWER_DRAFT_PERIOD, {}, {}},
        {"drafts, once a second + each document", true, ANSWER_DRAFT_PERIOD, {}, {}},
        {"drafts at every piece (worst case)", true, std::chrono::milliseconds(0), {}, {}}};
    one_turn(root / "warm", true, ANSWER_DRAFT_PERIOD, pieces, gap);
    for (int i = 0; i < turns; ++i)
        for (auto& v : variants) {
            Times t = one_turn(root / "chat", v.drafts, v.period, pieces, gap);
            v.first.push_back(t.first_ms);
            v.total.push_back(t.total_ms);
        }
    std::printf("chat turn of %zu characters in %zu pieces, %d documents, %lld us between pieces, %d turns each\n",
                ANSWER_CHARS, pieces.size(), DOCUMENTS, static_cast<long long>(gap.count()), turns);
    const double ref_first = median(variants[0].first), ref_total = median(variants[0].total);
    for (const auto& v : variants) {
        const double f = median(v.first), t = median(v.total);
        std::printf("  %-40s first event %8.3f ms (x%.2f)   whole turn %9.2f ms (x%.3f)\n", v.name, f,
                    ref_first > 0 ? f / ref_first : 0, t, ref_total > 0 ? t / ref_total : 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
