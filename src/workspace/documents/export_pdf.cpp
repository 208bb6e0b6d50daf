// PDF export: A4 portrait in millimetres, 15 mm margins, automatic page breaks. Text is set in
// the DejaVu fonts, embedded (subset), in the Windows-1252 encoding: a character outside it is
// written "?". Bold comes from the bold face, italic from slanting the text.
#include <hpdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "workspace/documents/exporters.hpp"

namespace orbelo::documents {

namespace {

// Opened at the first PDF export: libharu (with libpng and zlib under it) is not loaded at
// start-up.
// clang-format off
#define ORBELO_HPDF_FUNCTIONS(F) \
    F(HPDF_AddPage) F(HPDF_Font_TextWidth) F(HPDF_Free) F(HPDF_GetFont) F(HPDF_GetStreamSize) \
    F(HPDF_Image_GetHeight) F(HPDF_Image_GetWidth) F(HPDF_LoadJpegImageFromMem) F(HPDF_LoadRawImageFromMem) \
    F(HPDF_LoadTTFontFromFile) F(HPDF_New) F(HPDF_Page_BeginText) F(HPDF_Page_DrawImage) \
    F(HPDF_Page_EndText) F(HPDF_Page_FillStroke) F(HPDF_Page_Rectangle) F(HPDF_Page_SetFontAndSize) \
    F(HPDF_Page_SetGrayFill) F(HPDF_Page_SetLineWidth) F(HPDF_Page_SetSize) F(HPDF_Page_SetTextMatrix) \
    F(HPDF_Page_ShowText) F(HPDF_Page_Stroke) F(HPDF_ReadFromStream) F(HPDF_ResetError) \
    F(HPDF_ResetStream) F(HPDF_SaveToStream) F(HPDF_SetCompressionMode)
// clang-format on

struct Hpdf {
    // Holds one entry per name in the list above, called as hpdf().HPDF_New and so on. A further
    // libharu function must be added to that list before it can be used.
    ORBELO_HPDF_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

// Either api is set, or it is null and failure says why.
struct LoadedHpdf {
    const Hpdf* api = nullptr;
    std::string failure;
};

// The static is initialised once, even with several threads arriving together, and lives as long
// as the process. A failure is kept too, so a later export reports it again without a new try.
const LoadedHpdf& loaded_hpdf() {
    static const LoadedHpdf loaded = [] {
        LoadedHpdf out;
        void* library = open_shared_library(ORBELO_HPDF_SONAME, &out.failure);
        if (!library) return out;
        auto* api = new Hpdf();
        bool ok = true;
#define ORBELO_BIND_HPDF(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *api, ok, fn)
        // Goes through the whole list; ok tells afterwards whether each function was found.
        ORBELO_HPDF_FUNCTIONS(ORBELO_BIND_HPDF)
#undef ORBELO_BIND_HPDF
        if (ok) {
            out.api = api;
        } else {
            out.failure = std::string(ORBELO_HPDF_SONAME) + ": fonction absente";
            // A table with gaps is never handed out, so a caller that gets an api need not check
            // single functions.
            delete api;
        }
        return out;
    }();
    return loaded;
}

// Only once a Pdf exists: its constructor checks that the library is there.
const Hpdf& hpdf() { return *loaded_hpdf().api; }

// Millimetres. TEXT_W comes to 180, and the height between the margins to 267.
constexpr double PAGE_W = 210, PAGE_H = 297, MARGIN = 15, TEXT_W = PAGE_W - 2 * MARGIN;
constexpr double IMAGE_W = 120;
constexpr double SLANT = 0.2;  // tan(11.3°): the slant of italic text
// Paddings and line height are in millimetres, TABLE_PT in points.
constexpr double CELL_PAD_X = 1.5, CELL_PAD_Y = 1.0, CELL_LINE = 5, TABLE_PT = 10;

auto logger() { return get_logger("artifacts"); }

// Layout is reckoned in millimetres, libharu works in points, 72 to the inch of 25.4 mm: the
// margin of 15 becomes about 42.5.
double pt(double mm) { return mm * 72.0 / 25.4; }

// Windows-1252 bytes of UTF-8 text; other characters become "?", line ends spaces.
std::string to_cp1252(std::string_view utf8) {
    // Needed for the characters Windows-1252 puts at 0x80 to 0x9F, where byte and code point
    // differ; from 0xA0 to 0xFF they are equal. The entries at the end map narrow spaces to spaces
    // the encoding has.
    static const std::pair<char32_t, unsigned char> HIGH[] = {
        {0x20AC, 0x80},
        {0x201A, 0x82},
        {0x0192, 0x83},
        {0x201E, 0x84},
        {0x2026, 0x85},
        {0x2020, 0x86},
        {0x2021, 0x87},
        {0x02C6, 0x88},
        {0x2030, 0x89},
        {0x0160, 0x8A},
        {0x2039, 0x8B},
        {0x0152, 0x8C},
        {0x017D, 0x8E},
        {0x2018, 0x91},
        {0x2019, 0x92},
        {0x201C, 0x93},
        {0x201D, 0x94},
        {0x2022, 0x95},
        {0x2013, 0x96},
        {0x2014, 0x97},
        {0x02DC, 0x98},
        {0x2122, 0x99},
        {0x0161, 0x9A},
        {0x203A, 0x9B},
        {0x0153, 0x9C},
        {0x017E, 0x9E},
        {0x0178, 0x9F},
        // French typography's narrow spaces.
        {0x202F, 0xA0},
        {0x2009, 0x20},
        {0x2007, 0xA0},
    };
    std::string out;
    for (char32_t c : utf8_code_points(utf8, U'?')) {
        // Tested before the other control characters, which are dropped without a "?". A "\r\n"
        // gives two spaces, which wrap later joins into one unless it keeps spaces.
        if (c == '\n' || c == '\r' || c == '\t')
            out.push_back(' ');
        else if (c < 0x20 || c == 0x7F)
            continue;
        else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
            out.push_back(static_cast<char>(c));
        else {
            // Stays "?" when the table has no entry for the character.
            char byte = '?';
            for (const auto& [cp, b] : HIGH)
                if (cp == c) byte = static_cast<char>(b);
            out.push_back(byte);
        }
    }
    return out;
}

// The first folder that has the file wins, so the system's fonts come before the project's own.
// The error code keeps a folder that cannot be read from throwing.
std::optional<std::string> font_file(const char* name) {
    std::vector<fs::path> folders = {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu",
                                     "/usr/share/fonts/TTF", "/usr/local/share/fonts", project_root() / "fonts"};
    std::error_code ec;
    for (const auto& f : folders)
        if (fs::is_regular_file(f / name, ec)) return (f / name).string();
    return std::nullopt;
}

// How a piece is drawn: bold and mono choose the font, italic only changes the text matrix.
struct Style {
    bool bold = false;
    bool italic = false;
    bool mono = false;
};

// A stretch of text in one style. One byte is one character here, which lets wrap cut a piece at
// any byte.
struct Piece {
    std::string text;  // Windows-1252
    Style style;
    double width = 0;  // points
};

// While wrap fills a line, width is the sum of its pieces in points.
struct Line {
    std::vector<Piece> pieces;
    double width = 0;
};

// A document written from top to bottom. page_ is the current page and y_ the place on it where
// the next thing goes; text, code, table and image draw there and move y_ down, opening pages as
// they need. libharu reports errors through on_error, which sets failed_, and this stays set until
// recover. Copying is ruled out because the object owns doc_ and libharu holds its address.
class Pdf {
public:
    Pdf() {
        // Has to come before the first hpdf() call, which dereferences the api pointer unchecked.
        if (!loaded_hpdf().api) throw ExportError("PDF indisponible: " + loaded_hpdf().failure);
        // libharu keeps this pointer and passes it to on_error, so the object must stay at its
        // address as long as doc_ lives.
        doc_ = hpdf().HPDF_New(&Pdf::on_error, this);
        if (!doc_) throw ExportError("PDF indisponible: création du document impossible");
        hpdf().HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
        regular_ = load_font("DejaVuSans.ttf");
        bold_ = load_font("DejaVuSans-Bold.ttf");
        mono_ = load_font("DejaVuSansMono.ttf");
        // Gives page_ a value, so the drawing methods can count on an open page.
        new_page();
    }
    ~Pdf() {
        if (doc_) hpdf().HPDF_Free(doc_);
    }
    Pdf(const Pdf&) = delete;
    Pdf& operator=(const Pdf&) = delete;

