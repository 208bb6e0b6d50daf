/*
 * Shows the capsule as a Qt window and turns clicks, drags, queued messages and deadlines into
 * calls on a CapsuleStateMachine, which calls back into the window as its host. What is on screen
 * comes from machine_.scene(): a rebuild discards the dynamic widgets and makes new ones, while
 * paintEvent draws the background, bars and dots. Fetches, agent runs and the end of a recording
 * go to detached threads that hold no pointer to the window; results come back as closures in a
 * shared mailbox, which the poll timer empties on the GUI thread. After machine calls that can
 * move a deadline, schedule_timers re-arms the single-shot timer.
 */
#include "ui/capsule_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "ui/qt_language.hpp"
#include "ui/qt_messages.hpp"

namespace orbelo {

using namespace capsule;

namespace {

// Takes the length from the view, so slices of a longer string work without a terminating zero;
// wrapped_rich_label depends on that.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Pads to six digits, so 0x0A0B0C gives "#0A0B0C"; without the padding it would have five digits
// and be no valid style sheet colour.
QString hex(std::uint32_t rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')).toUpper(); }

// The top byte is forced to FF, so a plain 0xRRGGBB value gives an opaque colour.
QColor colour(std::uint32_t rgb) { return QColor(QRgb(0xFF000000u | rgb)); }

const QStringList& mono_families() {
    // Consolas where it exists; DejaVu carries the symbols on Linux.
    static const QStringList families = {"Consolas", "DejaVu Sans Mono", "Segoe UI Symbol", "DejaVu Sans"};
    // A reference to the function's static list, built on first use and valid for the rest of the
    // program.
    return families;
}

QString control_style() {
    return QStringLiteral(
               "QPushButton{background:transparent;color:%1;border:none;padding:0px;}"
               "QPushButton:hover{background:%2;color:%3;border-radius:4px;}")
        .arg(hex(FG2), hex(BG2), hex(FG));
}

QString badge_style() {
    return QStringLiteral(
               "QPushButton{background:%1;color:%2;border:none;border-radius:10px;padding:0px;}"
               "QPushButton:hover{background:%3;}")
        .arg(hex(BG2), hex(FG), hex(BADGE_HOVER));
}

// The card's text view: links go to the window (never followed here) and no resource is ever
// loaded, so an answer cannot make the capsule read a local file. A null answer would let the
// document read local files itself, hence an empty one.
QVariant no_resource() { return QVariant(QByteArray()); }

class CardTextView final : public QTextBrowser {
public:
    explicit CardTextView(QWidget* parent) : QTextBrowser(parent) {
        // Answers lookups made through the document itself; the loadResource override below
        // answers those made through the browser widget. Both are needed to keep loading off.
        document()->setResourceProvider([](const QUrl&) { return no_resource(); });
    }
    QVariant loadResource(int, const QUrl&) override { return no_resource(); }
};

}  // namespace

// Sized in points, so the text follows the screen's logical DPI; the _px variant is for glyphs
// that must fit boxes of fixed pixel size, such as the control buttons.
QFont capsule_mono_font(double point_size, bool bold) {
    QFont f;
    f.setFamilies(mono_families());
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(point_size);
    f.setBold(bold);
    return f;
}

QFont capsule_mono_font_px(int pixel_size, bool bold) {
    QFont f;
    f.setFamilies(mono_families());
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(pixel_size);
    f.setBold(bold);
    return f;
}

// May be called from any thread. The closure receives the machine only when poll_now runs it, so a
// worker needs no reference to the machine.
void CapsuleMailbox::post(std::function<void(CapsuleStateMachine&)> fn) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(fn));
}

// Swaps the list for an empty one under the lock and returns it, so the closures run with the lock
// released. One that posts again does not deadlock; its item waits for the next take.
std::vector<std::function<void(CapsuleStateMachine&)>> CapsuleMailbox::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
}

