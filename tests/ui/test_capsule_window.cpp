// The Qt capsule window under a real X server (Xvfb): flags, focus, clicks reaching a fake
// local API, link safety, and a screenshot of every state for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "base/process.hpp"
#include "fakes/fake_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "ui/capsule_window.hpp"
#include "ui/qt_language.hpp"
#include "support/prerequisite.hpp"
#include "capsule_notices.hpp"
#include "x_display.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using namespace capsule;
using test::FakeHttpServer;

using test::WAIT_BOUND;

}  // namespace

namespace {

// Qt allows one application object per process, so the tests share this one, built on first use
// and never destroyed. argc and argv are static because QApplication keeps referring to them for
// its whole life.
QApplication& app() {
    static int argc = 1;
    static char arg0[] = "test_ui_capsule_window";
    static char* argv[] = {arg0, nullptr};
    static QApplication* instance = [] {
        // Must be set before the application is constructed, because Qt picks its platform plugin
        // then. The last argument overwrites a value already in the environment.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds bound = WAIT_BOUND) {
    // Runs Qt's event loop between two looks at the condition. The window lives on this same
    // thread, so a plain sleep would hold back its timers, painting and clicks, and the condition
    // might never come true.
    return test::wait_until(done, bound, [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20); });
}

// Returns the tool's output, or nothing if it couldn't run, ended with an error or exceeded ten
// seconds. Callers can thus assert on the result directly, also for commands that print nothing:
// an empty output still counts as success.
std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, 10s);
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->stdout_text;
}

std::filesystem::path screens_dir() {
    auto dir = std::filesystem::path(ORBELO_TEST_BINARY_DIR) / "capsule-screens";
    std::filesystem::create_directories(dir);
    return dir;
}

QStringList shown_lines(const QLabel& label) {
    // A rich-text line break may come out as a newline or as one of the Unicode line and paragraph
    // separators, so all three split the text.
    static const QRegularExpression breaks(QStringLiteral("[\\n\\x{2028}\\x{2029}]"));
    return QTextDocumentFragment::fromHtml(label.text()).toPlainText().split(breaks);
}
// Wrapping may swap a space for a line break or cut a long word. Comparing texts without their
// spaces ignores where the lines break but still catches a lost or changed character.
QString without_spaces(const QString& text) {
    QString out;
    for (QChar c : text)
        if (!c.isSpace()) out += c;
    return out;
}
QString without_spaces(const std::string& text) { return without_spaces(QString::fromStdString(text)); }

QColor pixel(const QImage& img, int x, int y) { return img.pixelColor(x, y); }
// The mask drops the alpha byte that rgb() includes, and alpha is then checked apart: a
// half-transparent pixel on a rounded edge must not pass for the solid colour.
bool same_rgb(const QColor& c, std::uint32_t rgb) { return (c.rgb() & 0xFFFFFF) == rgb && c.alpha() == 255; }

class CapsuleWindowTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes before app(), since Qt ends the whole process when it can't reach a display, which
        // would take the other tests down too.
        ORBELO_REQUIRE_PREREQUISITE(x_display_answers(), "no X display answers");
        app();
        server_.server().Get("/api/ui/capsule-actions", [](const auto&, auto& res) {
            res.set_content(R"({"ok":true,"actions":[
                {"id":"__transcription__","name":"Dictée","hotkey":"ctrl+alt+d","kind":"transcription"},
                {"id":"router","name":"Routeur global","hotkey":"ctrl+alt+g","kind":"global"},
                {"id":"redac","name":"Rédacteur de courriels","hotkey":"ctrl+alt+r","kind":"favorite"},
                {"id":"team","name":"Équipe","hotkey":"ctrl+alt+e","kind":"group"}]})",
                            "application/json");
        });
        server_.server().Get("/api/agents/favorites", [](const auto&, auto& res) {
            res.set_content(R"({"agents":[{"id":"f1","name":"Traducteur","hotkey":""},
                {"id":"f2","name":"Résumeur","hotkey":"ctrl+alt+s"},
                {"id":"f3","name":"Correcteur","hotkey":""}]})",
                            "application/json");
        });
        // Accepts every POST under /api/ with the same answer. What matters is the request itself,
        // which the server records and posts_to() reads back.
        server_.server().Post(R"(/api/.*)",
                              [](const auto&, auto& res) { res.set_content(R"({"ok":true})", "application/json"); });
        server_.start();
        // Written after the start, because the port is taken from the running server. The
        // capsule's API client finds the port and the token through these two files.
        dir_.write(".orbelo_port", std::to_string(server_.port()));
        dir_.write(".orbelo_csrf", "jeton-local");
    }

    // The outside effects a click can have, such as opening a browser or asking a question, are
    // replaced here by callbacks, so a test neither leaves the process nor blocks on a dialog.
    QtCapsuleOptions options() {
        QtCapsuleOptions o;
        const auto data = dir_.path();
        // The lambda owns a copy of the directory path, so it stays usable after this function
        // returns. It maps a bare file name to the test's own directory.
        o.api = std::make_shared<CapsuleApi>([data](const std::string& name) { return data / name; });
        o.saved_position = CapsulePoint{100, 100};
        // Ignores its input and returns fixed HTML with a heading, a list, inline code, a link and
        // a code block, so that the card's screenshot shows a range of formatting.
        o.render_markdown = [](const std::string&) {
            return std::string(
                "<h2>Compte rendu</h2><p>Voici <strong>trois</strong> points et du "
                "<code>code</code> :</p><ul><li>Budget validé</li><li>Livraison <em>lundi</em></li>"
                "<li>Lien <a href=\"https://example.org\">exemple</a></li></ul>"
                "<pre><code>make test\n</code></pre>");
        };
        // Holds a pointer to the fixture, which is fine because the windows are locals of the test
        // bodies and go before it does.
        o.open_url = [this](const std::string& url) { opened_.push_back(url); };
        o.confirm = [](const std::string&, const std::string&) { return true; };
        return o;
    }

    // Returns copies of the matching requests, in the order they were recorded. Both method and
    // path must be equal, so a GET on the same path isn't counted.
    std::vector<test::RecordedRequest> posts_to(const std::string& path) const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : server_.requests())
            if (r.method == "POST" && r.path == path) out.push_back(r);
        return out;
    }

    void screenshot(CapsuleWindow& w, const std::string& name, QImage* out = nullptr) {
        // Lets pending layout and paint events run first, so the picture shows the state just
        // applied and not the one before it.
        QCoreApplication::processEvents();
        const QImage img = w.grab().toImage();
        img.save(QString::fromStdString((screens_dir() / (name + ".png")).string()));
        if (out) *out = img;
    }

    FakeHttpServer server_;
    test::TempDir dir_;
    // Shared with the window under test. A test pushes a message and calls poll_now(), which
    // applies it before returning, so checks can follow directly.
    CapsuleMessageQueue queue_;
    std::vector<std::string> opened_;
};