    // A text that wraps across the width; `prefix` is set before its first line and the later
    // lines hang under the text.
    void text(const std::vector<Segment>& segments, double size, double line_height, bool bold_all,
              const std::string& prefix = {}) {
        Style base;
        base.bold = bold_all;
        // In points, like the widths wrap works with. It is taken off the room of each line, since
        // the later lines are indented by as much.
        const double prefix_w = prefix.empty() ? 0 : width(to_cp1252(prefix), base, size);
        // Gives at least one line, so an empty text still takes up one line height and shows its
        // prefix.
        auto lines = wrap(segments, base, size, pt(TEXT_W) - prefix_w);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Asked for each line, so a long paragraph can go on over the next page.
            ensure(line_height);
            if (i == 0 && !prefix.empty()) {
                lines[i].pieces.insert(lines[i].pieces.begin(), Piece{to_cp1252(prefix), base, prefix_w});
                draw_line(lines[i], MARGIN, size, line_height);
            } else {
                // draw_line takes its position in millimetres, hence the way back from points.
                draw_line(lines[i], MARGIN + prefix_w * 25.4 / 72.0, size, line_height);
            }
            y_ += line_height;
        }
    }

    // Preformatted lines in the fixed-width face, cut where they pass the width.
    void code(const std::string& text, double size, double line_height) {
        Style mono;
        mono.mono = true;
        std::size_t start = 0;
        for (;;) {
            // Splits at "\n" alone. An empty stretch comes back from wrap as one empty line, so
            // blank lines keep their height; "a\n" takes two lines.
            auto lf = text.find('\n', start);
            std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
            // Spaces are kept so that indentation shows. A tab is already a single space by the
            // time wrap measures it.
            for (auto& l : wrap({Segment{line, false, false}}, mono, size, pt(TEXT_W), true)) {
                ensure(line_height);
                draw_line(l, MARGIN, size, line_height);
                y_ += line_height;
            }
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
    }

    // A grid across the width; the first row is drawn as a heading row. False when libharu
    // refused a drawing operation.
    bool table(const std::vector<std::vector<std::string>>& rows) {
        std::size_t columns = 1;
        for (const auto& r : rows) columns = std::max(columns, r.size());
        // All columns are equally wide. With three, each has 60 mm, of which 57 are left for text
        // after the padding.
        const double col_w = TEXT_W / static_cast<double>(columns);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            Style base;
            base.bold = r == 0;
            std::vector<std::vector<Line>> cells(columns);
            // Height of the row in text lines, set by its tallest cell and at least 1, so that an
            // empty row still gets a frame. Columns the row lacks keep no lines.
            std::size_t height = 1;
            for (std::size_t c = 0; c < columns; ++c) {
                if (c < rows[r].size())
                    cells[c] = wrap(inline_segments(rows[r][c]), base, TABLE_PT, pt(col_w - 2 * CELL_PAD_X));
                height = std::max(height, cells[c].size());
            }
            // Lines of this row already drawn; it goes above 0 between pages when the row is
            // split.
            std::size_t done = 0;
            while (done < height) {
                const double room = PAGE_H - MARGIN - y_ - 2 * CELL_PAD_Y;
                // On a new page the room is 297 - 15 - 15 - 2 = 265 mm, exactly 53 lines. The
                // small addend keeps rounding from making that 52; the max keeps a negative room
                // from being cast to an unsigned number.
                auto fit = static_cast<std::size_t>(std::max(0.0, std::floor(room / CELL_LINE + 1e-9)));
                const bool fresh = y_ <= MARGIN + 1e-6;
                // A row goes whole onto the next page, unless it is taller than a page.
                if (fit == 0 || (fit < height - done && !fresh)) {
                    new_page();
                    continue;
                }
                const std::size_t take = std::min(fit, height - done);
                const double h = static_cast<double>(take) * CELL_LINE + 2 * CELL_PAD_Y;
                for (std::size_t c = 0; c < columns; ++c) {
                    const double x = MARGIN + static_cast<double>(c) * col_w;
                    hpdf().HPDF_Page_SetLineWidth(page_, 0.5);
                    if (r == 0) hpdf().HPDF_Page_SetGrayFill(page_, 0.88);
                    // PDF measures from the bottom of the page upwards and y_ runs from the top
                    // down, so the lower edge of the cell is PAGE_H - y_ - h.
                    hpdf().HPDF_Page_Rectangle(page_, pt(x), pt(PAGE_H - y_ - h), pt(col_w), pt(h));
                    if (r == 0)
                        hpdf().HPDF_Page_FillStroke(page_);
                    else
                        hpdf().HPDF_Page_Stroke(page_);
                    // The fill grey colours text as well as areas. Without going back to black,
                    // the heading row's text would be as pale as its background.
                    hpdf().HPDF_Page_SetGrayFill(page_, 0);
                    // Cells with fewer lines than the tallest stop early and leave the rest of
                    // their frame blank.
                    for (std::size_t l = done; l < std::min(done + take, cells[c].size()); ++l) {
                        // draw_line takes its height from y_, so y_ is moved for this one line and
                        // put back; the other cells of the row start from the same top.
                        const double saved = y_;
                        y_ += CELL_PAD_Y + static_cast<double>(l - done) * CELL_LINE;
                        draw_line(cells[c][l], x + CELL_PAD_X, TABLE_PT, CELL_LINE);
                        y_ = saved;
                    }
                }
                y_ += h;
                done += take;
            }
            // Looked at after each whole row; failed_ is left set for the caller to clear with
            // recover.
            if (failed_) return false;
        }
        return true;
    }