// The flags and attributes together keep the keyboard focus in whatever application the user is
// working in, even while the capsule is shown or clicked.
CapsuleWindow::CapsuleWindow(CapsuleMessageQueue& queue, QtCapsuleOptions options)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus),
      queue_(queue),
      options_(std::move(options)),
      api_(options_.api ? options_.api : std::make_shared<CapsuleApi>()),
      mailbox_(std::make_shared<CapsuleMailbox>()),
      machine_(clock_, *this, options_.timings),
      stop_workers_(std::make_shared<Event>()) {
    const char* dbg = std::getenv("CAPSULE_DEBUG");
    // Any non-empty value turns debug output on, "0" included; an empty one leaves it off.
    debug_ = dbg && *dbg;
    // Recorded now because getppid() changes once the parent dies; on_quit compares the two before
    // it sends a signal.
    parent_pid_ = options_.parent_pid ? *options_.parent_pid : static_cast<long>(getppid());

    // paintEvent fills only a rounded rectangle; this lets the desktop show through at the
    // corners.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Orbelo"));

    // These buttons are made once and never enter dynamic_, so they survive each rebuild;
    // layout_controls only moves, shows and hides them.
    auto make_control = [this](const QString& glyph) {
        auto* b = new QPushButton(glyph, this);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(capsule_mono_font_px(14, true));
        b->setStyleSheet(control_style());
        b->setFixedSize(CTRL_W, CTRL_W);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    };
    close_btn_ = make_control(QStringLiteral("×"));
    settings_btn_ = make_control(QStringLiteral("⚙"));
    chevron_btn_ = make_control(QStringLiteral("▾"));
    stop_btn_ = make_control(QStringLiteral("■"));
    stop_btn_->setToolTip(QStringLiteral("Annuler"));
    connect(close_btn_, &QPushButton::clicked, this, [this] { on_quit(); });
    connect(settings_btn_, &QPushButton::clicked, this, [this] { on_settings(); });
    connect(stop_btn_, &QPushButton::clicked, this, [this] { on_stop(); });
    connect(chevron_btn_, &QPushButton::clicked, this, [this] {
        machine_.click_chevron();
        schedule_timers();
    });

    // Fires once per arming; schedule_timers picks the next wait from the machine's nearest
    // deadline.
    machine_timer_.setSingleShot(true);
    machine_timer_.setTimerType(Qt::PreciseTimer);
    connect(&machine_timer_, &QTimer::timeout, this, [this] { on_machine_timer(); });
    // An interval of 0 would fire on every pass of the event loop and keep a core busy, hence at
    // least 1 ms.
    poll_timer_.setInterval(std::max(1, options_.poll_ms));
    connect(&poll_timer_, &QTimer::timeout, this, [this] { poll_now(); });

    // Stays empty when there is no screen, and the machine is started without an area.
    std::optional<Rect> area;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect a = screen->availableGeometry();
        area = Rect{a.x(), a.y(), a.width(), a.height()};
    }
    // The stored position is read only when the option is unset, so a caller that sets it keeps
    // the settings out of play.
    const auto saved = options_.saved_position ? *options_.saved_position : read_saved_capsule_position();
    // The machine can call back into this host from here on, and layout_controls dereferences the
    // four buttons, so start() must come after they are made.
    machine_.start(area, saved);

    // Start-up prefetch of the capsule actions.
    start_detached(
        "capsule_prefetch", [api = api_, mailbox = mailbox_, stop = stop_workers_, timing = options_.prefetch] {
            // The thread owns shared_ptr copies and no `this`, so it may outlive the window; a
            // late result then lands in a mailbox that nobody empties. The inner lambdas borrow
            // those copies by reference and must not be kept past this call.
            run_action_prefetch(
                [&] { return api->capsule_actions(); },
                [&](std::vector<CapsuleItem> list) {
                    mailbox->post([list = std::move(list)](CapsuleStateMachine& m) { m.deliver_actions(list); });
                },
                [&](std::chrono::milliseconds d) { return !stop->wait_for(d); }, timing);
        });

    poll_timer_.start();
    schedule_timers();
}

// Signals the workers but does not join them, so closing never waits for a request in progress;
// what they use stays alive through their own shared_ptr copies.
CapsuleWindow::~CapsuleWindow() { stop_workers_->set(); }

