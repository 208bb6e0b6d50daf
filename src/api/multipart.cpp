/*
 * Parses multipart/form-data bodies along two paths that share the header code. parse_multipart
 * walks a body already in memory and returns views into it, while read_multipart_to_files pulls
 * chunks from a source and pushes them through StreamParser's state machine. The parser fills a
 * StreamedForm: fields go to its deque, file parts to temporary files. The form unlinks those
 * paths in its destructor, so save_form_part has to run while the form is still alive.
 */
#include "api/multipart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo::api {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The parameters after the first ';' of a header value: name (lower case) to value, quoted
// strings unquoted.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    // At the top of each round i stands on the ';' before a parameter; npos ends the loop.
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        // A piece with no '=' before the next ';' is not a parameter and is skipped. In
        // "form-data; x; name=a" the "x" is dropped and the scan resumes at the ';' before "name".
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string name = lower(trim_view(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string v;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // A backslash makes the next character literal, so "a\"b" yields a"b and the
                // escaped quote does not end the value.
                if (value[j] == '\\' && j + 1 < value.size()) ++j;
                v += value[j++];
            }
            // The search for the next ';' starts at the closing quote, so a ';' inside the quotes
            // never splits the value.
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            v = std::string(trim_view(value.substr(j, end == std::string_view::npos ? end : end - j)));
            i = end;
        }
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

// The headers of one part; the first fault (in French), or nothing.
const char* parse_part_head(std::string_view head, FormPart& part) {
    bool named = false;
    std::size_t line_start = 0;
    // The bound is inclusive so that an empty head still makes one round; it finds no colon, and
    // the part is then refused for having no name.
    while (line_start <= head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        std::string_view line =
            head.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = lower(trim_view(line.substr(0, colon)));
            std::string_view value = trim_view(line.substr(colon + 1));
            if (name == "content-disposition") {
                if (lower(trim_view(value.substr(0, value.find(';')))) != "form-data")
                    return "une partie n'est pas un champ de formulaire (Content-Disposition)";
                for (auto& [k, v] : header_params(value)) {
                    if (k == "name") {
                        part.name = v;
                        // Tracked apart from part.name because name="" counts as named, while a
                        // missing name parameter is a fault.
                        named = true;
                    } else if (k == "filename") {
                        part.filename = v;
                    }
                }
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
        }
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 2;
    }
    return named ? nullptr : "une partie n'a pas de nom";
}

// write() may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest; an interrupted call is retried. On false, a first portion may already be in the file.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Why a streamed form is refused.
const char* const BAD_DELIMITER = "ligne de séparation invalide";
const char* const HEAD_TOO_LONG = "en-tête de partie trop long (16 ko au plus)";
const char* const TOO_MANY_PARTS = "trop de parties (64 au plus)";
const char* const FIELDS_TOO_LARGE = "champs trop volumineux (1 Mo au plus en tout, fichiers à part)";

// A multipart body parsed as it arrives. The delimiter is looked for as "\r\n--boundary",
// the body being read as if it started with a line break; the bytes that may begin a
// delimiter are held back until the next piece tells.
class StreamParser {
public:
    static constexpr std::size_t WRITE_BUFFER_BYTES = 256 * 1024;

    // Keeps a reference to `form`, which must outlive the parser, since even the destructor may
    // mark its last part.
    StreamParser(const std::string& boundary, fs::path folder, StreamedForm& form)
        : delimiter_("\r\n--" + boundary), folder_(std::move(folder)), form_(form) {
        (void)create_private_folders(folder_);
        // This artificial line break lets a delimiter at the very first byte of the body match the
        // same "\r\n--boundary" search as the later ones.
        buffer_ = "\r\n";
    }
    ~StreamParser() { close_file(false); }

    // False once the body is known not to be a valid form (why() says why).
    bool feed(std::string_view piece) {
        if (state_ == State::bad) return false;
        // Whatever follows the closing delimiter is accepted and dropped.
        if (state_ == State::done) return true;
        buffer_.append(piece);
        // One piece may hold several parts, so steps run until one needs more bytes, or the form
        // is done or bad.
        while (step()) {
        }
        return state_ != State::bad;
    }
    // True when the closing delimiter was seen.
    bool finish() {
        if (state_ == State::done) return true;
        // The body ended too soon. The reason depends on whether a first delimiter was ever found.
        if (state_ != State::bad) why_ = state_ == State::preamble ? "aucune partie" : "fin du formulaire absente";
        return false;
    }
    const char* why() const { return why_; }

private:
    enum class State { preamble, after_delimiter, head, data, done, bad };