    // The picture at the left margin, 120 mm wide (less when a page could not hold it).
    void image(const std::string& bytes) {
        HPDF_Image img = nullptr;
        int w = 0, h = 0;
        // A JPEG is first offered to libharu as it is. If that fails, it takes the same way as the
        // other formats and is decoded to pixels.
        if (is_jpeg(bytes)) {
            img = hpdf().HPDF_LoadJpegImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(bytes.data()),
                                                   static_cast<HPDF_UINT>(bytes.size()));
            if (img) {
                w = static_cast<int>(hpdf().HPDF_Image_GetWidth(img));
                h = static_cast<int>(hpdf().HPDF_Image_GetHeight(img));
            }
            // Clears an error from the JPEG attempt; otherwise the check after the raw load below
            // would take it for a failure of that load.
            recover();
        }
        if (!img) {
            auto rgb = decode_rgb(bytes);
            if (!rgb) {
                logger()->warn("export pdf: image illisible");
                return;
            }
            // Three bytes per pixel, eight bits for each colour, without a header, so width and
            // height have to be passed along.
            img = hpdf().HPDF_LoadRawImageFromMem(doc_, reinterpret_cast<const HPDF_BYTE*>(rgb->pixels.data()),
                                                  static_cast<HPDF_UINT>(rgb->width),
                                                  static_cast<HPDF_UINT>(rgb->height), HPDF_CS_DEVICE_RGB, 8);
            w = rgb->width;
            h = rgb->height;
            if (!img || recover()) {
                logger()->warn("export pdf: image refusée");
                return;
            }
        }
        // The width is a divisor below, and a picture without height has nothing to show.
        if (w <= 0 || h <= 0) return;
        double draw_w = IMAGE_W;
        // A picture of 1200 by 800 pixels becomes 120 by 80 mm, whatever its resolution.
        double draw_h = draw_w * h / w;
        const double page_room = PAGE_H - 2 * MARGIN;
        // One of 400 by 1200 pixels would be 360 mm high; it is brought down to 267 and its width
        // to 89, which keeps its proportions.
        if (draw_h > page_room) {
            draw_h = page_room;
            draw_w = draw_h * w / h;
        }
        // Has to precede the drawing call, as it may change both page_ and y_.
        ensure(draw_h);
        hpdf().HPDF_Page_DrawImage(page_, img, pt(MARGIN), pt(PAGE_H - y_ - draw_h), pt(draw_w), pt(draw_h));
        y_ += draw_h;
        if (recover()) logger()->warn("export pdf: image refusée");
    }