TEST_F(CapsuleWindowTest, FramelessOnTopToolWindowThatNeverTakesFocus) {
    CapsuleWindow w(queue_, options());
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    const Qt::WindowFlags f = w.windowFlags();
    EXPECT_TRUE(f.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(f.testFlag(Qt::WindowDoesNotAcceptFocus));
    // The window type shares its bits with the hints, so the mask is needed to compare the type
    // alone. Tool includes the bits of Window, and a plain flag test would not tell such types
    // apart.
    EXPECT_EQ(f & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(w.focusPolicy(), Qt::NoFocus);
    // The card is opened first so that its text view and buttons exist and are covered by the loop
    // over the children.
    queue_.push(Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
    w.poll_now();
    for (QWidget* child : w.findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(child) || qobject_cast<QTextBrowser*>(child)) {
            EXPECT_EQ(child->focusPolicy(), Qt::NoFocus) << child->metaObject()->className();
        }
    }
    EXPECT_EQ(w.geometry(), QRect(100, 100, 600, 434));  // the saved corner still fits the card
}

TEST_F(CapsuleWindowTest, KeepsTheFocusOfAnotherWindowAndABadgeClickCallsTheApi) {
    ORBELO_REQUIRE_PREREQUISITE(xdotool({"version"}), "xdotool missing");
    // Placed at (500, 300), clear of the pill, which covers 100 to 400 across and 100 to 184 down.
    // Neither window hides the other from the mouse.
    QWidget editor;
    editor.setWindowTitle("editeur");
    editor.setGeometry(500, 300, 300, 200);
    editor.show();
    ASSERT_TRUE(wait_until([&] { return editor.isVisible(); }));
    const std::string editor_id = std::to_string(editor.winId());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", editor_id}));
    // xdotool prints the window id in decimal with a newline after it, hence the form of the
    // comparison. A failed call gives an empty string, which never matches.
    ASSERT_TRUE(wait_until([&] { return xdotool({"getwindowfocus"}).value_or("") == editor_id + "\n"; }));

    CapsuleWindow w(queue_, options());
    w.show();
    // The start-up prefetch fills the grid from the fake local API.
    ASSERT_TRUE(wait_until([&] { return w.badge_buttons().size() == 4; }));
    // Showing the capsule and filling its grid must already have left the focus alone. The same
    // check after the click covers the other half.
    EXPECT_EQ(xdotool({"getwindowfocus"}).value_or(""), editor_id + "\n");

    QPushButton* badge = w.badge_buttons()[2];
    EXPECT_EQ(badge->toolTip(), "Rédacteur de courriels (ctrl+alt+r)");
    // The mouse is moved in screen coordinates, so the badge's centre is mapped from the widget's
    // own. The click then goes through the X server like a user's, where a call to click() would
    // bypass focus handling.
    const QPoint centre = badge->mapToGlobal(badge->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"}));
    ASSERT_TRUE(wait_until([&] { return !posts_to("/api/ui/agent-run").empty(); }));
    const auto run = posts_to("/api/ui/agent-run").front();
    // The token comes from the file written in SetUp(), which shows that the client sends it along
    // with its POST requests.
    EXPECT_EQ(run.header("X-Orbelo-Token"), "jeton-local");
    EXPECT_EQ(parse_json(run.body).value(), (Json{{"agent_id", "redac"}}));
    // Lets a late focus change reach the application before the last look at who holds the focus.
    QCoreApplication::processEvents();
    EXPECT_EQ(xdotool({"getwindowfocus"}).value_or(""), editor_id + "\n");
}

TEST_F(CapsuleWindowTest, DragMovesThePillAndSavesThePosition) {
    ORBELO_REQUIRE_PREREQUISITE(xdotool({"version"}), "xdotool missing");
    CapsuleWindow w(queue_, options());
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible() && w.pos() == QPoint(100, 100); }));
    // Grab the pill on its right side, clear of the badges and buttons.
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "395", "110", "mousedown", "1"}));
    // The button went down at (395, 110), inside the pill. An intermediate move precedes the
    // release, so the window sees real dragging. The total shift is 445 - 395 = 50 across and 190
    // - 110 = 80 down, which takes (100, 100) to (150, 180).
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "420", "150"}));
    ASSERT_TRUE(xdotool({"mousemove", "--sync", "445", "190", "mouseup", "1"}));
    ASSERT_TRUE(wait_until([&] { return !posts_to("/api/ui/capsule-position").empty(); }));
    const Json body = parse_json(posts_to("/api/ui/capsule-position").front().body).value();
    EXPECT_EQ(body, (Json{{"x", 150}, {"y", 180}}));
    EXPECT_EQ(w.pos(), QPoint(150, 180));
    EXPECT_EQ(w.machine().saved_position(), (CapsulePoint{150, 180}));
}