    // One step of the state machine; false when it needs more bytes.
    bool step() {
        switch (state_) {
            case State::preamble: {
                auto at = buffer_.find(delimiter_);
                if (at == std::string::npos) {
                    // Text before the first delimiter is thrown away, except for a tail that could
                    // be the start of the delimiter.
                    keep_tail();
                    return false;
                }
                buffer_.erase(0, at + delimiter_.size());
                state_ = State::after_delimiter;
                return true;
            }
            case State::after_delimiter: {
                // Two bytes are needed to tell the closing "--" from the end of a delimiter line.
                if (buffer_.size() < 2) return false;
                if (buffer_.compare(0, 2, "--") == 0) {
                    state_ = State::done;
                    buffer_.clear();
                    return false;
                }
                // Transport padding, then the line break that ends the delimiter line.
                std::size_t i = 0;
                while (i < buffer_.size() && (buffer_[i] == ' ' || buffer_[i] == '\t')) ++i;
                // The line break may be cut between two pieces: with "  \r" buffered, i is 2 and 4
                // bytes are needed but only 3 are there, so the step waits. The cap on padding
                // keeps an endless run of blanks from growing the buffer.
                if (i + 2 > buffer_.size()) {
                    if (i > 1024) return fail(BAD_DELIMITER);
                    return false;
                }
                if (buffer_.compare(i, 2, "\r\n") != 0) return fail(BAD_DELIMITER);
                buffer_.erase(0, i + 2);
                state_ = State::head;
                return true;
            }
            case State::head: {
                if (buffer_.size() < 2) return false;
                std::string_view head;
                std::size_t data_start;
                if (buffer_.compare(0, 2, "\r\n") == 0) {  // a part without headers
                    data_start = 2;
                } else {
                    auto end = buffer_.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        // The cap is tested only while the blank line is still missing; it bounds
                        // how much is buffered in wait of it.
                        if (buffer_.size() > MAX_PART_HEAD_BYTES) return fail(HEAD_TOO_LONG);
                        return false;
                    }
                    head = std::string_view(buffer_).substr(0, end);
                    data_start = end + 4;
                }
                FormPart part;
                // `head` is a view of buffer_, so it has to be parsed before the erase below.
                if (const char* fault = parse_part_head(head, part)) return fail(fault);
                // Tested before the part is added: with 64 parts held, the 65th is refused and no
                // file is created for it.
                if (form_.parts.size() >= MAX_STREAMED_PARTS) return fail(TOO_MANY_PARTS);
                buffer_.erase(0, data_start);
                begin_part(std::move(part));
                state_ = State::data;
                return true;
            }
            case State::data: {
                auto at = buffer_.find(delimiter_);
                if (at == std::string::npos) {
                    // The last delimiter_.size() - 1 bytes may be the start of a delimiter, so
                    // they stay. With boundary "abc" the delimiter is 7 bytes long: of 100
                    // buffered bytes, 94 are taken and 6 held back. A longer tail is not needed,
                    // as a whole delimiter would have been found.
                    const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
                    if (!take(std::string_view(buffer_).substr(0, buffer_.size() - keep)))
                        return fail(FIELDS_TOO_LARGE);
                    buffer_.erase(0, buffer_.size() - keep);
                    return false;
                }
                if (!take(std::string_view(buffer_).substr(0, at))) return fail(FIELDS_TOO_LARGE);
                end_part();
                buffer_.erase(0, at + delimiter_.size());
                state_ = State::after_delimiter;
                return true;
            }
            case State::done:
            case State::bad: return false;
        }
        return false;
    }

    // Final: feed() refuses further pieces from here on. Returns false so that a step can return
    // it directly and stop the loop in feed(). A file still open is closed and its part marked as
    // failed.
    bool fail(const char* why) {
        why_ = why;
        state_ = State::bad;
        buffer_.clear();
        close_file(false);
        return false;
    }

    // Drops all but the longest tail that can be an incomplete delimiter, so the preamble does not
    // pile up in memory.
    void keep_tail() {
        const std::size_t keep = std::min(buffer_.size(), delimiter_.size() - 1);
        buffer_.erase(0, buffer_.size() - keep);
    }

    // Makes the part the last of form_.parts, which is where take(), end_part() and close_file()
    // look for the current one.
    void begin_part(FormPart part) {
        form_.parts.push_back(std::move(part));
        FormPart& p = form_.parts.back();
        // It is the presence of a filename that makes a file part; filename="" is present too, and
        // gets a file.
        if (!p.filename) {
            value_.clear();
            return;
        }
        // Shared by all parsers of the process, so two forms streamed at once draw different
        // numbers.
        static std::atomic<unsigned long> counter{0};
        const std::string suffix = "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            p.file = folder_ / (".upload-" + std::to_string(++counter) + suffix);
            // Never through a link, never over a file that is there; the user's alone.
            fd_ = create_private_file(p.file);
            // Only a name already in use is worth another number; other errors would come back on
            // each attempt.
            if (fd_ < 0 && errno != EEXIST) break;
        }
        // p.file keeps its path even then, so save_form_part reports the failure instead of taking
        // the part for an in-memory one with empty data.
        if (fd_ < 0) p.write_failed = true;
        pending_.clear();
    }

    // Accepts bytes of the current part; false only when the fields pass their cap. A disk failure
    // still returns true, so the rest of the form goes on being parsed.
    bool take(std::string_view bytes) {
        if (bytes.empty()) return true;
        FormPart& p = form_.parts.back();
        if (!p.filename) {
            // The sum runs over all fields of the form and is not reset between parts.
            fields_bytes_ += bytes.size();
            if (fields_bytes_ > MAX_STREAMED_FIELD_BYTES) return false;
            value_.append(bytes);
            return true;
        }
        p.file_size += bytes.size();
        if (p.write_failed) return true;  // the rest is counted, the route answers the failure
        pending_.append(bytes);
        // Network pieces are gathered into larger writes; the remainder goes out in end_part().
        if (pending_.size() >= WRITE_BUFFER_BYTES) flush();
        return true;
    }

    void flush() {
        if (fd_ >= 0 && !pending_.empty() && !write_all(fd_, pending_)) close_file(false);
        // Cleared even after a failed write: the part is marked by then, and take() adds nothing
        // more to it.
        pending_.clear();
    }

    void end_part() {
        FormPart& p = form_.parts.back();
        if (!p.filename) {
            // The view set below points into this deque element. Appending to a deque leaves its
            // existing elements in place, so the views of earlier fields stay valid; a vector
            // could move its strings when it grows.
            form_.values.push_back(std::move(value_));
            value_.clear();
            p.data = form_.values.back();
            return;
        }
        // The buffered remainder has to be written before close_file() syncs and closes the
        // descriptor.
        flush();
        close_file(true);
    }

    // Ends the file part being written; `keep` syncs it, else (a failure) it is marked.
    void close_file(bool keep) {
        // Makes a second call harmless: the destructor calls this again after a part was ended
        // normally or failed.
        if (fd_ < 0) return;
        bool ok = keep && ::fsync(fd_) == 0;
        // close() stands first in the condition so that it runs even when the sync failed. An
        // error from either one marks the part.
        ok = ::close(fd_) == 0 && ok;
        fd_ = -1;
        if (!ok && !form_.parts.empty()) form_.parts.back().write_failed = true;
    }

    const std::string delimiter_;
    const fs::path folder_;
    StreamedForm& form_;
    State state_ = State::preamble;
    std::string buffer_;
    std::string value_;    // the field being read
    std::string pending_;  // bytes of the file part not written yet
    std::size_t fields_bytes_ = 0;
    int fd_ = -1;
    const char* why_ = nullptr;
};

}  // namespace