void CapsuleWindow::debug(const std::string& what, const std::string& detail) const {
    if (!debug_) return;
    std::fprintf(stderr, "[capsule-qt] %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

// ---- input and timers ----

void CapsuleWindow::poll_now() {
    // Worker results go in before the queued messages of the same poll. Each closure has its own
    // try, so one that throws does not hold back the others.
    for (auto& fn : mailbox_->take()) {
        try {
            fn(machine_);
        } catch (const std::exception& e) {
            debug("delivery failed", e.what());
        }
    }
    // The message has already left the queue when apply throws, so the failing one is not tried
    // again.
    while (auto message = queue_.try_pop()) {
        try {
            machine_.apply(*message);
        } catch (const std::exception& e) {
            debug("apply failed", e.what());
            break;  // the rest waits for the next poll
        } catch (...) {
            debug("apply failed");
            break;
        }
    }
    schedule_timers();
}

// Arms the timer for the machine's nearest deadline, or stops it when there is none. Starting a
// running timer replaces its wait, so this can be called after any event without stacking timers.
void CapsuleWindow::schedule_timers() {
    const auto next = machine_.next_deadline_ms();
    if (!next) {
        machine_timer_.stop();
        return;
    }
    // With a deadline at 1500 and the clock at 1200 the wait is 300 ms; an overdue deadline gives
    // 0 and fires on the next pass of the event loop.
    const auto wait = std::max<std::int64_t>(0, *next - clock_.now_ms());
    // The cap keeps the value within int. A deadline 150 s away is reached in steps of 60, 60 and
    // 30 s, since each timeout arms the timer again.
    machine_timer_.start(static_cast<int>(std::min<std::int64_t>(wait, 60'000)));
}

// Because of the cap in schedule_timers this can run before anything is due. The re-arm stands
// outside the try, so an exception in one timer does not leave the later ones without a wake-up.
void CapsuleWindow::on_machine_timer() {
    try {
        machine_.run_due_timers();
    } catch (const std::exception& e) {
        debug("timer failed", e.what());
    }
    schedule_timers();
}

// ---- CapsuleHost ----

void CapsuleWindow::set_geometry(const Rect& r) { setGeometry(r.x, r.y, r.w, r.h); }

// Only asks the event loop to end: the caller runs on to its end, and run_qt_capsule returns once
// control is back in exec().
void CapsuleWindow::quit() {
    quit_requested_ = true;
    stop_workers_->set();
    QCoreApplication::quit();
}

void CapsuleWindow::run_agent(const std::string& agent_id) {
    // The id is copied into the closure, because the caller's reference may be gone by the time
    // the thread reads it.
    start_detached("capsule_run", [api = api_, agent_id] { api->run_agent(agent_id); });
}

void CapsuleWindow::finish_recording() {
    start_detached("capsule_finish", [api = api_] { api->finish_recording(); });
}

void CapsuleWindow::fetch_menu_items() {
    start_detached("capsule_menu", [api = api_, mailbox = mailbox_] {
        MenuLists lists = fetch_menu_lists(*api);
        // An empty action list is not posted, so it cannot replace actions the machine already
        // has. The menu items below are posted even when empty, and after the actions, so the
        // machine sees the two in that order.
        if (!lists.actions.empty()) {
            mailbox->post([actions = lists.actions](CapsuleStateMachine& m) { m.deliver_actions(actions); });
        }
        mailbox->post([items = std::move(lists.items)](CapsuleStateMachine& m) { m.deliver_menu_items(items); });
    });
}

void CapsuleWindow::save_position(int x, int y) {
    // Runs on the GUI thread, unlike the fetches; a failure is only logged and the window stays
    // where it was dropped.
    if (!api_->save_position(x, y)) debug("capsule-position failed");
}

// Uses the caller's renderer if there is one; when it is unset or throws a std::exception, the
// base class renders the text, so the card still gets content.
std::string CapsuleWindow::render_markdown(const std::string& text) {
    if (options_.render_markdown) {
        try {
            return options_.render_markdown(text);
        } catch (const std::exception& e) {
            debug("render_markdown failed", e.what());
        }
    }
    return CapsuleHost::render_markdown(text);
}

// Queues a paint without touching any widget. That is enough for an animation step, since
// paintEvent reads the level and phases from the machine.
void CapsuleWindow::repaint() { update(); }

void CapsuleWindow::rebuild_badges() { rebuild(); }

// Makes the widgets match the current scene. clear_dynamic must come first, because the builders
// only append to the lists and would otherwise stack new widgets on the old ones. They also read
// width() and height(), so the window's geometry has to be set before this.
void CapsuleWindow::rebuild() {
    clear_dynamic();
    layout_controls();
    const auto& s = machine_.scene();
    build_labels();
    if (s.finish_badge) build_finish_badge();
    if (!s.badges.empty()) build_badges();
    if (s.state == CapsuleState::mini) build_mini();
    if (s.state == CapsuleState::expanded) build_card();
    if (s.restart_button) {
        restart_btn_ = new QPushButton(QStringLiteral("↻ Redémarrer"), this);
        restart_btn_->setFocusPolicy(Qt::NoFocus);
        restart_btn_->setFont(capsule_mono_font(11, true));
        restart_btn_->setStyleSheet(control_style());
        // Measured from the bottom edge: with a height of 100 the button spans y 74 to 96, leaving
        // 4 px below it.
        restart_btn_->setGeometry(34, height() - 26, 130, 22);
        connect(restart_btn_, &QPushButton::clicked, this, [this] { on_restart(); });
        restart_btn_->show();
        dynamic_.push_back(restart_btn_);
    }
    // New children are stacked above older ones, so the permanent controls are lifted again or a
    // card or label could cover them.
    for (QPushButton* b : {close_btn_, settings_btn_, chevron_btn_, stop_btn_}) b->raise();
    update();
}

void CapsuleWindow::clear_dynamic() {
    // Deferred: a badge may be removed from inside its own click.
    for (QWidget* w : dynamic_) {
        // deleteLater acts only once control is back in the event loop; until then the old widget
        // would still show among the new ones.
        w->hide();
        w->deleteLater();
    }
    // These lists and pointers own nothing. They are emptied together with the widgets so that
    // none is left pointing at an object about to be deleted; the card's text view and buttons are
    // deleted along with their panel.
    dynamic_.clear();
    labels_.clear();
    badge_btns_.clear();
    finish_btn_ = restart_btn_ = copy_btn_ = card_close_btn_ = nullptr;
    card_text_ = nullptr;
}

void CapsuleWindow::layout_controls() {
    const auto& s = machine_.scene();
    const QPushButton* column[] = {close_btn_, settings_btn_, chevron_btn_};
    for (int i = 0; i < 3; ++i) {
        auto* b = const_cast<QPushButton*>(column[i]);
        // The array index is the button's slot in the column, so the order of the array is the
        // order on screen.
        b->move(2, control_button_y(s.control_band_top, i));
        b->setVisible(s.controls_visible);
    }
    chevron_btn_->setText(s.chevron_up ? QStringLiteral("▴") : QStringLiteral("▾"));
    stop_btn_->move(STOP_X, STOP_Y);
    stop_btn_->setVisible(s.stop_visible);
}

// The label is neither placed nor shown yet; the caller does both. It lets the mouse through, so a
// press on the text reaches the window and can start a drag or count as a click.
QLabel* CapsuleWindow::add_label(const QString& text, const QFont& font, std::uint32_t rgb) {
    auto* l = new QLabel(text, this);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(hex(rgb)));
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setFocusPolicy(Qt::NoFocus);
    dynamic_.push_back(l);
    labels_.push_back(l);
    return l;
}

namespace {

// Room left to Qt's own text layout beside our measure, so a line that fits by our count is
// never wrapped again or cut by the label.
constexpr int WRAP_SLACK_PX = 2;

// The segments as rich text in lines that fit `width` in `font`: each part in its colour,
// HTML-escaped, the lines joined by <br>. Cut by wrap_lines, so no character is lost where a
// long word (a path) meets the edge.
QString wrapped_rich_label(const std::vector<TextSegment>& label, const QFont& font, int width) {
    // Wrapping works on the joined text, because a line may begin in one segment and end in
    // another; the segments are matched to the lines afterwards by byte offset.
    std::string plain;
    for (const auto& seg : label) plain += seg.text;
    const QFontMetricsF fm(font);
    // The lower bound of 1 keeps the width positive when the slack exceeds the room given.
    const auto lines = wrap_lines(plain, std::max(1, width - WRAP_SLACK_PX),
                                  [&fm](std::string_view t) { return fm.horizontalAdvance(qs(t)); });
    QString html;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) html += QStringLiteral("<br>");
        // Take segments "Run " (bytes 0 to 4) and "build now" (4 to 13), cut into "Run build " and
        // "now". If the drawn part of line one is "Run build", it covers 0 to 9 and yields spans 0
        // to 4 and 4 to 9. line_start then moves by the full 10 bytes, so line two covers 10 to
        // 13, inside the second segment.
        const std::size_t line_end = line_start + drawn_line(lines[i]).size();
        std::size_t seg_start = 0;
        for (const auto& seg : label) {
            const std::size_t seg_end = seg_start + seg.text.size();
            const std::size_t from = std::max(seg_start, line_start);
            const std::size_t to = std::min(seg_end, line_end);
            // A segment with no byte on this line gives from >= to and adds no span.
            if (from < to)
                html += QStringLiteral("<span style=\"color:%1\">%2</span>")
                            .arg(hex(tone_colour(seg.tone)),
                                 qs(std::string_view(plain).substr(from, to - from)).toHtmlEscaped());
            seg_start = seg_end;
        }
        line_start += lines[i].size();
    }
    return html;
}

// Sets up a label with the same font, format and line cutting as build_labels, so that its size
// hint stands for the label drawn later. It has no parent, so the caller owns it, and `label` must
// not be empty because of front().
QLabel* wrapped_probe(const std::vector<TextSegment>& label, int width) {
    auto* l = new QLabel();
    l->setTextFormat(Qt::RichText);
    const TextSegment& first = label.front();
    const QFont font = capsule_mono_font(first.size_pt, first.bold);
    l->setFont(font);
    l->setText(wrapped_rich_label(label, font, width));
    return l;
}

}  // namespace

// Height in pixels of the wrapped text, without showing anything. It matches the drawn label only
// if `width` is the text width build_labels uses, centred_label_width of the window's width, and
// not the window's width itself.
int CapsuleWindow::wrapped_label_height(const std::vector<TextSegment>& label, int width) {
    if (label.empty()) return 0;
    std::unique_ptr<QLabel> probe(wrapped_probe(label, width));
    return probe->sizeHint().height();
}

void CapsuleWindow::build_labels() {
    const auto& s = machine_.scene();
    if (s.label_style == LabelStyle::none || s.label.empty()) return;
    const int w = width();
    // One text over as many lines as it needs, each cut to fit (centred: the first segment
    // alone, in its own colour); the machine grew the pill to hold them.
    const std::vector<TextSegment> segments =
        s.label_style == LabelStyle::wrapped ? s.label : std::vector<TextSegment>{s.label.front()};
    // The first segment sets the font for the whole label; later segments contribute only their
    // own colour.
    const TextSegment& first = segments.front();
    const QFont font = capsule_mono_font(first.size_pt, first.bold);
    const int max_w = centred_label_width(w);
    QLabel* l = add_label(QString(), font, tone_colour(first.tone));
    l->setTextFormat(Qt::RichText);
    l->setAlignment(Qt::AlignCenter);
    l->setText(wrapped_rich_label(segments, font, max_w));
    // Two spare pixels against rounding, but never more than the wrap width: a hint of 120 with a
    // limit of 200 gives 122, a hint of 199 gives 200. In a window 300 wide, a label of 122 then
    // starts at 150 - 61 = 89.
    const int lw = std::min(l->sizeHint().width() + 2, max_w);
    const int lh = l->sizeHint().height();
    l->setGeometry(w / 2 - lw / 2, s.label_cy - lh / 2, lw, lh);
    l->show();
}

void CapsuleWindow::build_finish_badge() {
    const auto& s = machine_.scene();
    const QFont font = capsule_mono_font(11, true);
    const QFontMetrics fm(font);
    // The optional is dereferenced unchecked; rebuild calls this only when it is set.
    const QString text = qs(badge_label(*s.finish_badge, FINISH_BADGE_MAX_CHARS));
    const int bw = finish_badge_width(fm.horizontalAdvance(text));
    // The name is limited twice, by characters in badge_label and by pixels here; the 16 px kept
    // back leave 8 on each side of the centred text.
    finish_btn_ = new QPushButton(fm.elidedText(text, Qt::ElideRight, bw - 16), this);
    finish_btn_->setFont(font);
    finish_btn_->setFocusPolicy(Qt::NoFocus);
    finish_btn_->setStyleSheet(badge_style());
    finish_btn_->setToolTip(QStringLiteral("Recliquer pour terminer la dictée"));
    finish_btn_->setGeometry(width() / 2 - bw / 2, FINISH_BADGE_CY - BADGE_H / 2, bw, BADGE_H);
    connect(finish_btn_, &QPushButton::clicked, this, [this] {
        // This call can lead to a rebuild that discards the very button being clicked, which is
        // why clear_dynamic defers the deletion.
        machine_.click_finish_badge();
        schedule_timers();
    });
    finish_btn_->show();
    dynamic_.push_back(finish_btn_);
}

void CapsuleWindow::build_badges() {
    const auto& s = machine_.scene();
    const auto rects = badge_grid(static_cast<int>(s.badges.size()), width(), s.badge_zone_top, s.badge_zone_bottom);
    const std::size_t limit = uses_wide_badges(width()) ? WIDE_BADGE_MAX_CHARS : BADGE_MAX_CHARS;
    // The grid may return fewer rectangles than there are badges; those without one get no button.
    for (std::size_t i = 0; i < rects.size() && i < s.badges.size(); ++i) {
        const CapsuleItem& item = s.badges[i];
        const BadgeFont look = badge_font(item);
        QFont font = capsule_mono_font(10, look == BadgeFont::bold);
        font.setItalic(look == BadgeFont::italic);
        const QFontMetrics fm(font);
        // Elided to the badge's own width less 16 px, so a rectangle 120 wide leaves 104 for the
        // text.
        const QString text = fm.elidedText(qs(badge_label(item.name, limit)), Qt::ElideRight, rects[i].w - 16);
        auto* b = new QPushButton(text, this);
        b->setFont(font);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(badge_style());
        b->setCursor(Qt::PointingHandCursor);
        b->setToolTip(qs(badge_tooltip(item)));
        b->setGeometry(rects[i].x, rects[i].y, rects[i].w, rects[i].h);
        // Captures the index, not the item, so the click refers to the machine's badge list at
        // that moment. Buttons and list must stay in step: a change to the list needs a rebuild.
        connect(b, &QPushButton::clicked, this, [this, i] {
            machine_.click_badge(i);
            schedule_timers();
        });
        b->show();
        dynamic_.push_back(b);
        badge_btns_.push_back(b);
    }
}

void CapsuleWindow::build_mini() {
    const QFont font = capsule_mono_font(9);
    const QFontMetrics fm(font);
    QLabel* dot = add_label(QStringLiteral("●"), font, GREEN);
    QLabel* name = add_label(QStringLiteral("Orbelo"), font, FG);
    const int dw = fm.horizontalAdvance(dot->text()) + 1;
    const int nw = fm.horizontalAdvance(name->text()) + 1;
    const int h = fm.height();
    // Centres dot, 4 px gap and name as one group. With a width of 100, dw 9 and nw 45 the group
    // is 58 wide: the dot starts at 50 - 29 = 21, the name at 34, and 21 px remain on the right.
    const int x = width() / 2 - (dw + 4 + nw) / 2;
    const int cy = H_MINI / 2;
    dot->setGeometry(x, cy - h / 2, dw, h);
    name->setGeometry(x + dw + 4, cy - h / 2, nw, h);
    dot->show();
    name->show();
}

void CapsuleWindow::build_card() {
    const auto& s = machine_.scene();
    auto* panel = new QFrame(this);
    // The style rule selects by this name, so the background and rounded corners apply to the
    // panel and not to the frames inside it.
    panel->setObjectName(QStringLiteral("card"));
    panel->setStyleSheet(QStringLiteral("QFrame#card{background:%1;border:none;"
                                        "border-top-left-radius:%2px;border-top-right-radius:%2px;}")
                             .arg(hex(EXP_BG))
                             .arg(R_PILL));
    panel->setGeometry(0, 0, W_EXPANDED, H_PANEL_DEFAULT);
    auto* layout = new QVBoxLayout(panel);
    // No bottom margin, so the button bar reaches the panel's lower edge.
    layout->setContentsMargins(EXP_PAD, EXP_PAD, EXP_PAD, 0);
    layout->setSpacing(8);

    auto* title = new QLabel(qs(s.card_title), panel);
    title->setFont(capsule_mono_font(12, true));
    title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(hex(EXP_FG)));
    // A press on the title falls through to the panel and on to the window, so the card can be
    // dragged by it.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(title);

    card_text_ = new CardTextView(panel);
    card_text_->setFocusPolicy(Qt::NoFocus);
    card_text_->setReadOnly(true);
    // With this off the view does not navigate, but anchorClicked is still emitted, and the
    // handler below decides what happens to the link.
    card_text_->setOpenLinks(false);
    card_text_->setOpenExternalLinks(false);
    card_text_->setSearchPaths({});
    // Comes after setReadOnly, which picks a set of flags of its own; this one leaves out keyboard
    // access to links, as the view never takes focus.
    card_text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    card_text_->setFrameShape(QFrame::NoFrame);
    QFont text_font;
    text_font.setFamilies(
        {"-apple-system", "Segoe UI", QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), "DejaVu Sans"});
    text_font.setPixelSize(13);
    card_text_->setFont(text_font);
    card_text_->document()->setDefaultFont(text_font);
    card_text_->setStyleSheet(
        QStringLiteral("QTextBrowser{background:%1;color:%2;border:none;}"
                       "QScrollBar:vertical{width:8px;background:%1;margin:0px;}"
                       "QScrollBar::handle:vertical{background:%3;border-radius:4px;min-height:20px;}"
                       "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px;}"
                       "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:none;}")
            .arg(hex(EXP_BG), hex(EXP_FG), hex(CARD_SCROLL_HANDLE)));
    card_text_->setHtml(qs(s.card_html));
    // The address comes from the answer's text, so it must pass is_openable_link before any
    // handler sees it; a refused link is only logged.
    connect(card_text_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        const std::string address = url.toString().toStdString();
        if (!is_openable_link(address)) {
            debug("link refused", address);
            return;
        }
        try {
            if (options_.open_url) {
                options_.open_url(address);
            } else {
                QDesktopServices::openUrl(url);
            }
        } catch (const std::exception& e) {
            debug("open link failed", e.what());
        }
    });
    // The stretch factor gives the text all the height that the title and the fixed-height bar
    // leave over.
    layout->addWidget(card_text_, 1);

    auto* bar = new QWidget(panel);
    bar->setFixedHeight(EXP_BTN_BAR_H);
    bar->setAttribute(Qt::WA_TransparentForMouseEvents, false);
    bar->setStyleSheet(QStringLiteral("background:%1;").arg(hex(EXP_BG)));
    auto card_button = [&](const QString& text, const QFont& font, int x, int w, const QString& pad,
                           std::uint32_t hover) {
        auto* b = new QPushButton(text, bar);
        b->setFont(font);
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;"
                                        "border-radius:4px;padding:%3;}"
                                        "QPushButton:hover{background:%4;color:#FFFFFF;}")
                             .arg(hex(CARD_BUTTON_BG), hex(EXP_FG), pad, hex(hover)));
        // The bar has no layout, so x counts from the bar's left edge, which lies EXP_PAD inside
        // the panel. Copy spans 404 to 484 and close 524 to 564, 40 px apart; a change to the
        // card's width means moving both by hand.
        b->setGeometry(x, 4, w, 30);
        return b;
    };
    copy_btn_ =
        card_button(QStringLiteral("Copier"), capsule_mono_font_px(11), 404, 80, QStringLiteral("6px 16px"), ACCENT);
    card_close_btn_ =
        card_button(QStringLiteral("✕"), capsule_mono_font_px(12, true), 524, 40, QStringLiteral("6px 12px"), RED);
    connect(copy_btn_, &QPushButton::clicked, this, [this] {
        try {
            // Copies the raw answer, not the HTML on display, and reads it from the scene at the
            // time of the click.
            if (QClipboard* cb = QGuiApplication::clipboard()) cb->setText(qs(machine_.scene().card_raw));
        } catch (...) {
            debug("clipboard failed");
        }
    });
    connect(card_close_btn_, &QPushButton::clicked, this, [this] {
        machine_.click_card_close();
        schedule_timers();
    });
    layout->addWidget(bar);

    // A child of the window, not of the panel, because it lies just below the panel's bottom edge.
    auto* sep = new QFrame(this);
    sep->setStyleSheet(QStringLiteral("background:%1;border:none;").arg(hex(EXP_SEP)));
    sep->setGeometry(0, H_PANEL_DEFAULT, W_EXPANDED, EXP_SEP_H);
    sep->setAttribute(Qt::WA_TransparentForMouseEvents);

    panel->show();
    sep->show();
    // Only the two top-level pieces are listed; title, text view, bar and buttons are deleted with
    // the panel as its children.
    dynamic_.push_back(panel);
    dynamic_.push_back(sep);
}

