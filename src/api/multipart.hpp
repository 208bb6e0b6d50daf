#pragma once
// multipart/form-data bodies (RFC 7578): read from a body already held in memory, or, for a
// route that asks for it, streamed from the connection with each file part written to a file
// as it arrives. The router reads every body itself, under the route's cap, so CivetWeb's form
// reader (which reads from its connection) has nothing left to read.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.hpp"
#include "base/error.hpp"

namespace orbelo::api {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty when the part names none
    std::string_view data;     // points into the parsed body (or the streamed form's fields)
    // A file part of a streamed form: the temporary file holding its bytes (data is empty).
    std::filesystem::path file;
    std::size_t file_size = 0;
    bool write_failed = false;  // the bytes could not all be written

    std::size_t size() const { return file.empty() ? data.size() : file_size; }
};

// Bounds of a streamed form: its fields stay in memory, each file part is a file.
inline constexpr std::size_t MAX_STREAMED_FIELD_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_STREAMED_PARTS = 64;
inline constexpr std::size_t MAX_PART_HEAD_BYTES = 16 * 1024;

// The parts of a streamed body. File parts that were not saved elsewhere are removed with it.
struct StreamedForm {
    StreamedForm() = default;
    StreamedForm(const StreamedForm&) = delete;
    StreamedForm& operator=(const StreamedForm&) = delete;
    ~StreamedForm();

    std::vector<FormPart> parts;
    std::deque<std::string> values;  // what the fields' data point into
};

// Reads a multipart body from its source under the same rules as read_body (HttpError 413 past
// `max_bytes`, 400 when it ends early), writing each file part to a temporary file of `folder`
// (created when missing) named "<.upload-n>.<pid>.<tid>.tmp", so that the upload is never held
// in memory. A body that is not a valid form, or passes the bounds above, is read to its end and
// refused with HttpError 400 "Formulaire refusé : <why>" (too many parts, fields too large, ...),
// also logged, and leaves no file.
std::shared_ptr<StreamedForm> read_multipart_to_files(const BodySource& body, std::size_t max_bytes,
                                                      const std::string& boundary, const std::filesystem::path& folder);

// Puts a part's bytes at `target`: a streamed file part is moved there (renamed, or copied
// across file systems), an in-memory part written atomically.
Status save_form_part(const FormPart& part, const std::filesystem::path& target);

// The boundary of a multipart/form-data content type, or nothing for another type.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// Every part of the body, in order. Errors (invalid_input): no closing delimiter, a part
// without its blank line or Content-Disposition name, a boundary over 70 characters.
Result<std::vector<FormPart>> parse_multipart(std::string_view body, const std::string& boundary);

}  // namespace orbelo::api
