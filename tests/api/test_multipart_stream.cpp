// Multipart bodies streamed from their connection: the same parts as the in-memory reader, file
// parts on disk whatever the size of the pieces the connection gives, nothing left behind when
// the body is bad, too large or cut, and a saved part moved into place.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "api/blueprints/artifacts.hpp"
#include "api/multipart.hpp"
#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::api {
namespace {

namespace fs = std::filesystem;

// A body given `piece` bytes at a time; a negative `fail_at` makes the read fail past it.
BodySource source_of(std::string body, std::size_t piece, long long declared = -2, long long fail_at = -1) {
    // The text and the cursor sit behind shared pointers, so copies of the returned source read
    // the same text and move one cursor. A source can therefore be read through only once, and
    // each check builds a new one.
    auto held = std::make_shared<std::string>(std::move(body));
    auto pos = std::make_shared<std::size_t>(0);
    BodySource s;
    // The default -2 declares the true length. Other values are passed on as they are: -1 stands
    // for an unknown length, and a number larger than the text imitates a body that is cut short.
    s.content_length = declared == -2 ? static_cast<long long>(held->size()) : declared;
    s.read = [held, pos, piece, fail_at](char* buf, std::size_t n) -> long long {
        // The test is made on the position before the read, so the failure comes at the first read
        // that starts at or past `fail_at`. With pieces of 100 and `fail_at` 2500, 25 full reads
        // succeed and the next one returns -1.
        if (fail_at >= 0 && *pos >= static_cast<std::size_t>(fail_at)) return -1;
        // The cursor never passes the end, so the subtraction cannot wrap. At the end k is 0,
        // which tells the reader that the body is over.
        std::size_t k = std::min({n, piece, held->size() - *pos});
        std::copy_n(held->data() + *pos, k, buf);
        *pos += k;
        return static_cast<long long>(k);
    };
    return s;
}

// Counts the entries directly inside the folder. An error ends the loop instead of throwing, so a
// folder that does not exist counts as 0.
std::size_t files_in(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
}

// Writes one part for the fixed boundary "b". The last line break belongs to the delimiter that
// follows, not to the data, and the caller must add "--b--" to close the form.
std::string part(const std::string& head, const std::string& data) {
    return "--b\r\n" + head + "\r\n\r\n" + data + "\r\n";
}

// The in-memory reader gives the reference. Each body is read again from a source under several
// piece sizes, and every part must agree on name, filename, type, size and content.
TEST(StreamedMultipart, SamePartsAsInMemoryWhateverThePieces) {
    // Bytes that look like the start of a delimiter, in a file larger than any buffer.
    std::mt19937 rng(7);
    std::string big(700 * 1024, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
    for (auto& c : big) c = static_cast<char>(rng());
    // Both decoys are 5 bytes long, so the size stays the same. At 1000 the remainder by 3 is 1
    // and "\r\n--c" is written, wrong only in its last byte; at 51000 it is 0 and "\r\n-\r\n" is
    // written, wrong from the fourth.
    for (std::size_t i = 1000; i + 8 < big.size(); i += 50000) big.replace(i, 5, i % 3 ? "\r\n--c" : "\r\n-\r\n");
    // The file now ends in "\r\n--" and the real "\r\n--b" follows. A matcher that gives up the
    // first attempt must start again at the second line break, or it would miss the delimiter.
    big.replace(big.size() - 4, 4, "\r\n--");  // right before the real delimiter
    const std::string bodies[] = {
        "preamble\r\n" + part("Content-Disposition: form-data; name=\"t\"", "v1") +
            part("content-disposition: form-data; name=f; filename=\"x\\\"y.wav\"\r\nContent-Type: audio/wav",
                 "\r\n-b") +
            "--b--",
        part("Content-Disposition: form-data; name=\"file\"; filename=\"gros.bin\"", big) +
            part("Content-Disposition: form-data; name=\"accept\"", ".bin") +
            part("Content-Disposition: form-data; name=\"vide\"; filename=\"\"", "") + "--b--\r\nepilogue",
    };
    for (const auto& body : bodies) {
        auto expected = parse_multipart(body, "b");
        ASSERT_TRUE(expected);
        // One byte at a time cuts every delimiter, 5 is the length of "\r\n--b", 4093 is no
        // multiple of a power-of-two buffer, and 1 MiB offers either body whole.
        for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4093), std::size_t(1) << 20}) {
            if (piece == 1 && body.size() > 100000) continue;  // a byte at a time is slow under sanitizers
            orbelo::test::TempDir dir;
            // The limit equals the length of the body, so a body of exactly the largest size must
            // be accepted.
            auto form = read_multipart_to_files(source_of(body, piece), body.size(), "b", dir / "spool");
            ASSERT_TRUE(form) << piece;
            ASSERT_EQ(form->parts.size(), expected->size()) << piece;
            for (std::size_t i = 0; i < expected->size(); ++i) {
                const FormPart& want = (*expected)[i];
                const FormPart& got = form->parts[i];
                EXPECT_EQ(got.name, want.name);
                EXPECT_EQ(got.filename, want.filename);
                EXPECT_EQ(got.content_type, want.content_type);
                EXPECT_EQ(got.size(), want.data.size()) << piece << " " << got.name;
                if (want.filename) {
                    EXPECT_TRUE(got.data.empty());
                    EXPECT_FALSE(got.write_failed);
                    // The fallback text tells a missing file from an empty one: the part "vide"
                    // must have a file on disk too.
                    EXPECT_EQ(read_file(got.file).value_or("absent"), want.data) << piece << " " << got.name;
                } else {
                    EXPECT_EQ(got.data, want.data);
                }
            }
            // Counted before the save. It must not be zero, or the later checks for an emptied
            // folder would prove nothing.
            const std::size_t spooled = files_in(dir / "spool");
            EXPECT_GT(spooled, 0u);
            // A saved part is moved into place; the others go with the form.
            const FormPart* file = nullptr;
            for (const auto& p : form->parts)
                if (p.filename && p.size() > 0) file = &p;
            ASSERT_TRUE(file);
            ASSERT_TRUE(save_form_part(*file, dir / "rangé.bin"));
            EXPECT_EQ(files_in(dir / "spool"), spooled - 1);
            // `file` points into the form, so it must not be used after this reset. Destroying the
            // form removes the remaining spooled files, while the one already moved stays.
            form.reset();
            EXPECT_EQ(files_in(dir / "spool"), 0u);
            EXPECT_TRUE(fs::exists(dir / "rangé.bin"));
        }
    }
}

