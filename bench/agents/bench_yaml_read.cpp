// The YAML reader on a store of 1,000 agents: the whole read (libyaml's well-formedness pass,
// then yaml-cpp and the conversion) beside libyaml's pass alone, on the same text, as a ratio.
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/yaml.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int AGENTS = 1000;
constexpr int RUNS = 15;

// Builds the text with dump_yaml itself, so the reader is measured on what the writer produces.
// The prompts carry line breaks, double quotes, accents and 600 characters of padding, so the
// scalars are not all short and plain.
std::string store_text() {
    orbelo::Json agents = orbelo::Json::array();
    for (int i = 0; i < AGENTS; ++i) {
        agents.push_back({{"id", "agent-" + std::to_string(i)},
                          {"name", "Agent n°" + std::to_string(i)},
                          {"system_prompt", "Tu es l'agent " + std::to_string(i) +
                                                ".\nRéponds \"clairement\" en français.\n" + std::string(600, 'p')},
                          {"mcps", {"memory", "fichiers"}},
                          {"routing_keywords", {"mot", "clé"}},
                          {"step_timeout", 60},
                          {"enabled", true}});
    }
    return "# Orbelo Agents\n\n" + orbelo::dump_yaml(orbelo::Json{{"agents", agents}});
}

// Pulls every event up to the end of the stream and throws it away, so only scanning and parsing
// are paid for, with no tree built. Returns false at the first error.
bool libyaml_pass(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            ok = false;
            break;
        }
        // The type is read before the event is deleted, because yaml_event_delete frees and clears
        // it.
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return ok;
}

// Times each call of f separately and gives the middle of the 15 sorted values, index 7. The
// result of f is not looked at; the caller's lambda has to keep it.
template <class F>
double median_ms(F f) {
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = Clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const std::string text = store_text();
    bool ok = true;
    // Once ok is false the && skips the remaining parses, so the times mean something only when
    // the program exits with 0.
    const double whole = median_ms([&] { ok = ok && orbelo::parse_yaml(text).has_value(); });
    const double check = median_ms([&] { ok = ok && libyaml_pass(text); });
    std::printf("agents.yaml of %d agents, %.1f MB\n", AGENTS, text.size() / 1e6);
    std::printf("  parse_yaml: median %.1f ms; libyaml's pass alone: median %.1f ms (%.0f%% of the read)\n", whole,
                check, 100.0 * check / whole);
    return ok ? 0 : 1;
}