// ---- painting ----

void CapsuleWindow::paintEvent(QPaintEvent*) {
    const auto& s = machine_.scene();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal radius = s.state == CapsuleState::mini ? R_MINI : R_PILL;
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(colour(BG));
    p.drawRoundedRect(r, radius, radius);
    if (s.error_outline) {
        // A 2 px pen is centred on its path, so the path is moved in by 1 px; otherwise half the
        // stroke would fall outside the window and be cut off.
        p.setPen(QPen(colour(RED), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
    }
    if (s.bars) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour(ORANGE));
        const int left = bars_left(width());
        for (int i = 0; i < N_BARS; ++i) {
            const int h = bar_height(i, machine_.level(), machine_.bar_phase());
            // Each bar grows both ways from anim_cy: with h 20 and anim_cy 30 it spans 20 to 40.
            p.drawRoundedRect(QRectF(left + i * (BAR_W + BAR_GAP), s.anim_cy - h / 2, BAR_W, h), 3.5, 3.5);
        }
    }
    if (s.dots) {
        p.setPen(Qt::NoPen);
        for (int i = 0; i < N_DOTS; ++i) {
            const DotLook d = dot_look(i, machine_.dot_phase());
            p.setBrush(QColor(d.grey, d.grey, d.grey));
            // Dot 1 sits in the middle of the window, dots 0 and 2 lie DOT_SP to its left and
            // right.
            p.drawEllipse(QPointF(width() / 2.0 + (i - 1) * DOT_SP, s.anim_cy), d.radius, d.radius);
        }
    }
    // The painter is closed before the callback below, so that code does not run while painting on
    // this window is still active.
    p.end();
    if (!first_paint_done_) {
        // Set before the call, so a paint triggered from inside the callback does not report a
        // first paint again.
        first_paint_done_ = true;
        if (options_.on_first_paint) options_.on_first_paint();
    }
}