TEST(StreamedMultipart, BadTooLargeOrCutBodiesLeaveNothing) {
    const std::string file_part =
        part("Content-Disposition: form-data; name=\"f\"; filename=\"a.csv\"", std::string(5000, 'x'));
    const std::string many = [&] {
        std::string s;
        // The `<=` makes one part more than the limit, and the closing delimiter leaves the count
        // as the only fault.
        for (std::size_t i = 0; i <= MAX_STREAMED_PARTS; ++i)
            s += part("Content-Disposition: form-data; name=\"f\"; filename=\"a\"", "x");
        return s + "--b--";
    }();
    // Not a form, or past a bound of one: refused, saying why, and nothing left.
    const std::pair<std::string, const char*> bad[] = {
        {"", "aucune partie"},
        {"--b", "fin du formulaire absente"},
        {"--b\r\n", "fin du formulaire absente"},
        {file_part, "fin du formulaire absente"},
        {file_part + "--b", "fin du formulaire absente"},
        {file_part + "--bX\r\n", "ligne de séparation invalide"},
        {"--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--b--",
         "une partie n'est pas un champ de formulaire (Content-Disposition)"},
        {"--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "une partie n'a pas de nom"},
        {"nothing here", "aucune partie"},
        {"--b\r\n" + std::string(MAX_PART_HEAD_BYTES + 10, 'h'), "en-tête de partie trop long (16 ko au plus)"},
        {part("Content-Disposition: form-data; name=\"champ\"", std::string(MAX_STREAMED_FIELD_BYTES + 1, 'v')) +
             "--b--",
         "champs trop volumineux (1 Mo au plus en tout, fichiers à part)"},
        {many, "trop de parties (64 au plus)"},
    };
    // Turns the outcome into one string, such as "400 message", so that status and text are
    // compared together. Exceptions other than HttpError pass through and fail the test.
    auto refusal = [](const BodySource& source, std::size_t max, const std::string& boundary,
                      const fs::path& folder) -> std::string {
        try {
            read_multipart_to_files(source, max, boundary, folder);
        } catch (const HttpError& e) {
            return std::to_string(e.status()) + " " + e.what();
        }
        return "accepted";
    };
    for (const auto& [body, why] : bad) {
        orbelo::test::TempDir dir;
        // The 4 MiB limit is above these bodies, so the refusal comes from the form's content with
        // 400, not from the size check with 413.
        EXPECT_EQ(refusal(source_of(body, 1000), 4 * 1024 * 1024, "b", dir.path()),
                  std::string("400 Formulaire refusé : ") + why)
            << body.substr(0, 60);
        EXPECT_EQ(files_in(dir.path()), 0u) << body.substr(0, 60);
    }
    orbelo::test::TempDir dir;
    // 71 characters is one over the longest boundary allowed.
    EXPECT_EQ(refusal(source_of("--b--", 10), 100, std::string(71, 'b'), dir.path()),
              "400 Formulaire refusé : séparateur invalide (70 caractères au plus)");

    // Too large, declared or as read; cut short; a failing read: an HTTP error, no file left.
    const std::string whole = file_part + "--b--";
    struct Case {
        const char* label;
        BodySource source;
        std::size_t max;
        int status;
    };
    // The whole body is a little over 5000 bytes. The cut at 3000 and the failure at 2500 both
    // fall inside the file's data, when part of it has already been received.
    const Case errors[] = {
        {"declared too large", source_of(whole, 100), 1000, 413},
        {"read too large", source_of(whole, 100, -1), 1000, 413},
        {"shorter than declared", source_of(whole.substr(0, 3000), 100, static_cast<long long>(whole.size())), 10000,
         400},
        {"read fails", source_of(whole, 100, -2, 2500), 10000, 400},
    };
    for (const auto& c : errors) {
        orbelo::test::TempDir d;
        try {
            read_multipart_to_files(c.source, c.max, "b", d.path());
            // Records the failure without leaving the test, so the leftover count below is still
            // checked.
            ADD_FAILURE() << c.label;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), c.status) << c.label;
        }
        EXPECT_EQ(files_in(d.path()), 0u) << c.label;
    }
}

