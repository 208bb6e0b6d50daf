/*
 * Separates artifact markup from the text around it, piece by piece or over a complete string.
 * feed() appends to buffer_ and loops over it, switching in_artifact_ at each tag it completes and
 * keeping back what may still become a tag or a character; flush() releases the rest at the end.
 * split_artifacts() walks a whole text with the same tag finder and attribute parser. Opening tags
 * match in any letter case, closing tags just as written. The views passed between helpers point
 * into the searched text, so events copy them before the buffer is cut.
 */
#include "workspace/chat/artifact_parser.hpp"

#include <optional>

#include "base/text.hpp"
#include "workspace/chat/text_rules.hpp"

namespace orbelo::workspace::chat {

namespace {

constexpr std::string_view OPEN = ARTIFACT_OPEN_TAG;
constexpr std::string_view CLOSE = ARTIFACT_CLOSE_TAG;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// First position at or after `from` where `needle` (lower-case ASCII) stands in any case.
std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        // `needle` must not be empty, because its first character is read without a check.
        if (ascii_lower(haystack[i]) != needle[0]) continue;
        std::size_t k = 1;
        while (k < needle.size() && ascii_lower(haystack[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The length of the longest proper prefix of `tag` that ends the buffer, in any case.
std::size_t held_tail(std::string_view buffer, std::string_view tag) {
    // A whole tag is left to the caller's own search, hence the size minus one. For "abc <orb" and
    // the opening tag, k runs from 8 down to 4, where "<orb" matches, so 4 characters are held.
    const std::size_t longest = std::min(tag.size() - 1, buffer.size());
    for (std::size_t k = longest; k > 0; --k) {
        const std::string_view end = buffer.substr(buffer.size() - k);
        std::size_t i = 0;
        while (i < k && ascii_lower(end[i]) == tag[i]) ++i;
        if (i == k) return k;
    }
    return 0;
}

// What a piece may not emit yet: the beginning of a tag, else a cut UTF-8 sequence.
std::size_t held_back(std::string_view buffer, std::string_view tag) {
    // The tags are plain ASCII, so a tail that begins one cannot also end in a cut UTF-8 sequence;
    // one of the two lengths is enough.
    const std::size_t k = held_tail(buffer, tag);
    return k > 0 ? k : incomplete_utf8_tail(buffer);
}

// Both offsets and the view refer to the searched text, so `attributes` must be used before that
// buffer is erased.
struct OpenTag {
    std::size_t start = 0;
    std::size_t end = 0;  // just after the ">"
    std::string_view attributes;
};

// The first complete opening tag at or after `from`: the name in any case, then no word
// character, then anything but ">" up to a ">". In a stream, a code point cut right after the
// name cannot be decided yet and counts as no tag; in a whole text it is no word character.
std::optional<OpenTag> find_open_tag(std::string_view text, std::size_t from, bool whole_text) {
    for (std::size_t p = find_ci(text, OPEN, from); p != std::string_view::npos; p = find_ci(text, OPEN, p + 1)) {
        const std::size_t q = p + OPEN.size();
        bool boundary = true;
        if (q < text.size()) {
            // In "<orbelo:artifacts>" the name is followed by "s", a word character, so this is no
            // tag and the search resumes one character further on.
            auto cp = code_point_at(text, q);
            boundary = cp ? !is_word_char(cp->value) : whole_text;
        }
        if (!boundary) continue;
        // The first ">" ends the tag, even when it stands inside a quoted value.
        const std::size_t gt = text.find('>', q);
        if (gt == std::string_view::npos) return std::nullopt;  // no later tag can close either
        return OpenTag{p, gt + 1, text.substr(q, gt - q)};
    }
    return std::nullopt;
}

// Stops at the end, at the first character that is no space, or at bytes that do not decode.
std::size_t skip_space(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        auto cp = code_point_at(s, pos);
        if (!cp || !is_space_char(cp->value)) break;
        pos += cp->length;
    }
    return pos;
}

// Just "\n" is removed, and just at the ends: "\n  a\n\nb\n" gives "  a\n\nb". A string of line
// feeds alone gives an empty one.
std::string strip_line_feeds(std::string_view s) {
    const auto first = s.find_first_not_of('\n');
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of('\n');
    return std::string(s.substr(first, last - first + 1));
}

ParserEvent text_of(std::string_view text) {
    ParserEvent e;
    e.kind = ParserEvent::Kind::text;
    e.text = std::string(text);
    return e;
}

ParserEvent delta_of(std::string_view text) {
    ParserEvent e;
    e.kind = ParserEvent::Kind::artifact_delta;
    e.text = std::string(text);
    return e;
}

ParserEvent start_of(const ArtifactAttributes& a) {
    ParserEvent e;
    e.kind = ParserEvent::Kind::artifact_start;
    e.title = a.title;
    e.atype = a.atype;
    e.lang = a.lang;
    return e;
}

ParserEvent end_event() {
    ParserEvent e;
    e.kind = ParserEvent::Kind::artifact_end;
    return e;
}

}  // namespace

// Scans word by word and keeps the words followed by a quoted value. In `title="A b" type=html
// lang="py"`, title and lang are taken; type has no quote after "=", so it is passed over, then
// html is too, and the type stays at its default.
ArtifactAttributes parse_artifact_attributes(std::string_view s) {
    std::optional<std::string> title, type, lang;
    std::size_t i = 0;
    while (i < s.size()) {
        auto cp = code_point_at(s, i);
        // Bytes that do not decode end the scan; the pairs read so far still count.
        if (!cp) break;
        if (!is_word_char(cp->value)) {
            i += cp->length;
            continue;
        }
        std::size_t j = i;
        while (j < s.size()) {
            auto c = code_point_at(s, j);
            if (!c || !is_word_char(c->value)) break;
            j += c->length;
        }
        // name, blanks, "=", blanks, a double-quoted value without a double quote.
        std::size_t k = skip_space(s, j);
        if (k < s.size() && s[k] == '=') {
            k = skip_space(s, k + 1);
            if (k < s.size() && s[k] == '"') {
                // The value runs to the next double quote, with no way to escape one. If there is
                // none, the name is passed over like any other word.
                const std::size_t close = s.find('"', k + 1);
                if (close != std::string_view::npos) {
                    const std::string name = utf8_lower(s.substr(i, j - i));
                    std::string value(s.substr(k + 1, close - k - 1));
                    if (name == "title")
                        title = std::move(value);
                    else if (name == "type")
                        type = std::move(value);
                    else if (name == "lang")
                        lang = std::move(value);
                    i = close + 1;
                    continue;
                }
            }
        }
        // Any later start inside the same word meets the same characters after it.
        i = j;
    }
    ArtifactAttributes a;
    // A blank title keeps the default, as an unknown type does. The type is compared in lower case
    // but not trimmed: "HTML" gives html, " html" gives the default.
    if (title) {
        std::string t = strip_space(*title);
        if (!t.empty()) a.title = std::move(t);
    }
    if (type) {
        const std::string t = utf8_lower(*type);
        for (const char* known : ARTIFACT_TYPES)
            if (t == known) a.atype = t;
    }
    if (lang) a.lang = strip_space(*lang);
    return a;
}

// Fed "Hi <orb", it emits the text "Hi " and keeps "<orb". Fed `elo:artifact title="T">x` next, it
// completes the tag and emits a start titled T, then the body piece "x". Each `continue` looks at
// the remainder again, since one piece may hold several tags.
std::vector<ParserEvent> ArtifactStreamParser::feed(std::string_view delta) {
    std::vector<ParserEvent> out;
    if (delta.empty()) return out;
    buffer_.append(delta);
    while (true) {
        if (!in_artifact_) {
            if (auto tag = find_open_tag(buffer_, 0, false)) {
                if (tag->start > 0) out.push_back(text_of(std::string_view(buffer_).substr(0, tag->start)));
                // The attributes are a view into buffer_, so they are parsed before the erase
                // below.
                out.push_back(start_of(parse_artifact_attributes(tag->attributes)));
                buffer_.erase(0, tag->end);
                in_artifact_ = true;
                continue;
            }
            // A tag has begun (or a false one stands here): wait from its first character.
            const std::size_t p = find_ci(buffer_, OPEN, 0);
            // A false tag such as "<orbelo:artifacts>" is held here too, with what follows it; it
            // goes out as text once a complete tag comes after it, or at flush().
            if (p != std::string::npos) {
                if (p > 0) {
                    out.push_back(text_of(std::string_view(buffer_).substr(0, p)));
                    buffer_.erase(0, p);
                }
                break;
            }
            const std::size_t held = held_back(buffer_, OPEN);
            if (buffer_.size() > held) {
                out.push_back(text_of(std::string_view(buffer_).substr(0, buffer_.size() - held)));
                buffer_.erase(0, buffer_.size() - held);
            }
            break;
        }
        // Opening tags are not looked for inside a body: they are part of it, and the first
        // closing tag ends the document.
        const std::size_t i = buffer_.find(CLOSE);
        if (i != std::string::npos) {
            if (i > 0) out.push_back(delta_of(std::string_view(buffer_).substr(0, i)));
            out.push_back(end_event());
            buffer_.erase(0, i + CLOSE.size());
            in_artifact_ = false;
            continue;
        }
        // With "x</orb" in the buffer, "x" goes out and "</orb" waits for the next piece to show
        // whether it closes the document.
        const std::size_t held = held_back(buffer_, CLOSE);
        if (buffer_.size() > held) {
            out.push_back(delta_of(std::string_view(buffer_).substr(0, buffer_.size() - held)));
            buffer_.erase(0, buffer_.size() - held);
        }
        break;
    }
    return out;
}

std::vector<ParserEvent> ArtifactStreamParser::flush() {
    std::vector<ParserEvent> out;
    // A document left open still gets its end event, so every start has its end. Outside a
    // document, the beginning of a tag that never came to its ">" goes out as ordinary text.
    if (in_artifact_) {
        if (!buffer_.empty()) out.push_back(delta_of(buffer_));
        out.push_back(end_event());
        in_artifact_ = false;
    } else if (!buffer_.empty()) {
        out.push_back(text_of(buffer_));
    }
    buffer_.clear();
    return out;
}

SplitArtifacts split_artifacts(std::string_view text) {
    SplitArtifacts result;
    std::string kept;
    std::size_t pos = 0;
    // The equality lets a text that ends right after a closing tag take one last pass, which
    // appends nothing and stops.
    while (pos <= text.size()) {
        auto tag = find_open_tag(text, pos, true);
        if (!tag) {
            kept.append(text.substr(pos));
            break;
        }
        // The stretches around a block are joined with nothing in between: "A", a block and "B"
        // give "AB".
        kept.append(text.substr(pos, tag->start - pos));
        const ArtifactAttributes a = parse_artifact_attributes(tag->attributes);
        const std::size_t close = text.find(CLOSE, tag->end);
        // A block without a closing tag takes the rest of the text as its body, and the walk ends
        // there.
        const std::string_view body =
            close == std::string_view::npos ? text.substr(tag->end) : text.substr(tag->end, close - tag->end);
        result.blocks.push_back(ArtifactBlock{a.title, a.atype, a.lang, strip_line_feeds(body)});
        if (close == std::string_view::npos) break;
        pos = close + CLOSE.size();
    }
    result.text = strip_space(kept);
    return result;
}

std::string strip_artifacts(std::string_view text) { return split_artifacts(text).text; }

}  // namespace orbelo::workspace::chat