// A part that save_form_part renamed still carries its old path; nothing is left there, and the
// failing unlink is ignored.
StreamedForm::~StreamedForm() {
    for (const auto& p : parts)
        if (!p.file.empty()) ::unlink(p.file.c_str());
}

std::shared_ptr<StreamedForm> read_multipart_to_files(const BodySource& body, std::size_t max_bytes,
                                                      const std::string& boundary, const fs::path& folder) {
    const std::string too_large("Corps de requete trop volumineux");
    // A declared length over the cap is refused before anything is read. A negative length passes
    // this test and the one after the loop, leaving the running total as the bound.
    if (body.content_length > static_cast<long long>(max_bytes)) throw HttpError(413, too_large);
    auto form = std::make_shared<StreamedForm>();
    bool valid = !boundary.empty() && boundary.size() <= 70;
    const char* why = valid ? nullptr : "séparateur invalide (70 caractères au plus)";
    {
        // The parser lives in its own block inside the form's lifetime: if an exception leaves the
        // block, the open file is closed first and then unlinked by the form.
        StreamParser parser(boundary, folder, *form);
        std::size_t total = 0;
        std::string chunk(64 * 1024, '\0');
        if (body.content_length != 0 && body.read) {
            for (;;) {
                long long n = body.read(chunk.data(), chunk.size());
                // A read error or time-out, an unfinished chunked body: never taken as whole.
                if (n < 0) throw HttpError(400, "Corps de requete incomplet");
                if (n == 0) break;
                total += static_cast<std::size_t>(n);
                if (total > max_bytes) throw HttpError(413, too_large);
                // Once the form is invalid, later chunks are read and counted but no longer
                // parsed.
                if (valid) valid = parser.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            }
        }
        if (body.content_length > 0 && total < static_cast<std::size_t>(body.content_length))
            throw HttpError(400, "Corps de requete incomplet");
        if (valid && !parser.finish()) valid = false;
        // Keeps the boundary fault if there was one. The parser's reasons are string literals, so
        // the pointer outlives the parser.
        if (!why) why = parser.why();
    }
    if (!valid) {
        // The whole body was read: the answer may go out on a connection that stays usable.
        const std::string refusal = std::string("Formulaire refusé : ") + (why ? why : "formulaire invalide");
        get_logger("api")->warn("{} ({} octets)", refusal, body.content_length);
        throw HttpError(400, refusal);
    }
    return form;
}