    // May push y_ past the bottom margin. The next ensure then opens a page, and the gap is not
    // carried over to it.
    void gap(double mm) { y_ += mm; }
    bool failed() const { return failed_; }
    // Clears a failure of libharu; true when there was one.
    bool recover() {
        // libharu takes no further work on a document in error until it is reset, so clearing
        // failed_ alone would not be enough.
        if (!failed_) return false;
        hpdf().HPDF_ResetError(doc_);
        failed_ = false;
        return true;
    }

    // libharu writes the file to a stream in memory, which is then rewound and read into a string
    // of the stream's size.
    std::string save() {
        if (hpdf().HPDF_SaveToStream(doc_) != HPDF_OK) throw ExportError("PDF indisponible: " + last_error_);
        std::string out(hpdf().HPDF_GetStreamSize(doc_), '\0');
        HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
        hpdf().HPDF_ResetStream(doc_);
        // size goes in as the room available and comes back as the number of bytes read. Reaching
        // the end of the stream may be reported as a status of its own, so a status other than OK
        // counts as a failure only when bytes are missing too.
        if (hpdf().HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data()), &size) != HPDF_OK &&
            size != out.size())
            throw ExportError("PDF indisponible: lecture du flux impossible");
        out.resize(size);
        return out;
    }

private:
    // Called from within libharu, which is C: an exception must not pass through its frames, so
    // the error is only noted and looked at after the call returns.
    static void on_error(HPDF_STATUS error, HPDF_STATUS detail, void* self) {
        auto* pdf = static_cast<Pdf*>(self);
        char text[64];
        std::snprintf(text, sizeof text, "erreur libharu 0x%04X (%u)", static_cast<unsigned>(error),
                      static_cast<unsigned>(detail));
        pdf->failed_ = true;
        pdf->last_error_ = text;
    }

    // The encoding named here must match the bytes to_cp1252 produces, or accented letters would
    // come out as other characters. HPDF_TRUE embeds the font in the file.
    HPDF_Font load_font(const char* file) {
        auto path = font_file(file);
        if (!path) throw ExportError(std::string("PDF indisponible: police ") + file + " introuvable");
        const char* name = hpdf().HPDF_LoadTTFontFromFile(doc_, path->c_str(), HPDF_TRUE);
        HPDF_Font font = name ? hpdf().HPDF_GetFont(doc_, name, "WinAnsiEncoding") : nullptr;
        if (!font || failed_) throw ExportError(std::string("PDF indisponible: police ") + file + " illisible");
        return font;
    }

    // mono wins over bold, so code has one face whatever else the style says.
    HPDF_Font font_of(const Style& s) const { return s.mono ? mono_ : s.bold ? bold_ : regular_; }

    // libharu gives widths in thousandths of the font size: 5000 units at 10 points are 50 points.
    double width(const std::string& cp1252, const Style& s, double size) const {
        if (cp1252.empty()) return 0;
        HPDF_TextWidth w = hpdf().HPDF_Font_TextWidth(font_of(s), reinterpret_cast<const HPDF_BYTE*>(cp1252.data()),
                                                      static_cast<HPDF_UINT>(cp1252.size()));
        return w.width * size / 1000.0;
    }

    // Greedy line filling; a word wider than the line is cut between characters.
    std::vector<Line> wrap(const std::vector<Segment>& segments, const Style& base, double size, double max_w,
                           bool keep_spaces = false) const {
        std::vector<Line> lines;
        Line current;
        // A space waits here until the next word is known. It is drawn only if that word lands on
        // the same line, so line ends carry no trailing space.
        std::optional<Piece> space;
        auto push_line = [&] {
            lines.push_back(std::move(current));
            current = Line{};
            space.reset();
        };
        auto add_word = [&](Piece word) {
            // At the start of a line a waiting space takes no room, as it will not be drawn there.
            const double space_w = space && !current.pieces.empty() ? space->width : 0;
            // With a limit of 100, a line at 60, a space of 3 and a word of 40 come to 103, so the
            // word starts a new line.
            if (!current.pieces.empty() && current.width + space_w + word.width > max_w) push_line();
            if (current.pieces.empty() && word.width > max_w) {
                // Character by character (one byte each in this encoding; widths simply add up).
                std::string part;
                double part_w = 0;
                for (char c : word.text) {
                    const double cw = width(std::string(1, c), word.style, size);
                    // Requires a character in part before breaking, so each line takes at least
                    // one even where the column is narrower than that character, and the loop
                    // moves on.
                    if (!part.empty() && part_w + cw > max_w) {
                        current.pieces.push_back(Piece{part, word.style, part_w});
                        current.width = part_w;
                        push_line();
                        part.clear();
                        part_w = 0;
                    }
                    part.push_back(c);
                    part_w += cw;
                }
                // What is left of the cut word goes on as an ordinary word, and the next ones can
                // join it on its line.
                word = Piece{part, word.style, part_w};
            }
            // After a line break push_line has already dropped the space, so a new line does not
            // begin with it.
            if (space && !current.pieces.empty()) {
                current.pieces.push_back(*space);
                current.width += space->width;
            }
            space.reset();
            current.width += word.width;
            current.pieces.push_back(std::move(word));
        };
        for (const auto& seg : segments) {
            // Base and marks add up: an italic mark in a heading is set bold and slanted. A piece
            // ends with its segment, so a line may also break inside a word where the style
            // changes.
            Style st = base;
            st.bold = st.bold || seg.bold;
            st.italic = st.italic || seg.italic;
            const std::string text = to_cp1252(seg.text);
            std::size_t i = 0;
            while (i < text.size()) {
                // Only the plain space separates words. A no-break space is the byte 0xA0 and
                // stays inside its word, so no line breaks at it.
                const bool is_space = text[i] == ' ';
                std::size_t j = i;
                while (j < text.size() && (text[j] == ' ') == is_space) ++j;
                std::string piece = text.substr(i, j - i);
                if (is_space) {
                    // A run of spaces counts as one unless they are to be kept.
                    if (!keep_spaces) piece = " ";
                    Piece p{piece, st, width(piece, st, size)};
                    // Spaces that open a line of code are added as a word, since a waiting space
                    // would be lost there; this is what keeps the indentation.
                    if (keep_spaces && current.pieces.empty() && !space)
                        add_word(p);
                    else
                        space = p;
                } else {
                    add_word(Piece{piece, st, width(piece, st, size)});
                }
                i = j;
            }
        }
        // The second test makes sure an empty text yields one empty line, which text and code rely
        // on for its height.
        if (!current.pieces.empty() || lines.empty()) lines.push_back(std::move(current));
        return lines;
    }

    // One line whose text is centred in a band `line_height` mm high starting at y_.
    void draw_line(const Line& line, double x_mm, double size, double line_height) {
        // Nothing to show; moving y_ down is the caller's task in any case.
        if (line.pieces.empty()) return;
        // The baseline lies 0.35 of the font size under the middle of the band, which sets the
        // letters roughly in its centre. For 11 points in 6 mm it is 3 + 1.36 = 4.36 mm below y_.
        const double baseline = y_ + line_height / 2 + size * 25.4 / 72.0 * 0.35;
        // Neighbouring pieces of one style are shown as one string.
        std::vector<Piece> merged;
        for (const auto& p : line.pieces) {
            if (!merged.empty() && merged.back().style.bold == p.style.bold &&
                merged.back().style.italic == p.style.italic && merged.back().style.mono == p.style.mono) {
                merged.back().text += p.text;
                merged.back().width += p.width;
            } else {
                merged.push_back(p);
            }
        }
        // In points from here on, as the widths of the pieces are added to it.
        double x = pt(x_mm);
        hpdf().HPDF_Page_BeginText(page_);
        for (const auto& p : merged) {
            hpdf().HPDF_Page_SetFontAndSize(page_, font_of(p.style), static_cast<HPDF_REAL>(size));
            // The matrix gives an absolute position, so it is set anew for each piece. Its third
            // value leans the letters to the right, by SLANT times their height.
            hpdf().HPDF_Page_SetTextMatrix(page_, 1, 0, p.style.italic ? static_cast<HPDF_REAL>(SLANT) : 0, 1,
                                           static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(pt(PAGE_H - baseline)));
            // Takes a string ended by a zero byte. to_cp1252 drops control characters, zero among
            // them, so the text is not cut short here.
            hpdf().HPDF_Page_ShowText(page_, p.text.c_str());
            x += p.width;
        }
        hpdf().HPDF_Page_EndText(page_);
    }

    // Each page gets its own size, and y_ goes back to the top margin; this is the one place where
    // page_ changes.
    void new_page() {
        page_ = hpdf().HPDF_AddPage(doc_);
        if (!page_) throw ExportError("PDF indisponible: " + last_error_);
        hpdf().HPDF_Page_SetSize(page_, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
        y_ = MARGIN;
    }

    // The limit is 282 mm: a line of 6 mm still fits at 276 but not at 277. At the top of a page
    // nothing changes, so something too tall for any page does not leave an empty one behind.
    void ensure(double height) {
        if (y_ + height > PAGE_H - MARGIN && y_ > MARGIN + 1e-6) new_page();
    }

    // Owned here and freed in the destructor; the pages and fonts below belong to it and are not
    // freed on their own.
    HPDF_Doc doc_ = nullptr;
    HPDF_Page page_ = nullptr;
    HPDF_Font regular_ = nullptr, bold_ = nullptr, mono_ = nullptr;
    double y_ = MARGIN;  // mm from the top of the page
    // Set by on_error and cleared by recover; last_error_ keeps its text even after that.
    bool failed_ = false;
    std::string last_error_;
};

}  // namespace