// ---- drag and click ----

void CapsuleWindow::mousePressEvent(QMouseEvent* event) {
    // Presses on the buttons are taken by the buttons and do not arrive here; what does is the
    // bare surface and the widgets that let the mouse through.
    if (event->button() != Qt::LeftButton) return;
    pressing_ = true;
    moved_ = false;
    // Where inside the window the cursor took hold. With the cursor at (510, 320) and the window
    // at (500, 300) it is (10, 20); a later cursor at (540, 330) puts the window at (530, 310).
    press_offset_ = event->globalPosition().toPoint() - pos();
}

void CapsuleWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!pressing_ || !(event->buttons() & Qt::LeftButton)) return;
    const QPoint top_left = event->globalPosition().toPoint() - press_offset_;
    // Until the threshold is passed the window has not moved, so this difference is the full
    // distance since the press. Once set, the flag stays until release: dragging back to the start
    // is still a drag, not a click.
    if (!moved_ && exceeds_click_threshold(top_left.x() - x(), top_left.y() - y())) moved_ = true;
    if (moved_) move(top_left);
}

void CapsuleWindow::mouseReleaseEvent(QMouseEvent* event) {
    // A release without a recorded left press on this window is ignored.
    if (event->button() != Qt::LeftButton || !pressing_) return;
    pressing_ = false;
    if (moved_) {
        // Hands over the window's actual position, which the window system may have adjusted
        // during the move.
        machine_.drop_at(x(), y());
    } else {
        machine_.click_surface();
    }
    moved_ = false;
    schedule_timers();
}

