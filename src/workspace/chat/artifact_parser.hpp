#pragma once
// The artifact markup of the model's answers: documents wrapped in
//   <orbelo:artifact title="..." type="html|markdown|code|text" lang="...">body</orbelo:artifact>
// cut out of a streamed answer piece by piece, or out of a complete text. Pure: no input or
// output, no clock, no shared state. Every character fed comes out exactly once, as text or as
// a document's body, the tags excepted; a piece that ends inside a tag, or inside a UTF-8
// sequence, is held until the next piece decides.
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::workspace::chat {

inline constexpr const char* ARTIFACT_OPEN_TAG = "<orbelo:artifact";
inline constexpr const char* ARTIFACT_CLOSE_TAG = "</orbelo:artifact>";
inline constexpr const char* DEFAULT_ARTIFACT_TITLE = "Artefact";
inline constexpr const char* DEFAULT_ARTIFACT_TYPE = "markdown";
// The document types; any other value of `type` gives "markdown".
inline constexpr const char* ARTIFACT_TYPES[] = {"markdown", "html", "code", "text"};

struct ParserEvent {
    enum class Kind { text, artifact_start, artifact_delta, artifact_end };
    Kind kind = Kind::text;
    std::string text;                // text and artifact_delta
    std::string title, atype, lang;  // artifact_start

    bool operator==(const ParserEvent&) const = default;
};

struct ArtifactAttributes {
    std::string title = DEFAULT_ARTIFACT_TITLE;
    std::string atype = DEFAULT_ARTIFACT_TYPE;
    std::string lang;
};
// The attributes between the tag name and its ">": name="value" pairs (double quotes only,
// names in any case, the last of a repeated name counts).
ArtifactAttributes parse_artifact_attributes(std::string_view attributes);

class ArtifactStreamParser {
public:
    // The events the piece completes, in order; an empty piece gives none.
    std::vector<ParserEvent> feed(std::string_view delta);
    // At the end of the stream: the held characters (as text, or as body followed by the end of
    // the open document); the parser is then as new.
    std::vector<ParserEvent> flush();
    bool in_artifact() const { return in_artifact_; }

private:
    std::string buffer_;
    bool in_artifact_ = false;
};

struct ArtifactBlock {
    std::string title, atype, lang;
    std::string content;  // the body without line feeds at either end

    bool operator==(const ArtifactBlock&) const = default;
};

struct SplitArtifacts {
    std::string text;  // every block removed, trimmed of white space
    std::vector<ArtifactBlock> blocks;
};
SplitArtifacts split_artifacts(std::string_view text);
// The conversational text of split_artifacts alone: what an assistant message stores.
std::string strip_artifacts(std::string_view text);

}  // namespace orbelo::workspace::chat
