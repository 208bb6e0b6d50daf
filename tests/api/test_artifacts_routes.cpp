// The artifacts route group through the whole app on a private data directory: validation in
// the documented order, exports and their names, templates imported and filled, and the switch.
#include "api/blueprints/artifacts.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "parse_table.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/stores.hpp"

namespace orbelo::api::test {
namespace {

namespace docs = orbelo::documents;

// One field of a multipart form. A part with a filename is sent as a file upload; one without is a
// plain text field, which is why the default is nullopt and {"name", "x"} stays valid shorthand.
struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename = std::nullopt;
};

// Adds form uploads to the requests the base fixture can send. multipart writes a well-formed body
// and hands it to posted_form, which tests also call directly when they need a malformed one.
class ArtifactsRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        build();
    }

    // Names, filenames and data go into the body without escaping. A quote or line break in a name
    // or filename would damage the part's header, and data must not contain the boundary line. NUL
    // bytes in data are fine, since the strings carry their length.
    Response multipart(const std::string& target, const std::vector<Part>& parts) {
        const std::string boundary = "----orbelo-test-boundary";
        std::string body;
        for (const auto& p : parts) {
            // Each delimiter is two hyphens followed by the boundary announced in the content-type
            // header.
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
            if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
            // The empty line ends the part's headers. The CRLF after the data belongs to the next
            // delimiter, so it is not counted as part of the field's value.
            body += "\r\n\r\n" + p.data + "\r\n";
        }
        // The two extra hyphens at the end mark the last delimiter; without them the form is
        // incomplete.
        body += "--" + boundary + "--\r\n";
        return posted_form(target, std::move(body));
    }
    // A body sent as a form of that boundary, as it stands.
    Response posted_form(const std::string& target, std::string body,
                         const std::string& boundary = "----orbelo-test-boundary") {
        // The request is built by hand because the body travels separately, through a BodySource
        // that the app reads in pieces. The boundary in the header must be the one used in the
        // body.
        Request r;
        r.method = "POST";
        r.path = target;
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"},
                     {"content-type", "multipart/form-data; boundary=" + boundary},
                     {"x-orbelo-token", token}};
        // The reader keeps the body and the read position behind shared pointers, so that copies
        // of the lambda advance one common position and the bytes outlive this scope's local
        // names.
        auto data = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        // The announced length is the true size of the body, even for a form that is cut short, so
        // such a form fails on its syntax and not on missing bytes.
        source.content_length = static_cast<long long>(data->size());
        source.read = [data, pos](char* buf, std::size_t n) -> long long {
            // Hands out at most n bytes and never more than remain. A body of 10 bytes read 8 at a
            // time gives 8, then 2, then 0, and that 0 marks the end.
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }

    // Creates an artifact through the route and gives its id. The check is an EXPECT because a
    // googletest ASSERT cannot be used in a function that returns a value.
    std::string create(const Json& body) {
        auto r = send("POST", "/api/artifacts", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["artifact"]["id"];
    }

    // A Word document with one heading and one plain paragraph, each holding a placeholder. Later
    // checks depend on its exact text, on client coming before montant, and on two calls saving
    // identical bytes.
    static std::string word_template() {
        auto doc = docs::ooxml::Docx::blank();
        doc.add_run(doc.add_paragraph("Heading 1"), "Devis {{ client }}");
        doc.add_run(doc.add_paragraph(), "Montant : {{ montant }}");
        return *doc.save();
    }
};

// Each é takes two bytes in UTF-8, so accented(300) is 600 bytes long. Length limits tested with
// it must therefore count characters: 300 pass and 301 do not, whatever the byte count.
std::string accented(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "é";
    return out;
}