// Draws the title, then block after block, each followed by a small gap. Missing fonts, a missing
// library or a failed save throw, while a picture that cannot be read is logged and skipped.
std::string export_pdf(const Artifact& artifact, const std::optional<Blocks>& given, const ImageAccess& images) {
    const Blocks blocks = given ? *given : content_to_blocks(artifact);
    Pdf pdf;
    if (!artifact.title.empty()) {
        // The title is passed as one ready segment, so asterisks in it are shown, not read as
        // marks.
        pdf.text({Segment{artifact.title, false, false}}, 18, 10, true);
        pdf.gap(2);
    }
    for (const auto& b : blocks) {
        switch (b.type) {
            case Block::Type::heading:
                // Level 1 is set in 16 points, 2 in 14, 3 in 12, and 4 and deeper in 10.
                pdf.text(inline_segments(b.text), std::max(10, 16 - 2 * (b.level - 1)), 8, true);
                pdf.gap(1);
                break;
            case Block::Type::paragraph:
                pdf.text(inline_segments(b.text), 11, 6, false);
                pdf.gap(1);
                break;
            case Block::Type::list:
                for (const auto& item : b.items) pdf.text(inline_segments(item), 11, 6, false, "  - ");
                pdf.gap(1);
                break;
            case Block::Type::code:
                pdf.code(b.text, 9, 5);
                pdf.gap(1);
                break;
            case Block::Type::table: {
                std::vector<std::vector<std::string>> rows;
                // Goes in first because table draws its first row as the heading row.
                if (!b.header.empty()) rows.push_back(b.header);
                rows.insert(rows.end(), b.rows.begin(), b.rows.end());
                if (rows.empty()) break;
                if (!pdf.table(rows)) {
                    // Needed before the text below, which libharu would refuse as long as the
                    // error stands.
                    pdf.recover();
                    logger()->warn("export pdf: tableau dessiné en lignes de texte");
                    for (const auto& row : rows) {
                        std::string line;
                        // A row of "a" and "b" becomes the line "a | b".
                        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + row[i];
                        pdf.text({Segment{line, false, false}}, 10, 6, false);
                    }
                }
                pdf.gap(2);
                break;
            }
            case Block::Type::image: {
                auto bytes = read_block_image(b.path, images);
                if (!bytes) {
                    logger()->warn("export pdf: image ignorée ({})", b.path.substr(0, 80));
                    break;
                }
                pdf.image(*bytes);
                pdf.gap(2);
                break;
            }
        }
        // An error left by this block ends here, so that the next block and the save start without
        // it.
        pdf.recover();
    }
    return pdf.save();
}

}  // namespace orbelo::documents
