// Export of a 50-page Markdown document to each format, median of 10 runs each. Prints one JSON
// object: the medians in milliseconds, the sizes, and the document's blocks (with their inline
// segments) for the reference that builds the same Word document with npm `docx`.
//
//     bench_documents [runs] [blocks.json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "workspace/documents/exporters.hpp"

using namespace orbelo::documents;

namespace {

// About 50 A4 pages once exported to PDF: sections of prose with marks, lists, a table, code.
std::string fifty_pages() {
    std::string md;
    for (int s = 1; s <= 49; ++s) {
        md += "# Partie " + std::to_string(s) + " : bilan de l’activité\n\n";
        for (int p = 0; p < 6; ++p) {
            md += "Ce paragraphe décrit l’avancement du **lot " + std::to_string(p + 1) +
                  "** avec ses *risques* et ses échéances ; le budget reste à 12 500 € et l’équipe "
                  "compte huit personnes. Les chiffres du trimestre confirment la tendance observée, "
                  "et le comité a validé la suite des travaux sans réserve particulière.\n\n";
        }
        md += "## Actions\n\n";
        for (int i = 1; i <= 6; ++i) md += std::to_string(i) + ". Action numéro " + std::to_string(i) + " à mener\n";
        md += "\n- point **important**\n- point *secondaire*\n- dernier point\n\n";
        md += "| Indicateur | Valeur | Objectif |\n|---|---|---|\n";
        for (int r = 0; r < 8; ++r)
            md += "| Mesure " + std::to_string(r) + " | " + std::to_string(r * 7) + " | " + std::to_string(r * 9) +
                  " |\n";
        md += "\n```\nresultat = calculer(lot, trimestre)\nimprimer(resultat)\n```\n\n";
    }
    return md;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

orbelo::Json blocks_json(const Blocks& blocks) {
    orbelo::Json out = orbelo::Json::array();
    auto segs = [](const std::string& t) {
        orbelo::Json s = orbelo::Json::array();
        for (const auto& g : inline_segments(t))
            s.push_back({{"text", g.text}, {"bold", g.bold}, {"italic", g.italic}});
        return s;
    };
    for (const auto& b : blocks) {
        orbelo::Json j = b.to_json();
        if (b.type == Block::Type::heading || b.type == Block::Type::paragraph) j["segments"] = segs(b.text);
        if (b.type == Block::Type::list) {
            j["segments"] = orbelo::Json::array();
            for (const auto& i : b.items) j["segments"].push_back(segs(i));
        }
        out.push_back(j);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Artifact a;
    a.id = "bench";
    a.title = "Rapport annuel";
    a.content = fifty_pages();
    const Blocks blocks = content_to_blocks(a);
    orbelo::Json out = {{"runs", runs}, {"markdown_bytes", a.content.size()}, {"blocks", blocks.size()}};
    // One untimed round first (allocator and file caches), then the rounds in turn, each format
    // once per round, so that a change of the machine's load falls on all of them alike.
    struct Job {
        const char* name;
        std::function<std::string()> make;
        std::vector<double> times;
        std::size_t bytes = 0;
    };
    std::vector<Job> jobs;
    for (const char* f : {"docx", "pptx", "pdf", "html"})
        jobs.push_back({f, [&a, f] { return export_artifact(a, f).bytes; }, {}, 0});
    // Word from blocks already parsed: what the reference does.
    jobs.push_back({"docx_from_blocks", [&] { return export_docx(a, blocks); }, {}, 0});
    for (auto& j : jobs) j.bytes = j.make().size();
    for (int r = 0; r < runs; ++r)
        for (auto& j : jobs) {
            auto t = std::chrono::steady_clock::now();
            j.bytes = j.make().size();
            j.times.push_back(ms_since(t));
        }
    for (const auto& j : jobs) out[j.name] = {{"median_ms", median(j.times)}, {"bytes", j.bytes}};
    if (argc > 2) {
        std::ofstream(argv[2]) << orbelo::Json{{"title", a.title}, {"blocks", blocks_json(blocks)}}.dump();
        std::ofstream(std::string(argv[2]) + ".pdf", std::ios::binary) << export_pdf(a);
    }
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