TEST_F(ArtifactsRoutesTest, CreateAndEditAreValidatedInOrder) {
    // One request and the answer expected for it. The steps run in order against the same app, so
    // an accepted step changes what the later reads find.
    struct Step {
        const char* method;
        const char* target;
        std::string body;
        int status;
        const char* error;  // nullptr: accepted
    };
    const std::string id = create({{"title", "  Note  "}});
    // Kept in a named string because several steps store path.c_str(), which stays valid only as
    // long as this string lives.
    const std::string path = "/api/artifacts/" + id;
    // The steps with the id absent show the order of checks: a bad format gives 400 before the
    // lookup, while a valid title gets as far as the 404. Null content is accepted on creation, as
    // if left out, but refused in an edit.
    const Step steps[] = {
        {"POST", "/api/artifacts", "{}", 400, "Titre requis"},
        {"POST", "/api/artifacts", "pas du json", 400, "Titre requis"},
        {"POST", "/api/artifacts", R"({"title":"   "})", 400, "Titre requis"},
        {"POST", "/api/artifacts", R"({"title":42})", 400, "Titre requis"},
        {"POST", "/api/artifacts", Json{{"title", std::string(301, 'a')}}.dump(), 400,
         "Titre trop long (max 300 caracteres)"},
        {"POST", "/api/artifacts", Json{{"title", std::string(300, 'a')}}.dump(), 200, nullptr},
        {"POST", "/api/artifacts", Json{{"title", accented(300)}}.dump(), 200, nullptr},
        {"POST", "/api/artifacts", Json{{"title", accented(301)}}.dump(), 400, "Titre trop long (max 300 caracteres)"},
        {"POST", "/api/artifacts", R"({"title":"x","format":"pdf"})", 400, "Format invalide (html/markdown)"},
        {"POST", "/api/artifacts", R"({"title":"x","content":["a"]})", 400, "content doit etre une chaine"},
        {"POST", "/api/artifacts", R"({"title":"x","content":null,"format":""})", 200, nullptr},
        {"PATCH", path.c_str(), R"({"content":null})", 400, "content doit etre une chaine"},
        {"PATCH", "/api/artifacts/absent", R"({"format":"odt"})", 400, "Format invalide (html/markdown)"},
        {"PATCH", "/api/artifacts/absent", R"({"title":"x"})", 404, "Artefact introuvable"},
        // Control characters are refused as in agent and memory names.
        {"POST", "/api/artifacts", R"({"title":"a\u0000b"})", 400, "Titre invalide : caractère de contrôle"},
        {"PATCH", path.c_str(), R"({"title":"deux\nlignes"})", 400, "Titre invalide : caractère de contrôle"},
        {"PATCH", path.c_str(), R"({"title":"Note finale"})", 200, nullptr},
        {"GET", "/api/artifacts/absent", "", 404, "Artefact introuvable"},
        {"DELETE", "/api/artifacts/absent", "", 404, "Artefact introuvable"},
        {"DELETE", "/api/artifacts/..", "", 404, "Artefact introuvable"},
    };
    for (const auto& s : steps) {
        auto r = call(s.method, s.target, s.body);
        // The method, target and start of the body identify the failing row, since all rows share
        // this one line.
        EXPECT_EQ(r.status, s.status) << s.method << " " << s.target << " " << s.body.substr(0, 60) << " -> "
                                      << r.body.substr(0, 200);
        Json j = json_of(r);
        if (s.error) {
            EXPECT_EQ(j["error"], s.error) << s.body.substr(0, 60);
        } else {
            EXPECT_EQ(j["ok"], true);
        }
    }
    // Invalid UTF-8 never reaches a stored file as such.
    auto bad = call("POST", "/api/artifacts", "{\"title\":\"a\xff\"}");
    // The byte 0xFF never occurs in valid UTF-8. Whether the title is refused or repaired is left
    // open here; what must not happen is a server error.
    EXPECT_NE(bad.status, 500);

    // Reads back the artifact after all the steps. Only the one accepted edit shows, so the
    // refused ones left nothing behind, and the format and content are still the defaults of a
    // creation with a title alone.
    Json art = json_of(call("GET", path))["artifact"];
    EXPECT_EQ(art["title"], "Note finale");
    EXPECT_EQ(art["format"], "markdown");
    EXPECT_EQ(art["content"], "");
    EXPECT_EQ(art["source"], (Json{{"type", "manual"}, {"ref", nullptr}}));
    // A ref that is not a string becomes null while the known type chat is kept.
    Json src = json_of(send("POST", "/api/artifacts",
                            {{"title", "c"}, {"source", {{"type", "chat"}, {"ref", 7}}}}))["artifact"]["source"];
    EXPECT_EQ(src, (Json{{"type", "chat"}, {"ref", nullptr}}));
    src = json_of(send("POST", "/api/artifacts",
                       {{"title", "c"}, {"source", {{"type", "robot"}, {"ref", "r"}}}}))["artifact"]["source"];
    // The reverse case: an unknown type falls back to manual, and the string ref survives. The two
    // fields are corrected independently and neither causes a refusal.
    EXPECT_EQ(src, (Json{{"type", "manual"}, {"ref", "r"}}));
    // The list starts with the latest artifacts. The last two created both have the title c, so
    // the check does not depend on which of them comes first.
    Json list = json_of(call("GET", "/api/artifacts"))["artifacts"];
    EXPECT_EQ(list[0]["title"], "c");
}

// An artifact's folder replaced by a link to a folder outside: the edit is refused, in French,
// and nothing is written there.
TEST_F(ArtifactsRoutesTest, EditThroughALinkIsRefused) {
    const std::string id = create({{"title", "Note"}});
    // Relies on the store's layout on disk: one folder per artifact, named by its id, with
    // meta.json inside.
    const fs::path folder = dir.path() / "artifacts" / id;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    // The outside folder gets a genuine meta.json, so the artifact still looks complete through
    // the link and the refusal comes from the link itself, not from a missing file.
    fs::copy_file(folder / "meta.json", outside / "meta.json");
    // The real folder has to go first, because a symbolic link cannot be created at a path that
    // already exists.
    fs::remove_all(folder);
    fs::create_directory_symlink(outside, folder);
    // Taken just before the request, so that the comparison at the end shows whether the edit
    // wrote through the link.
    const std::string before = orbelo::test::read_text(outside / "meta.json");
    auto r = call("PATCH", "/api/artifacts/" + id, R"({"title":"Ailleurs"})");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(json_of(r)["error"].get<std::string>().find("lien symbolique"), std::string::npos) << r.body;
    EXPECT_EQ(orbelo::test::read_text(outside / "meta.json"), before);
}