TEST_F(CapsuleWindowTest, ScreenshotsOfEveryState) {
    auto o = options();
    o.timings.mini_ms = 1500;  // the mini form comes sooner; each step below is synchronous
    CapsuleWindow w(queue_, std::move(o));
    w.show();
    // Waits for the four actions from the start-up prefetch too; otherwise the first screenshot
    // could show an empty grid.
    ASSERT_TRUE(wait_until([&] { return w.isVisible() && w.badge_buttons().size() == 4; }));
    QImage img;

    // The pill's corners stay transparent; its body is BG.
    screenshot(w, "passive", &img);
    // The grabbed image is measured in device pixels and the window in logical ones, so sizes are
    // multiplied by the ratio between them.
    ASSERT_EQ(img.size(), QSize(300, 84) * img.devicePixelRatio());
    EXPECT_EQ(pixel(img, 0, 0).alpha(), 0);
    EXPECT_TRUE(same_rgb(pixel(img, 20, 42), BG));
    ASSERT_EQ(w.badge_buttons().size(), 4u);
    EXPECT_EQ(w.badge_buttons()[0]->geometry(), QRect(40, 17, 79, 20));
    // 13 characters at most, then shortened to the badge's width in pixels.
    const QString shown = w.badge_buttons()[2]->text();
    EXPECT_TRUE(shown.startsWith("Réd") && shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // The badge is 79 pixels wide and 16 of them are padding, which leaves 63 for the text.
    // Measuring with the badge's own font matters, as the width of the same letters varies between
    // fonts.
    EXPECT_LE(QFontMetrics(w.badge_buttons()[2]->font()).horizontalAdvance(shown), 79 - 16);
    // Badge 1 has the kind global and is drawn bold; badge 2 is a favorite and is not. The font
    // depends on the kind the API gives, not on the position.
    EXPECT_TRUE(w.badge_buttons()[1]->font().bold());
    EXPECT_FALSE(w.badge_buttons()[2]->font().bold());

    // Pushes one message and applies it before returning, so each screenshot below belongs to the
    // message just above it.
    auto send = [&](const Json& m) {
        queue_.push(m);
        w.poll_now();
    };
    send(Json{{"type", "recording"}, {"label", ""}});
    send(Json{{"type", "audio_level"}, {"rms", 0.3}});
    screenshot(w, "recording", &img);
    // Aims 3 pixels into the sixth bar, index 5, on the bars' centre line. That line crosses the
    // bar at whatever height it has, so the check doesn't depend on the animation's phase.
    EXPECT_TRUE(same_rgb(pixel(img, bars_left(W) + 5 * (BAR_W + BAR_GAP) + 3, BARS_CY), ORANGE));
    ASSERT_NE(w.finish_badge(), nullptr);
    EXPECT_EQ(w.finish_badge()->text(), "Terminer");
    EXPECT_TRUE(w.stop_button()->isVisible());

    send(Json{{"type", "recording"}, {"label", "Écrivain"}});
    screenshot(w, "recording_agent");
    EXPECT_EQ(w.finish_badge()->text(), "Écrivain");

    send(Json{{"type", "processing"}});
    screenshot(w, "processing", &img);
    EXPECT_TRUE(w.labels().empty());
    send(Json{{"type", "processing"}, {"label", "Automation du lundi"}});
    screenshot(w, "processing_label");
    ASSERT_EQ(w.labels().size(), 1u);
    send(Json{{"type", "tool"}, {"label", "Lecture des mails"}, {"kind", "read"}});
    screenshot(w, "tool_read");
    EXPECT_FALSE(w.stop_button()->isVisible());
    send(Json{{"type", "tool_done"}, {"label", "3 mails lus"}, {"kind", "read"}});
    screenshot(w, "tool_done");
    send(Json{{"type", "tool"}, {"label", "Envoi du brouillon"}, {"kind", "write"}});
    screenshot(w, "tool_write");
    send(Json{{"type", "done"}});
    screenshot(w, "done");
    ASSERT_EQ(w.labels().size(), 1u);
    // A done message without a label shows its default text, tick included, on a single line.
    EXPECT_EQ(shown_lines(*w.labels().front()), QStringList{"✓ Collé"});
    send(Json{{"type", "error"}, {"label", "Clé API manquante"}});
    screenshot(w, "error", &img);
    // Samples the middle of the top edge, where the error's outline runs, away from the rounded
    // corners.
    EXPECT_TRUE(same_rgb(pixel(img, 150, 0), RED));
    send(Json{{"type", "stopped"}});
    screenshot(w, "stopped");

    // Only stores the exchange; the passive message after it rebuilds the grid. That makes 4
    // actions and 1 history badge.
    send(Json{{"type", "last_exchange"},
              {"agent_name", "Rédacteur"},
              {"user_request", ""},
              {"agent_response", "# Titre\nTexte"}});
    send(Json{{"type", "passive"}});
    screenshot(w, "passive_history");
    ASSERT_EQ(w.badge_buttons().size(), 5u);
    EXPECT_TRUE(w.badge_buttons().back()->font().italic());
    EXPECT_EQ(w.badge_buttons().back()->toolTip(), "Réafficher le dernier résultat");

    send(Json{{"type", "response"}, {"title", "Réponse de l'agent"}, {"raw_text", "**brut**"}});
    screenshot(w, "expanded", &img);
    ASSERT_EQ(img.size(), QSize(600, 434) * img.devicePixelRatio());
    // Row 345 lies just above the separator at 350, so it belongs to the card's body, not to the
    // control band.
    EXPECT_TRUE(same_rgb(pixel(img, 4, 345), EXP_BG));
    EXPECT_TRUE(same_rgb(pixel(img, 300, 350), EXP_SEP));
    // This point is near the rounded bottom corner, so it may be solid background or partly
    // transparent; both are accepted.
    EXPECT_TRUE(same_rgb(pixel(img, 10, 430), BG) || pixel(img, 10, 430).alpha() < 255);
    EXPECT_EQ(w.close_button()->geometry().topLeft(), QPoint(2, 352));
    ASSERT_NE(w.copy_button(), nullptr);
    w.copy_button()->click();
    // Copying takes the raw text of the message. The HTML that the card displays comes from
    // render_markdown and is different here.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "**brut**");

    // Menu: 4 actions, favourites merged, and the history item.
    w.card_close_button()->click();
    w.chevron_button()->click();
    // The lists are fetched in the background, so the menu opens some time after the click.
    // Polling inside the condition hands them to the machine as soon as they arrive.
    ASSERT_TRUE(wait_until([&] {
        w.poll_now();
        return w.machine().state() == CapsuleState::menu;
    }));
    screenshot(w, "menu", &img);
    // 4 actions, 3 favorites with ids of their own and 1 history item. The passive grid would show
    // no more than six of these.
    EXPECT_EQ(w.badge_buttons().size(), 8u);
    EXPECT_EQ(img.height(), 134 * img.devicePixelRatio());
    ASSERT_NE(w.restart_button(), nullptr);
    EXPECT_EQ(w.chevron_button()->text(), "▴");
    w.restart_button()->click();
    // The confirm callback says yes at once, and the request has been recorded by the time click()
    // returns, so no wait is needed.
    EXPECT_EQ(posts_to("/api/restart").size(), 1u);
    EXPECT_EQ(w.machine().state(), CapsuleState::menu);  // stays until a message comes

    w.chevron_button()->click();
    // An index equal to the number of badges is one past the last, and must be ignored.
    w.machine().click_badge(w.badge_buttons().size());  // nothing there
    EXPECT_EQ(w.machine().state(), CapsuleState::passive);

    // Mini form after the idle delay.
    ASSERT_TRUE(wait_until([&] { return w.machine().state() == CapsuleState::mini; }, 30s));
    screenshot(w, "mini", &img);
    EXPECT_EQ(img.size(), QSize(80, 22) * img.devicePixelRatio());
    EXPECT_FALSE(w.close_button()->isVisible());
}

TEST_F(CapsuleWindowTest, CardOpensOnlyWebLinksAndLoadsNoLocalFile) {
    // The file really exists, so an empty result below means that the view refused to load it, not
    // that it was missing.
    const auto secret = dir_.write("image.png", "not really a png");
    auto o = options();
    // Refers to the file in three ways: a link, an image given by its bare path, and an image
    // given by a file URL. Bare paths need their own case, since they carry no scheme to judge by.
    const std::string html = "<p><a href=\"file://" + secret.string() + "\">local</a> <img src=\"" + secret.string() +
                             "\"> <img src=\"file://" + secret.string() + "\"></p>";
    o.render_markdown = [html](const std::string&) { return html; };
    CapsuleWindow w(queue_, std::move(o));
    queue_.push(Json{{"type", "response"}, {"title", ""}, {"raw_text", "x"}});
    w.poll_now();
    QTextBrowser* view = w.card_text();
    ASSERT_NE(view, nullptr);
    const QUrl local = QUrl::fromLocalFile(QString::fromStdString(secret.string()));
    EXPECT_TRUE(view->loadResource(QTextDocument::ImageResource, local).toByteArray().isEmpty());
    // Asks the document as well as the view, for both forms of the address. A loaded image could
    // be held as bytes or as a decoded picture, so both readings must be empty.
    for (const QUrl& url : {local, QUrl(QString::fromStdString(secret.string()))}) {
        const QVariant r = view->document()->resource(QTextDocument::ImageResource, url);
        EXPECT_TRUE(r.toByteArray().isEmpty()) << url.toString().toStdString();
        EXPECT_TRUE(r.value<QImage>().isNull());
    }
    // With automatic opening off, a clicked link only emits anchorClicked, and the window's own
    // handler decides what to do with it.
    EXPECT_FALSE(view->openLinks());
    // The signal is emitted directly, with no mouse involved. Four addresses go in, and only the
    // web and mail ones reach open_url, in the order they were clicked.
    emit view->anchorClicked(QUrl::fromLocalFile(QString::fromStdString(secret.string())));
    emit view->anchorClicked(QUrl("javascript:alert(1)"));
    emit view->anchorClicked(QUrl("https://example.org/doc"));
    emit view->anchorClicked(QUrl("mailto:jean@example.org"));
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/doc", "mailto:jean@example.org"}));
    EXPECT_EQ(w.labels().size(), 0u);
}

TEST_F(CapsuleWindowTest, FailedQuitSignalsOnlyTheParentThatStartedTheCapsule) {
    server_.stop();  // the local API is unreachable
    // Runs the same failed quit twice: with the pid of this process's actual parent, then with one
    // that isn't. The second stands for a capsule whose starter has gone, when the stored number
    // must not be signalled.
    for (const bool same_parent : {true, false}) {
        std::vector<long> signalled;
        auto o = options();
        o.parent_pid = same_parent ? static_cast<long>(getppid()) : 999'999L;
        // Notes the pid instead of sending a signal; the first round names the real parent of the
        // test process. The list is declared before the window, so it outlives the callback that
        // refers to it.
        o.signal_parent = [&](long pid) { signalled.push_back(pid); };
        CapsuleWindow w(queue_, std::move(o));
        w.close_button()->click();
        // The capsule closes in both rounds. Whether a parent gets a signal has no bearing on its
        // own exit.
        EXPECT_TRUE(w.quit_requested());
        if (same_parent) {
            EXPECT_EQ(signalled, std::vector<long>{static_cast<long>(getppid())});
        } else {
            EXPECT_TRUE(signalled.empty());
        }
    }
}

TEST_F(CapsuleWindowTest, SettingsFallsBackToTheBrowserWithTheToken) {
    server_.stop();
    CapsuleWindow w(queue_, options());
    w.settings_button()->click();
    ASSERT_EQ(opened_.size(), 1u);
    // The server is stopped, but the port and token files remain, and the address for the browser
    // is built from them.
    EXPECT_EQ(opened_[0], "http://127.0.0.1:" + std::to_string(server_.port()) + "/?token=jeton-local");
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

// The lines a label shows (its rich text's line breaks), and a text without its spaces.

// Every notice the capsule is sent, from the texts the program gives it, the longest first:
// each is shown whole, wrapped as it needs in a pill grown to hold it, clear of the controls.
// Seen in the window's pixels: between the window with its text and with the text hidden, the
// pixels that differ all lie inside the pill, and none in the area of a control.
TEST_F(CapsuleWindowTest, EveryNoticeIsDrawnWholeInsideItsPill) {
    auto o = options();
    // Nothing moves or closes between the two looks at a notice.
    o.timings.frame_ms = 1'000'000;
    o.timings.done_close_ms = o.timings.error_close_ms = o.timings.stopped_close_ms = 1'000'000;
    CapsuleWindow w(queue_, std::move(o));
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    // Counts only the notices actually drawn, so the screenshot numbers have no gaps where
    // recordings are skipped.
    int n = 0;
    for (const CapsuleNotice& notice : capsule_notices()) {
        // A recording shows its label on the finish badge, cut to a badge's length.
        if (std::string(notice.type) == "recording") continue;
        // Adds the type and label to any failure in this round, as one loop covers all the
        // notices.
        SCOPED_TRACE(std::string(notice.type) + ": " + notice.label);
        const std::string type = notice.type;
        // The sign expected in front of the text. Types not named here, such as tool and
        // processing, show the label alone.
        const std::string glyph = type == "error"                         ? "! "
                                  : type == "done" || type == "tool_done" ? "✓ "
                                  : type == "stopped"                     ? "■ "
                                                                          : "";
        Json m{{"type", notice.type}, {"label", notice.label}};
        // An empty kind leaves the key out of the message. The test reads the first character, so
        // kind must point to a string, never be null.
        if (*notice.kind) m["kind"] = notice.kind;
        queue_.push(m);
        w.poll_now();
        QCoreApplication::processEvents();
        ASSERT_EQ(w.labels().size(), 1u);
        QLabel* label = w.labels().front();
        const QStringList lines = shown_lines(*label);
        // The lines joined together must give back the sign and the whole label. An ellipsis or a
        // dropped word would show up as a difference.
        EXPECT_EQ(without_spaces(lines.join(QString())), without_spaces(glyph + notice.label))
            << lines.join('|').toStdString();
        const QFontMetrics fm(label->font());
        // The text alone can't show a line running past its label, where it would be cut when
        // drawn, so each line is also measured in the label's font.
        for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), label->width()) << line.toStdString();
        EXPECT_EQ(w.width(), W);
        EXPECT_GE(w.height(), H_PILL);
        EXPECT_TRUE(QRect(0, 0, w.width(), w.height()).contains(label->geometry())) << "the text fits the pill";

        QImage with;
        screenshot(w, "notice-" + std::to_string(++n), &with);
        // Hiding only the label and grabbing again isolates its pixels: whatever differs between
        // the two images was drawn by the text. This is why frames and closing are put off above;
        // a moving dot would count as text.
        label->hide();
        const QImage without = w.grab().toImage();
        label->show();
        // Both images are read at the same coordinates, so a pill that changed size with its label
        // hidden would make the comparison meaningless.
        ASSERT_EQ(with.size(), without.size());
        const qreal dpr = with.devicePixelRatio();
        std::vector<QRect> controls;
        // A hidden button takes no room, so only the visible ones count; the stop button, for one,
        // isn't shown in the tool state.
        for (QPushButton* b : {w.close_button(), w.settings_button(), w.chevron_button(), w.stop_button()})
            if (b->isVisible()) controls.push_back(b->geometry());
        int drawn = 0, outside = 0, on_controls = 0;
        for (int y = 0; y < with.height(); ++y)
            for (int x = 0; x < with.width(); ++x) {
                if (with.pixel(x, y) == without.pixel(x, y)) continue;
                ++drawn;
                // Image positions are device pixels while widget geometry is logical, so they're
                // divided by the ratio before being compared.
                const QPoint p(static_cast<int>(x / dpr), static_cast<int>(y / dpr));
                // The inner area leaves out the control columns on both sides and 2 pixels at the
                // top and bottom, where the outline runs.
                if (p.x() < CTRL_COL_W || p.x() >= w.width() - CTRL_COL_W || p.y() < 2 || p.y() >= w.height() - 2)
                    ++outside;
                for (const QRect& c : controls) on_controls += c.contains(p);
            }
        // Without this, a label that drew nothing at all would pass the two checks for zero that
        // follow.
        EXPECT_GT(drawn, 0) << "the text is drawn";
        EXPECT_EQ(outside, 0) << "pixels of the text outside the pill's inner area";
        EXPECT_EQ(on_controls, 0) << "pixels of the text over a control";
    }
}

