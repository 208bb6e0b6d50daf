// Export of one large Markdown artifact (about 2.4 MB: tables of thousands of rows, sections of
// paragraphs and lists) to PDF, HTML, Word and PowerPoint in one run, each as a ratio to the PDF
// export, so that the machine's speed cancels out. Also fills a Word and a PowerPoint template
// with a table of as many rows, as a ratio to the same PDF export. Prints one JSON object.
//
//     bench_export_scale [runs] [scale]
//
// `scale` (default 1) multiplies the document's size: 0.25 is a quarter of it, for a build
// whose exports grow faster than the document and would not end at full size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "workspace/documents/exporters.hpp"
#include "workspace/documents/template_fill.hpp"

using namespace orbelo::documents;

namespace {

// Sections of prose and lists, with three tables of `rows` rows among them.
std::string large_markdown(double scale) {
    const int sections = std::max(1, static_cast<int>(440 * scale));
    const int rows = std::max(1, static_cast<int>(8000 * scale));
    std::string md;
    for (int s = 1; s <= sections; ++s) {
        md += "# Chapitre " + std::to_string(s) + " : suivi des livraisons\n\n";
        for (int p = 0; p < 8; ++p) {
            md += "Le lot **" + std::to_string(s * 10 + p) +
                  "** a été livré avec *trois jours* d'avance ; les mesures du trimestre confirment la "
                  "tendance, le budget reste tenu et l'équipe prépare la suite sans réserve particulière. "
                  "Les points ouverts sont suivis chaque semaine par le comité de pilotage.\n\n";
        }
        md += "## Actions\n\n- vérifier les stocks\n- **relancer** le fournisseur\n- archiver le bon\n\n";
        if (s % std::max(1, sections / 3) == 0 && s / std::max(1, sections / 3) <= 3) {
            md += "| Référence | Article | Quantité | Prix |\n|---|---|---|---|\n";
            for (int r = 0; r < rows; ++r)
                md += "| REF-" + std::to_string(s * 100000 + r) + " | Vis à tête fraisée " + std::to_string(r % 97) +
                      " | " + std::to_string(r % 500) + " | " + std::to_string(r % 90) + ",50 € |\n";
            md += "\n";
        }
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

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const double scale = argc > 2 ? std::max(0.01, std::atof(argv[2])) : 1.0;
    Artifact a;
    a.id = "bench";
    a.title = "Suivi des livraisons";
    a.content = large_markdown(scale);

    // Templates holding one table placeholder, filled with the rows of the document's tables.
    Artifact model;
    model.title = "Modèle";
    model.content = "Lignes :\n\n{{ lignes }}";
    const std::string docx_template = export_docx(model);
    const std::string pptx_template = export_pptx(model);
    orbelo::Json data = {{"lignes", orbelo::Json::array()}};
    for (int r = 0; r < std::max(1, static_cast<int>(8000 * scale)); ++r)
        data["lignes"].push_back(
            {{"ref", "REF-" + std::to_string(r)}, {"article", "Vis " + std::to_string(r % 97)}, {"qte", r % 500}});
    const PlaceholderTypes types = {{"lignes", "table"}};

    struct Job {
        const char* name;
        std::function<std::string()> make;
        std::vector<double> times;
        std::size_t bytes = 0;
    };
    std::vector<Job> jobs;
    for (const char* f : {"pdf", "html", "docx", "pptx"})
        jobs.push_back({f, [&a, f] { return export_artifact(a, f).bytes; }, {}, 0});
    jobs.push_back({"fill_docx", [&] { return fill_docx_bytes(docx_template, data, {}, types); }, {}, 0});
    jobs.push_back({"fill_pptx", [&] { return fill_pptx_bytes(pptx_template, data, {}, types); }, {}, 0});
    // Rounds in turn, each job once per round, so that a change of the machine's load falls on
    // all of them alike.
    for (int r = 0; r < runs; ++r)
        for (auto& j : jobs) {
            auto t = std::chrono::steady_clock::now();
            j.bytes = j.make().size();
            j.times.push_back(ms_since(t));
        }
    const double pdf = median(jobs.front().times);
    orbelo::Json out = {{"runs", runs},
                        {"scale", scale},
                        {"markdown_bytes", a.content.size()},
                        {"blocks", content_to_blocks(a).size()}};
    for (const auto& j : jobs) {
        const double m = median(j.times);
        out[j.name] = {{"median_ms", m}, {"bytes", j.bytes}, {"ratio_to_pdf", m / pdf}};
    }
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
}