TEST_F(ArtifactsRoutesTest, ExportsNamesFormatsAndErrors) {
    const std::string id = create({{"title", "Rapport annuel 2026"}, {"content", "# Bilan\n\nDu **bon**."}});
    struct Case {
        const char* format;
        const char* mime;
        // The first bytes expected of the exported file. Word and PowerPoint files are both zip
        // archives, which begin with PK.
        const char* magic;
    };
    const Case cases[] = {
        {"docx", docs::DOCX_MIME, "PK"},
        {"pptx", docs::PPTX_MIME, "PK"},
        {"pdf", docs::PDF_MIME, "%PDF-"},
        {"html", docs::HTML_MIME, "<!DOCTYPE html>"},
    };
    for (const auto& c : cases) {
        // Every format is exported both ways, by GET with the format in the path and by POST with
        // it in the body. The template_id in the POST body changes nothing in the result.
        for (bool post : {false, true}) {
            auto r =
                post ? send("POST", "/api/artifacts/" + id + "/export", {{"format", c.format}, {"template_id", "x"}})
                     : call("GET", "/api/artifacts/" + id + "/export/" + c.format);
            ASSERT_EQ(r.status, 200) << c.format << " " << r.body.substr(0, 200);
            EXPECT_EQ(r.header("Content-Type"), c.mime);
            // The download name comes from the title: Rapport annuel 2026 becomes
            // rapport-annuel-2026, in lower case with hyphens for spaces, followed by the format
            // as extension.
            EXPECT_EQ(r.header("Content-Disposition"),
                      std::string("attachment; filename=\"rapport-annuel-2026.") + c.format + "\"");
            // rfind with position 0 can only match at the very start, so a result of 0 means that
            // the body begins with the expected bytes.
            EXPECT_EQ(r.body.rfind(c.magic, 0), 0u) << c.format;
        }
    }
    // The format is checked before the artifact.
    auto r = send("POST", "/api/artifacts/absent/export", {{"format", "odt"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "Format d'export invalide (pdf/docx/pptx/html)");
    // With a valid format, the same absent id now gets past the first check and fails on the
    // lookup.
    r = call("GET", "/api/artifacts/absent/export/pdf");
    EXPECT_EQ(r.status, 404);

    // This title has no plain ASCII letter left for a file name, so the export falls back to the
    // stem document.
    const std::string accents = create({{"title", "éàù ç"}});
    EXPECT_EQ(call("GET", "/api/artifacts/" + accents + "/export/html").header("Content-Disposition"),
              "attachment; filename=\"document.html\"");
    // Each space turns into its own hyphen and runs are not merged: the space, two hyphens and
    // space between the words give four hyphens. Underscores stay, the exclamation marks go, and
    // the outer spaces are trimmed.
    EXPECT_EQ(export_file_stem("  Devis -- Client__Final!! "), "devis----client__final");
    // The stem is cut at 60 characters, after being put in lower case.
    EXPECT_EQ(export_file_stem(std::string(80, 'A')), std::string(60, 'a'));
    // Unlike the export stem, this keeps the case and the extension, turns spaces into
    // underscores, and drops the leading path steps.
    EXPECT_EQ(secure_filename("../../Modèle de devis.DOCX"), "Modele_de_devis.DOCX");
    EXPECT_EQ(secure_filename("  ..\\évidé/.  "), "evide");
    // Names in every script keep their letters, and so their extension.
    const std::pair<std::string, std::string> names[] = {
        {"漢字.pdf", "漢字.pdf"},
        {"отчёт за год.pdf", "отчёт_за_год.pdf"},
        {"تقرير.docx", "تقرير.docx"},
        {"हिन्दी.txt", "हिन्दी.txt"},
        {"e\u0301te\u0301.txt", "ete.txt"},
        {"ﬁche①.txt", "fiche1.txt"},
        {"📄.pdf", "fichier.pdf"},
        {"a\u202Egpj.exe", "agpj.exe"},
        {"a\u2215b\u2044c.txt", "abc.txt"},
        {".env", "env"},
        {"😀", ""},
    };
    // Latin accents are folded, but the ё of отчёт is kept. Ligatures and circled digits become
    // plain characters. The right-to-left override, which would make agpj.exe display as aexe.jpg,
    // is removed, and slash look-alikes are dropped. A lost stem becomes fichier when an extension
    // remains; with nothing left the result is empty.
    for (const auto& [in, out] : names) EXPECT_EQ(secure_filename(in), out) << in;
}

TEST_F(ArtifactsRoutesTest, TemplatesImportedPromotedAndFilled) {
    // Import: the checks in their order.
    // A Word file holding a part that unpacks a thousand times its size.
    const std::string bomb = [] {
        auto pkg = docs::ooxml::Package::open(word_template());
        // Two mebibytes of zeros shrink to almost nothing, so the upload stays far below the 10 MB
        // limit and has to be caught by looking at the part itself. The expected message names
        // that part.
        pkg->set("word/a.bin", std::string(2 * 1024 * 1024, '\0'));
        return *pkg->save();
    }();
    struct Upload {
        std::vector<Part> parts;
        int status;
        std::string error;  // ending in "…": what the error begins with
    };
    // The large file is 10485761 bytes, one more than 10 times 1024 times 1024. The name holding a
    // NUL is built with an explicit length of 7, because the literal alone would stop at the NUL
    // after three letters.
    const Upload uploads[] = {
        {{{"name", "x"}}, 400, "Aucun fichier"},
        {{{"file", "texte", "notes.txt"}}, 400, "Seuls .docx, .pptx et .html sont acceptes"},
        {{{"file", "", "vide.html"}}, 400, "Fichier vide"},
        // An unreadable file says why.
        {{{"file", "pas un zip", "faux.docx"}},
         400,
         "Fichier .docx illisible : ce n'est pas une archive zip valide (…"},
        {{{"file", bomb, "bombe.docx"}}, 400, "Fichier .docx illisible : partie « word/a.bin » compressée …"},
        {{{"file", std::string(10485761, 'x'), "gros.html"}}, 400, "Fichier trop volumineux (max 10 Mo)"},
        {{{"file", "<p>x</p>", "lettre.html"}, {"name", std::string("Let\0tre", 7)}},
         400,
         "Nom invalide : caractère de contrôle"},
        {{{"file", "<p>x</p>", "lettre.html"}, {"name", "deux\nlignes"}}, 400, "Nom invalide : caractère de contrôle"},
    };
    for (const auto& u : uploads) {
        auto r = multipart("/api/artifacts/templates", u.parts);
        EXPECT_EQ(r.status, u.status) << r.body.substr(0, 200);
        const std::string error = json_of(r)["error"];
        const std::string_view ellipsis = "…";
        // An expected text that ends in an ellipsis is compared only as a prefix, since the rest
        // of the message carries details. The ellipsis takes three bytes in UTF-8, so its size is
        // used to cut it off, not 1.
        if (u.error.ends_with(ellipsis)) {
            EXPECT_TRUE(error.starts_with(u.error.substr(0, u.error.size() - ellipsis.size()))) << error;
        } else {
            EXPECT_EQ(error, u.error);
        }
    }
    // A form that does not parse is refused as such, not taken for one without its file.
    auto cut = posted_form("/api/artifacts/templates", "--b\r\nContent-Disposition: form-data; name=\"file\"", "b");
    // The body stops inside the first part's headers, with neither the empty line nor a closing
    // delimiter.
    EXPECT_EQ(cut.status, 400) << cut.body;
    EXPECT_EQ(json_of(cut)["error"], "Formulaire multipart invalide");
    auto r = multipart("/api/artifacts/templates", {{"file", word_template(), "Modèle Devis.DOCX"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json word = json_of(r)["template"];
    EXPECT_EQ(word["kind"], "docx");
    // No name field was sent, so the template is named after the cleaned file name without its
    // extension. The capital .DOCX is accepted and kept in the stored file name.
    EXPECT_EQ(word["name"], "Modele_Devis");
    EXPECT_EQ(word["docx_filename"], "Modele_Devis.DOCX");
    EXPECT_EQ(word["placeholders"], Json::parse(R"([{"key":"client","type":"text"},{"key":"montant","type":"text"}])"));
    // A name longer than the file system takes is cut, room kept for the store's atomic write.
    auto long_name =
        multipart("/api/artifacts/templates", {{"file", word_template(), std::string(300, 'm') + ".docx"}});
    ASSERT_EQ(long_name.status, 200) << long_name.body;
    const Json kept = json_of(long_name)["template"];
    // The stem is cut to 230 characters and the extension kept whole, which makes 235 bytes.
    // Common file systems allow 255, so 20 remain for a longer temporary name.
    EXPECT_EQ(kept["docx_filename"], std::string(230, 'm') + ".docx");
    // The stored file must equal a freshly built template byte for byte, which holds only while
    // saving the same document twice gives the same bytes.
    EXPECT_EQ(orbelo::test::read_text(dir / "artifact_templates" / kept["id"].get<std::string>() /
                                      kept["docx_filename"].get<std::string>()),
              word_template());
    // Removed again so that it does not count in the list of three templates checked near the end
    // of this test.
    EXPECT_EQ(call("DELETE", "/api/artifacts/templates/" + kept["id"].get<std::string>()).status, 200);
    r = multipart("/api/artifacts/templates",
                  {{"file", "<p>{{ nom }} \xe9t\xe9</p>", "lettre.htm"}, {"name", "  Lettre  "}});
    ASSERT_EQ(r.status, 200);
    Json html = json_of(r)["template"];
    EXPECT_EQ(html["name"], "Lettre");
    // The upload held é as the single byte 0xE9, which is Latin-1 and not valid UTF-8 here. The
    // import converts it, so the stored body is proper UTF-8. The .htm extension is accepted like
    // .html.
    EXPECT_EQ(html["body"], "<p>{{ nom }} été</p>");

    // Fill the Word template: the filled file is kept and handed out byte for byte.
    r = multipart("/api/artifacts/templates/" + std::string(word["id"]) + "/apply",
                  {{"data", R"({"client":"Acme","montant":1200})"}, {"title", "Devis Acme"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json filled = json_of(r)["artifact"];
    EXPECT_EQ(filled["title"], "Devis Acme");
    EXPECT_EQ(filled["format"], "html");
    EXPECT_EQ(filled["template_id"], word["id"]);
    // The content is an HTML preview of the filled document: the heading style becomes h1, the
    // plain paragraph p, joined by a line break. The number 1200 from the data is written as text.
    EXPECT_EQ(filled["content"], "<h1>Devis Acme</h1>\n<p>Montant : 1200</p>");
    const std::string fid = filled["id"];
    // A second store opened on the same data directory, used to find the filled file on disk
    // without going through the routes.
    auto store = docs::artifact_store_in(dir.path());
    auto rendered = read_file(*store.rendered_docx_path(fid));
    ASSERT_TRUE(rendered);
    auto exported = call("GET", "/api/artifacts/" + fid + "/export/docx");
    EXPECT_EQ(exported.body, *rendered);
    EXPECT_EQ(call("GET", "/api/artifacts/" + fid + "/export/pdf").body.rfind("%PDF-", 0), 0u);
    // Edited, it exports what it now says.
    ASSERT_EQ(send("PATCH", "/api/artifacts/" + fid, {{"content", "<h1>Devis corrigé</h1>"}}).status, 200);
    exported = call("GET", "/api/artifacts/" + fid + "/export/docx");
    // Once the content is edited, the kept file no longer matches it, so the export is built from
    // the content instead.
    EXPECT_NE(exported.body, *rendered);
    auto doc = docs::ooxml::Docx::open(exported.body);
    ASSERT_TRUE(doc);
    // Index 1 because a document built from the content has one paragraph ahead of the content's
    // own heading.
    EXPECT_EQ(docs::ooxml::Docx::paragraph_text(doc->body_paragraphs()[1]), "Devis corrigé");

    // The data field and its refusals; a JSON body works too.
    const std::string apply = "/api/artifacts/templates/" + std::string(html["id"]) + "/apply";
    struct Fill {
        std::vector<Part> parts;
        int status;
        const char* error;
    };
    // An empty list passes as empty data, while a list with an element is refused. The logo is one
    // byte over 10 MB, and the error names the field that held it.
    const Fill fills[] = {
        {{{"data", "{pas du json"}}, 400, "Champ data: JSON invalide"},
        {{{"data", "[1]"}}, 400, "data doit etre un objet"},
        {{{"data", "[]"}}, 200, nullptr},
        {{{"data", "{}"}, {"logo", std::string(10485761, 'x'), "logo.png"}},
         400,
         "Image 'logo' trop volumineuse (max 10 Mo)"},
    };
    for (const auto& f : fills) {
        r = multipart(apply, f.parts);
        EXPECT_EQ(r.status, f.status) << r.body.substr(0, 200);
        if (f.error) {
            EXPECT_EQ(json_of(r)["error"], f.error);
        }
    }
    r = send("POST", apply, {{"data", {{"nom", "<Léa>"}, {"title", "Pour Léa"}}}});
    ASSERT_EQ(r.status, 200);
    // Values are escaped when put into the HTML, so the angle brackets around Léa become entities.
    // The rest of the template body is left as it was.
    EXPECT_EQ(json_of(r)["artifact"]["content"], "<p>&lt;Léa&gt; été</p>");
    // No title was given beside the data, so the one inside the data names the artifact.
    EXPECT_EQ(json_of(r)["artifact"]["title"], "Pour Léa");
    r = send("POST", apply, {{"data", "pas un objet"}});
    // Data of the wrong kind in a JSON body is read as empty instead of being refused as in a
    // form. With no title anywhere, the artifact takes the name of the template.
    EXPECT_EQ(json_of(r)["artifact"]["title"], "Lettre");

    // Without its file the Word template cannot be filled; an unknown template is 404.
    fs::remove(dir.path() / docs::TEMPLATES_DIR / std::string(word["id"]) / "Modele_Devis.DOCX");
    r = multipart("/api/artifacts/templates/" + std::string(word["id"]) + "/apply", {{"data", "{}"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r)["error"], "Fichier .docx du template introuvable");
    EXPECT_EQ(send("POST", "/api/artifacts/templates/absent/apply", Json::object()).status, 404);

    // Promote: name first, then the artifact; Markdown becomes HTML.
    const std::string md = create({{"title", "Note"}, {"content", "Bonjour {{ prenom }}"}});
    // The artifact is absent in this and the next two requests, yet each answer is about the name.
    // Only the valid name N further down reaches the lookup and gives 404.
    EXPECT_EQ(json_of(send("POST", "/api/artifacts/absent/promote-template", {{"name", " "}}))["error"],
              "Nom du template requis");
    EXPECT_EQ(
        json_of(send("POST", "/api/artifacts/absent/promote-template", {{"name", std::string(201, 'n')}}))["error"],
        "Nom trop long (max 200 caracteres)");
    EXPECT_EQ(json_of(send("POST", "/api/artifacts/absent/promote-template", {{"name", "a\tb"}}))["error"],
              "Nom invalide : caractère de contrôle");
    EXPECT_EQ(send("POST", "/api/artifacts/absent/promote-template", {{"name", "N"}}).status, 404);
    r = send("POST", "/api/artifacts/" + md + "/promote-template", {{"name", "Salutation"}});
    ASSERT_EQ(r.status, 200);
    // The conversion to HTML wraps the text in a paragraph and leaves the placeholder intact, so
    // it is still found and listed.
    EXPECT_EQ(json_of(r)["template"]["body"], "<p>Bonjour {{ prenom }}</p>");
    EXPECT_EQ(json_of(r)["template"]["placeholders"], Json::parse(R"([{"key":"prenom","type":"text"}])"));

    Json list = json_of(call("GET", "/api/artifacts/templates"))["templates"];
    // The Word template, the HTML one and the promoted one. The Word template still counts
    // although its file was deleted above.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Salutation");
    EXPECT_EQ(call("DELETE", "/api/artifacts/templates/" + std::string(html["id"])).status, 200);
    // Deleting the same template again finds nothing, which shows that the first call removed it.
    EXPECT_EQ(call("DELETE", "/api/artifacts/templates/" + std::string(html["id"])).status, 404);
}

TEST_F(ArtifactsRoutesTest, AFilledTemplatesPreviewStaysWithinTheContentLimit) {
    auto doc = docs::ooxml::Docx::blank();
    // Sixty paragraphs of 100000 characters make 6000000 once filled, more than the 5242880
    // allowed for the content, so the preview has to be cut.
    for (int i = 0; i < 60; ++i) doc.add_run(doc.add_paragraph(), "{{ texte }}");
    auto r = multipart("/api/artifacts/templates", {{"file", *doc.save(), "long.docx"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = json_of(r)["template"]["id"];
    const Json data = {{"texte", std::string(100000, 'x')}};
    r = multipart("/api/artifacts/templates/" + id + "/apply", {{"data", data.dump()}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Whole paragraphs, as many as the limit holds; the filled file keeps them all.
    const std::string content = json_of(r)["artifact"]["content"];
    EXPECT_LE(content.size(), 5242880u);
    // Each paragraph costs 100000 characters plus 7 for its p tags, with a line break between two.
    // Fifty-two of them make 5200415 bytes, which fits; a fifty-third would bring the total to
    // 5300423, over the limit.
    EXPECT_EQ(content.size(), 52u * (100000 + 7) + 51);
    // Millions of identical letters compress very strongly, much like the padded part in the
    // import test, so the file is opened with OWN_FILE_LIMITS and not with the defaults.
    auto filled = docs::ooxml::Docx::open(
        call("GET", "/api/artifacts/" + std::string(json_of(r)["artifact"]["id"]) + "/export/docx").body,
        docs::ooxml::OWN_FILE_LIMITS);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->body_paragraphs().size(), 60u);
}

TEST_F(ArtifactsRoutesTest, SwitchedOffEveryRouteIsNotFound) {
    const std::string id = create({{"title", "T"}});
    // Shows that the page is there before the switch, so the 404 below is due to the setting.
    EXPECT_EQ(call("GET", "/v3/artifacts").status, 200);
    // The app is already running and is not rebuilt, so the setting has to be noticed by the
    // requests that follow.
    dir.write("settings.yaml", "artifacts:\n  enabled: false\n");
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/artifacts"},
                                                          {"POST", "/api/artifacts"},
                                                          {"GET", "/api/artifacts/" + id},
                                                          {"GET", "/api/artifacts/" + id + "/export/pdf"},
                                                          {"GET", "/api/artifacts/templates"},
                                                          {"DELETE", "/api/artifacts/" + id},
                                                          {"GET", "/v3/artifacts"}}) {
        // The body is an empty object, which creation would normally refuse with 400 for want of a
        // title. Getting 404 shows that the switch is looked at before the body.
        auto r = call(method, target, "{}");
        EXPECT_EQ(r.status, 404) << method << " " << target;
    }
    // The DELETE sent above must not have touched the artifact: switching the feature off hides
    // the data and keeps it on disk.
    EXPECT_TRUE(fs::exists(dir.path() / docs::ARTIFACTS_DIR / id));
    // The navigation follows the switch.
    EXPECT_EQ(call("GET", "/v3/agents").body.find("/v3/artifacts"), std::string::npos);
}

// Does not use the fixture, whose app is already built when a test body starts. Here the setting
// must be on disk before create_app runs, because the routes are left out of the router
// altogether.
TEST(ArtifactsRegistration, OffAtStartUpNoRouteIsThere) {
    orbelo::test::TempDir dir;
    dir.write("settings.yaml", "artifacts:\n  enabled: false\n");
    ServerConfig config;
    config.data_dir = dir.path();
    config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
    config.local_token = "t";
    auto app = create_app(config);
    EXPECT_FALSE(app->router().has_route("GET", "/api/artifacts"));
    EXPECT_FALSE(app->router().has_route("GET", "/v3/artifacts"));
}

// The bodies of the JSON routes: each field absent, null, of another kind, empty, too long or
// out of range; bodies that are no object (or no JSON at all: the route reads them as null);
// several faults at once give the first in field order.
TEST(ArtifactsBodies, NewArtifact) {
    // Turns a parsed body into JSON, so that one want column can hold either the expected values
    // or a refusal and both compare the same way.
    auto render = [](const NewArtifact& a) {
        return Json{{"title", a.title}, {"format", a.format}, {"content", a.content}, {"source", a.source.to_json()}};
    };
    auto made = [](const char* title, const char* format, const std::string& content, Json source = nullptr) {
        // A null source stands for the default one, manual with no ref, so rows that are not about
        // the source can leave it out.
        if (source.is_null()) source = {{"type", "manual"}, {"ref", nullptr}};
        return Json{{"title", title}, {"format", format}, {"content", content}, {"source", source}};
    };
    // Exactly 5 times 1024 times 1024 characters, the longest content accepted. The row after it
    // adds one character and is refused.
    const std::string longest_content(5242880, 'c');
    struct Case {
        const char* label;
        Json body;
        Json want;
    };
    // Formats are compared with their case, so HTML is refused. A source is corrected and never
    // refused. List bodies are written with Json::array, because nested braces whose pairs start
    // with a string would make an object.
    const Case cases[] = {
        {"title only", {{"title", "  Note  "}}, made("Note", "markdown", "")},
        {"every field",
         {{"title", "T"}, {"format", "html"}, {"content", "<p>x</p>"}, {"source", {{"type", "chat"}, {"ref", "c1"}}}},
         made("T", "html", "<p>x</p>", {{"type", "chat"}, {"ref", "c1"}})},
        {"no title", Json::object(), refusal("Titre requis")},
        {"null title", {{"title", nullptr}}, refusal("Titre requis")},
        {"number title", {{"title", 42}}, refusal("Titre requis")},
        {"blank title", {{"title", " \t "}}, refusal("Titre requis")},
        {"longest title", {{"title", std::string(300, 't')}}, made(std::string(300, 't').c_str(), "markdown", "")},
        {"title too long", {{"title", std::string(301, 't')}}, refusal("Titre trop long (max 300 caracteres)")},
        {"title with a NUL", {{"title", std::string("a\0b", 3)}}, refusal("Titre invalide : caractère de contrôle")},
        {"null format", {{"title", "T"}, {"format", nullptr}}, made("T", "markdown", "")},
        {"empty format", {{"title", "T"}, {"format", ""}}, made("T", "markdown", "")},
        {"unknown format", {{"title", "T"}, {"format", "pdf"}}, refusal("Format invalide (html/markdown)")},
        {"format in capitals", {{"title", "T"}, {"format", "HTML"}}, refusal("Format invalide (html/markdown)")},
        {"number format", {{"title", "T"}, {"format", 1}}, refusal("Format invalide (html/markdown)")},
        {"null content", {{"title", "T"}, {"content", nullptr}}, made("T", "markdown", "")},
        {"list content", {{"title", "T"}, {"content", Json::array({"a"})}}, refusal("content doit etre une chaine")},
        {"longest content", {{"title", "T"}, {"content", longest_content}}, made("T", "markdown", longest_content)},
        {"content too long",
         {{"title", "T"}, {"content", longest_content + "c"}},
         refusal("Contenu trop volumineux (max 5 Mo)")},
        {"unknown source type",
         {{"title", "T"}, {"source", {{"type", "robot"}, {"ref", "r"}}}},
         made("T", "markdown", "", {{"type", "manual"}, {"ref", "r"}})},
        {"number ref",
         {{"title", "T"}, {"source", {{"type", "project"}, {"ref", 7}}}},
         made("T", "markdown", "", {{"type", "project"}, {"ref", nullptr}})},
        {"source of another kind", {{"title", "T"}, {"source", "chat"}}, made("T", "markdown", "")},
        {"title before format", {{"title", ""}, {"format", "pdf"}}, refusal("Titre requis")},
        {"format before content",
         {{"title", "T"}, {"format", "pdf"}, {"content", 3}},
         refusal("Format invalide (html/markdown)")},
        {"list body", Json::array({{{"title", "T"}}}), refusal("Titre requis")},
        {"text body", "T", refusal("Titre requis")},
        {"null body", nullptr, refusal("Titre requis")},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(parse_new_artifact(c.body), render), c.want) << c.label;
}

TEST(ArtifactsBodies, ArtifactEdit) {
    // Writes only the fields that the edit carries, so an absent field and an empty one give
    // different results: no content key in the first case, an empty string in the second.
    auto render = [](const ArtifactEdit& e) {
        Json out = Json::object();
        if (e.title) out["title"] = *e.title;
        if (e.content) out["content"] = *e.content;
        if (e.format) out["format"] = *e.format;
        return out;
    };
    struct Case {
        const char* label;
        Json body;
        Json want;
    };
    // An empty object means that nothing is to change, and a body that is no object reads the same
    // way. A null format is not the same as an absent one: it sets markdown. Title, content and
    // format are checked in that order, whatever their order in the body.
    const Case cases[] = {
        {"nothing", Json::object(), Json::object()},
        {"every field",
         {{"format", "html"}, {"content", "<p>x</p>"}, {"title", " T "}},
         {{"title", "T"}, {"content", "<p>x</p>"}, {"format", "html"}}},
        {"null title", {{"title", nullptr}}, refusal("Titre requis")},
        {"number title", {{"title", 1}}, refusal("Titre requis")},
        {"blank title", {{"title", "  "}}, refusal("Titre requis")},
        {"title too long", {{"title", std::string(301, 't')}}, refusal("Titre trop long (max 300 caracteres)")},
        {"title on two lines", {{"title", "a\nb"}}, refusal("Titre invalide : caractère de contrôle")},
        {"empty content", {{"content", ""}}, {{"content", ""}}},
        {"null content", {{"content", nullptr}}, refusal("content doit etre une chaine")},
        {"object content", {{"content", Json::object()}}, refusal("content doit etre une chaine")},
        {"content too long", {{"content", std::string(5242881, 'c')}}, refusal("Contenu trop volumineux (max 5 Mo)")},
        {"null format", {{"format", nullptr}}, {{"format", "markdown"}}},
        {"unknown format", {{"format", "odt"}}, refusal("Format invalide (html/markdown)")},
        {"title before content", {{"content", nullptr}, {"title", ""}}, refusal("Titre requis")},
        {"content before format", {{"format", "odt"}, {"content", 5}}, refusal("content doit etre une chaine")},
        {"list body", Json::array({1}), Json::object()},
        {"null body", nullptr, Json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_outcome(parse_artifact_edit(c.body), render), c.want) << c.label;
}

TEST(ArtifactsBodies, ExportPromotionAndFill) {
    const char* const bad_format = "Format d'export invalide (pdf/docx/pptx/html)";
    // Shared by the three tables below; want holds the bare value that the parser extracts, or a
    // refusal.
    struct Case {
        const char* label;
        Json body;
        Json want;
    };
    auto format = [](const ArtifactExport& e) { return Json(e.format); };
    // The export formats differ from those an artifact is stored in: markdown is valid there and
    // refused here. The text pdf as the whole body is refused too, since only an object can carry
    // the field.
    const Case exports[] = {
        {"pdf", {{"format", "pdf"}}, "pdf"},
        {"pptx beside other fields", {{"template_id", "x"}, {"format", "pptx"}}, "pptx"},
        {"no format", Json::object(), refusal(bad_format)},
        {"null format", {{"format", nullptr}}, refusal(bad_format)},
        {"number format", {{"format", 4}}, refusal(bad_format)},
        {"empty format", {{"format", ""}}, refusal(bad_format)},
        {"markdown", {{"format", "markdown"}}, refusal(bad_format)},
        {"format in capitals", {{"format", "PDF"}}, refusal(bad_format)},
        {"text body", "pdf", refusal(bad_format)},
    };
    for (const auto& c : exports) EXPECT_EQ(parse_outcome(parse_artifact_export(c.body), format), c.want) << c.label;

    auto name = [](const TemplatePromotion& p) { return Json(p.name); };
    // The longest name is 200 characters but 400 bytes, so this limit also counts characters.
    // Outer spaces are removed before the name is kept.
    const Case promotions[] = {
        {"name", {{"name", "  Devis  "}}, "Devis"},
        {"longest name", {{"name", accented(200)}}, accented(200)},
        {"no name", Json::object(), refusal("Nom du template requis")},
        {"null name", {{"name", nullptr}}, refusal("Nom du template requis")},
        {"list name", {{"name", Json::array({"n"})}}, refusal("Nom du template requis")},
        {"blank name", {{"name", "   "}}, refusal("Nom du template requis")},
        {"name too long", {{"name", accented(201)}}, refusal("Nom trop long (max 200 caracteres)")},
        {"name with a tab", {{"name", "a\tb"}}, refusal("Nom invalide : caractère de contrôle")},
        {"null body", nullptr, refusal("Nom du template requis")},
    };
    for (const auto& c : promotions)
        EXPECT_EQ(parse_outcome(parse_template_promotion(c.body), name), c.want) << c.label;

    auto data = [](const TemplateFill& f) { return f.data; };
    // None of these bodies is refused: whatever is not an object under data gives an empty object.
    // In the last row the data sits inside a list and is not picked up.
    const Case fills[] = {
        {"data", {{"data", {{"client", "Acme"}, {"montant", 1200}}}}, {{"client", "Acme"}, {"montant", 1200}}},
        {"no data", Json::object(), Json::object()},
        {"null data", {{"data", nullptr}}, Json::object()},
        {"text data", {{"data", "pas un objet"}}, Json::object()},
        {"list data", {{"data", Json::array({1})}}, Json::object()},
        {"list body", Json::array({{{"data", {{"a", 1}}}}}), Json::object()},
    };
    for (const auto& c : fills) EXPECT_EQ(parse_outcome(parse_template_fill(c.body), data), c.want) << c.label;
}

}  // namespace
}  // namespace orbelo::api::test