// An error is read whole in the real window: wrapped over lines in a pill grown to hold them;
// and Qt's own buttons (the quit and restart questions) speak French.
TEST_F(CapsuleWindowTest, LongErrorShownWholeAndQtButtonsInFrench) {
    CapsuleWindow w(queue_, options());
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    const std::string message = "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions.";
    queue_.push(Json{{"type", "error"}, {"label", message}});
    w.poll_now();
    ASSERT_TRUE(wait_until([&] { return w.height() > H_PILL; })) << w.height();
    EXPECT_EQ(w.width(), W);
    ASSERT_EQ(w.labels().size(), 1u);
    QLabel* label = w.labels().front();
    // Looks for the message inside the shown text instead of testing equality, because the error
    // sign stands in front of it.
    EXPECT_TRUE(without_spaces(shown_lines(*label).join(QString())).contains(without_spaces(message)))
        << "the message is shown whole";
    EXPECT_LE(label->geometry().bottom(), w.height()) << "the text fits the pill";
    EXPECT_GE(label->geometry().top(), 0);
    screenshot(w, "error-long");

    // The broken-store notice: its path meets the edge of a line and loses no character, and
    // every line fits the label's width.
    const std::string notice =
        "⚠ Fichier agents.yaml illisible: copie mise de côté sous /root/.orbelo/agents.yaml.corrupt-21878. "
        "Pour retrouver vos agents, corrigez ce fichier ou restaurez la copie.";
    queue_.push(Json{{"type", "error"}, {"label", notice}});
    w.poll_now();
    // One label was already there from the first error, so its count proves nothing. Waiting for a
    // number found only in the second text makes sure that the new notice is the one measured.
    ASSERT_TRUE(wait_until(
        [&] { return w.labels().size() == 1 && w.labels().front()->text().contains(QStringLiteral("21878")); }));
    // Fetched again, because the earlier pointer was taken for the first message's label.
    label = w.labels().front();
    const QStringList lines = shown_lines(*label);
    EXPECT_GT(lines.size(), 2) << lines.join('|').toStdString();
    // The sign is \"! \" on screen, but its space is removed with the others, so a bare
    // exclamation mark is expected.
    EXPECT_EQ(without_spaces(lines.join(QString())), QStringLiteral("!") + without_spaces(notice))
        << lines.join('|').toStdString();
    const QFontMetrics fm(label->font());
    for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), label->width()) << line.toStdString();
    EXPECT_LE(label->geometry().bottom(), w.height());
    screenshot(w, "error-path");

    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The French button texts come from this file, which is installed apart from the Qt libraries.
    // The checks on the long errors have already run by this point, so they don't depend on it.
    ORBELO_REQUIRE_PREREQUISITE(QFile::exists(translations + "/qtbase_fr.qm"),
                                "Qt's French translations (qt6-translations-l10n) not installed");
    // Has to come before the message box is built, since its standard buttons get their text when
    // they are created.
    use_french_ui(app());
    QMessageBox box(QMessageBox::Warning, "Quitter Orbelo ?", "Quitter Orbelo ?",
                    QMessageBox::Yes | QMessageBox::Cancel);
    // The ampersand marks the keyboard shortcut and may stand before any letter, so it's removed
    // before comparing.
    EXPECT_EQ(box.button(QMessageBox::Yes)->text().remove('&'), "Oui");
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text().remove('&'), "Annuler");
}

}  // namespace
}  // namespace orbelo