TEST(StreamedMultipart, FilesLeftByAGoneProcessAreRemoved) {
    orbelo::test::TempDir dir;
    // A process that has ended: a child that exited at once.
    const pid_t gone = ::fork();
    // `_exit` skips the exit handlers and buffered output that the child copied from the test
    // process.
    if (gone == 0) ::_exit(0);
    // The wait that follows is needed: a child that has ended but was not waited for still holds
    // its process id and would look alive.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    // The number after the second dot is the process id. This name carries that of the running
    // test, so its file must be kept.
    const std::string mine = ".upload-3." + std::to_string(::getpid()) + ".9.tmp";
    const std::string stale = ".upload-1." + std::to_string(gone) + ".7.tmp";
    for (const std::string& name : std::vector<std::string>{mine, stale, "photo.png", ".upload-x.tmp", "a.1.2.tmp"})
        dir.write(name, "x");
    // Five files are written and one is removed, so four remain, among them names that merely
    // resemble a temporary file.
    EXPECT_EQ(orbelo::remove_stale_temp_files_in(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(dir / stale));
    EXPECT_EQ(files_in(dir.path()), 4u);
}

TEST(FileNames, CutToTheFileSystemsBoundKeepingTheExtension) {
    struct Case {
        std::string name;
        std::size_t max;
        std::string expected;
    };
    const std::string stem(300, 'a');
    // Each "é" takes two bytes in UTF-8, which shows that the bound counts bytes and not
    // characters.
    auto e = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "é";
        return s;
    };
    // With a bound of 20, ".txt" leaves 16 bytes for "a" and the accents: seven make 15, an eighth
    // would make 17, so the result has 19 bytes. With 21 and no extension, ten accents fit in 20.
    const Case cases[] = {
        {"court.csv", 255, "court.csv"},
        {stem + ".csv", 255, std::string(251, 'a') + ".csv"},
        {stem, 255, std::string(255, 'a')},
        {"a." + stem, 255, ("a." + stem).substr(0, 255)},  // an extension that long is no extension
        // Never inside a character.
        {"a" + e(10) + ".txt", 20, "a" + e(7) + ".txt"},
        {e(20) + ".txt", 21, e(8) + ".txt"},
        {e(20), 21, e(10)},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_file_name(c.name, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace orbelo::api