// ---- control buttons ----

void CapsuleWindow::on_stop() {
    if (!api_->stop()) debug("stop failed");
}

void CapsuleWindow::on_settings() {
    // The browser is only the fallback for when the running interface cannot be brought forward.
    // Finding the address is inside the try too, so a failure there is logged and does not escape
    // into Qt's event loop.
    if (api_->raise()) return;
    try {
        const std::string url = api_->browser_fallback_url();
        if (options_.open_url) {
            options_.open_url(url);
        } else {
            QDesktopServices::openUrl(QUrl(qs(url)));
        }
    } catch (const std::exception& e) {
        debug("browser fallback failed", e.what());
    }
}

namespace {

// A confirm callback replaces the message box entirely. Otherwise only Yes counts as agreement;
// Cancel is the default button, so Enter alone does not confirm, and closing the box also means
// no.
bool ask(const QtCapsuleOptions& options, QWidget* parent, const QString& title, const QString& info) {
    if (options.confirm) return options.confirm(title.toStdString(), info.toStdString());
    QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::Yes | QMessageBox::Cancel, parent);
    box.setInformativeText(info);
    box.setDefaultButton(QMessageBox::Cancel);
    // exec() runs its own event loop, so the poll and machine timers keep firing and the scene may
    // change while the question is open.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

void CapsuleWindow::on_quit() {
    if (!ask(options_, this, QStringLiteral("Quitter Orbelo ?"),
             QStringLiteral("La capsule, les raccourcis clavier et les serveurs MCP seront arrêtés.")))
        return;
    if (api_->quit()) return;  // the application's quit path closes the capsule
    // If the parent has died, this process has a new parent and the old number may belong to an
    // unrelated program, so it is compared with the current parent before any signal.
    if (should_signal_parent(parent_pid_, static_cast<long>(getppid()))) {
        if (options_.signal_parent) {
            options_.signal_parent(parent_pid_);
        } else {
            ::kill(static_cast<pid_t>(parent_pid_), SIGTERM);
        }
    } else {
        debug("quit failed; the parent is no longer the process that started the capsule");
    }
    // Reached whether or not a signal was sent, so the capsule closes even when it could not pass
    // the quit on.
    quit();
}

void CapsuleWindow::on_restart() {
    if (!ask(options_, this, QStringLiteral("Relancer Orbelo ?"),
             QStringLiteral("L'app se ferme puis redémarre. Les raccourcis sont brièvement "
                            "indisponibles.")))
        return;
    // The window does not close itself here; on failure the capsule simply carries on.
    if (!api_->restart()) debug("restart failed");
}

// ---- entry ----

int run_qt_capsule(CapsuleMessageQueue& queue, QtCapsuleOptions options) {
    // Filled only when the process has no application object yet; an existing one is used as it is
    // and not destroyed here.
    std::unique_ptr<QApplication> owned;
    if (!QCoreApplication::instance()) {
        // QApplication keeps references to argc and argv for its whole life, so they are static
        // and not locals of this block.
        static int argc = 1;
        static char arg0[] = "orbelo";
        static char* argv[] = {arg0, nullptr};
        // Installed before the application object exists, so messages printed while it is being
        // built are routed as well.
        route_qt_messages();
        owned = std::make_unique<QApplication>(argc, argv);
        use_french_ui(*owned);
    }
    // Without this, closing a message box while the capsule is hidden could count as closing the
    // last window and end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    int code = 0;
    {
        // The inner scope destroys the window before `owned`: widgets must be gone before their
        // QApplication.
        CapsuleWindow window(queue, std::move(options));
        window.show();
        code = QApplication::exec();
    }
    return code;
}

}  // namespace orbelo
