// Template filling as it grows: a Word template and an HTML template of N paragraphs holding N
// keys ("Ligne i : {{ cle_i }}"), filled with N values, at N = 1,000, 2,000 and 4,000, beside the
// PDF export of the same filled text, in one run. Prints one JSON object: each fill's median
// time, its ratio to the PDF export of the same N, and the ratio of each doubling of N (a
// linear fill stays near 2).
//
//     bench_template_fill [runs, default 3] [largest N, default 4000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/template_fill.hpp"

using namespace orbelo::documents;

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string key(int i) { return "cle_" + std::to_string(i); }
std::string value(int i) { return "valeur numéro " + std::to_string(i) + " du relevé"; }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int largest = argc > 2 ? std::max(4, std::atoi(argv[2])) : 4000;
    std::vector<int> sizes = {largest / 4, largest / 2, largest};

    struct Size {
        int n;
        std::string docx;
        Template html;
        orbelo::Json data;
        Artifact filled;  // the same text, for the PDF export
        std::vector<double> fill_docx, fill_html, pdf;
    };
    std::vector<Size> cases;
    for (int n : sizes) {
        Size s;
        s.n = n;
        auto doc = ooxml::Docx::blank();
        s.data = orbelo::Json::object();
        std::string body;
        for (int i = 0; i < n; ++i) {
            doc.add_run(doc.add_paragraph(), "Ligne " + std::to_string(i) + " : {{ " + key(i) + " }}");
            body += "<p>Ligne " + std::to_string(i) + " : {{ " + key(i) + " }}</p>\n";
            s.data[key(i)] = value(i);
            s.filled.content += "Ligne " + std::to_string(i) + " : " + value(i) + "\n\n";
            s.html.placeholders.push_back({key(i), "text"});
        }
        s.docx = *doc.save();
        s.html.body = body;
        s.filled.id = "bench";
        s.filled.title = "Relevé";
        cases.push_back(std::move(s));
    }
    // Rounds in turn, each job once per round, so that a change of the machine's load falls on
    // all of them alike.
    for (int r = 0; r < runs; ++r)
        for (auto& s : cases) {
            auto t = std::chrono::steady_clock::now();
            (void)fill_docx_bytes(s.docx, s.data, {}, {});
            s.fill_docx.push_back(ms_since(t));
            t = std::chrono::steady_clock::now();
            (void)apply_template_html(s.html, s.data, {});
            s.fill_html.push_back(ms_since(t));
            t = std::chrono::steady_clock::now();
            (void)export_artifact(s.filled, "pdf");
            s.pdf.push_back(ms_since(t));
        }
    orbelo::Json out = {{"runs", runs}, {"sizes", orbelo::Json::array()}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& s = cases[i];
        const double docx = median(s.fill_docx), html = median(s.fill_html), pdf = median(s.pdf);
        orbelo::Json row = {{"n", s.n},
                            {"fill_docx_ms", docx},
                            {"fill_html_ms", html},
                            {"pdf_ms", pdf},
                            {"fill_docx_to_pdf", docx / pdf}};
        if (i > 0) {
            row["fill_docx_doubling"] = docx / median(cases[i - 1].fill_docx);
            row["fill_html_doubling"] = html / median(cases[i - 1].fill_html);
        }
        out["sizes"].push_back(row);
    }
    std::printf("%s\n", out.dump(2).c_str());
    return 0;
}