// The part itself is not changed, so its old path stays in it after the move.
Status save_form_part(const FormPart& part, const fs::path& target) {
    if (part.file.empty()) return write_file_atomic(target, part.data);
    if (part.write_failed)
        return fail(ErrorKind::io, "Impossible d'écrire le fichier " + target.string(), "upload spool write failed");
    if (::rename(part.file.c_str(), target.c_str()) == 0) return {};
    // rename() cannot cross file systems and reports EXDEV then; only that error leads to the copy
    // below.
    if (errno != EXDEV)
        return fail(ErrorKind::io, "Impossible d'écrire le fichier " + target.string(),
                    std::string("rename: ") + std::strerror(errno));
    // Another file system: copied piece by piece, then the spooled file goes with the form.
    const int in = ::open(part.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return fail(ErrorKind::io, "Impossible d'écrire le fichier " + target.string(),
                    std::string("open: ") + std::strerror(errno));
    AtomicFileWriter out(target);
    std::string piece(AtomicFileWriter::BUFFER_BYTES, '\0');
    for (;;) {
        const ssize_t n = ::read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(in);
            if (n < 0) return fail(ErrorKind::io, "Impossible d'écrire le fichier " + target.string(), "read");
            break;
        }
        out.write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    // Reached only after read() returned 0, the end of the file; a read error returns above
    // without committing.
    return out.commit();
}

// The type and parameter names are compared in lower case, but the boundary keeps its case because
// delimiters are matched byte for byte.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    if (lower(trim_view(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
    for (auto& [name, value] : header_params(content_type))
        if (name == "boundary" && !value.empty()) return value;
    return std::nullopt;
}

// The returned parts' data are views into `body`, which must stay alive and unchanged as long as
// they are used; names and types are copies.
Result<std::vector<FormPart>> parse_multipart(std::string_view body, const std::string& boundary) {
    auto bad = [](const char* detail) {
        return fail(ErrorKind::invalid_input, "Formulaire multipart invalide", detail);
    };
    if (boundary.empty() || boundary.size() > 70) return bad("boundary");
    const std::string delimiter = "--" + boundary;
    // The first delimiter opens the body (a preamble before it is ignored).
    std::size_t pos;
    if (body.substr(0, delimiter.size()) == delimiter) {
        pos = delimiter.size();
    } else {
        // Past the first byte, a delimiter counts only after a line break. With boundary "XY", a
        // body starting "--XY" gives pos 4, and "hi\r\n--XY" is found at 2 and gives pos 2 + 2 + 4
        // = 8.
        pos = body.find("\r\n" + delimiter);
        if (pos == std::string_view::npos) return bad("no delimiter");
        pos += 2 + delimiter.size();
    }
    const std::string next = "\r\n" + delimiter;
    std::vector<FormPart> parts;
    for (;;) {
        if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") return bad("delimiter line");
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        std::size_t data_start;
        std::string_view head;
        // Checked apart from head_end: without headers, the first "\r\n\r\n" found may lie far
        // into the data.
        if (body.substr(pos, 2) == "\r\n") {  // a part without headers
            head = {};
            data_start = pos + 2;
        } else {
            if (head_end == std::string_view::npos) return bad("part head");
            head = body.substr(pos, head_end - pos);
            data_start = head_end + 4;
        }
        // The line break before a delimiter belongs to the delimiter, so it is not part of the
        // data.
        std::size_t data_end = body.find(next, data_start);
        if (data_end == std::string_view::npos) return bad("no closing delimiter");
        FormPart part;
        if (auto bad_head = parse_part_head(head, part)) return bad(bad_head);
        part.data = body.substr(data_start, data_end - data_start);
        parts.push_back(std::move(part));
        pos = data_end + next.size();
    }
}

}  // namespace orbelo::api
