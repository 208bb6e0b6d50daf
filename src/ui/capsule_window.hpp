/*
 * Declares the window that is both the Qt widget and the host its own state machine calls back
 * into. Timers, mouse events and button handlers enter on the widget side, while the CapsuleHost
 * overrides carry the machine's requests out again as rebuilds, repaints, moves or new work.
 * Functions posted to the mailbox by other threads wait there until the window's thread takes
 * them. The window keeps only a reference to the message queue but owns the machine, the clock and
 * both timers, so the order in which its members are declared matters.
 */
#pragma once
// The Qt capsule window: draws the state machine's scene and feeds it messages, timers and
// clicks. Frameless, always on top, a tool window, never focused, translucent.
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

#include "base/threads.hpp"
#include "ui/capsule_qt.hpp"

class QLabel;
class QPushButton;
class QTextBrowser;

namespace orbelo {

// Results of worker threads waiting for the window's thread (drained by the input poll).
class CapsuleMailbox {
public:
    void post(std::function<void(CapsuleStateMachine&)> fn);
    // Hands the batch over by value, so the caller can run the functions without holding mutex_.
    std::vector<std::function<void(CapsuleStateMachine&)>> take();

private:
    std::mutex mutex_;
    std::vector<std::function<void(CapsuleStateMachine&)>> items_;
};

class CapsuleWindow final : public QWidget, public CapsuleHost {
public:
    // The queue is stored as a reference and must outlive the window; the options are taken by
    // value.
    CapsuleWindow(CapsuleMessageQueue& queue, QtCapsuleOptions options);
    ~CapsuleWindow() override;

    CapsuleStateMachine& machine() { return machine_; }
    // One input poll now (tests call it instead of waiting for the poll timer).
    void poll_now();
    bool quit_requested() const { return quit_requested_; }

    // Widgets, for tests.
    QPushButton* close_button() const { return close_btn_; }
    QPushButton* settings_button() const { return settings_btn_; }
    QPushButton* chevron_button() const { return chevron_btn_; }
    QPushButton* stop_button() const { return stop_btn_; }
    QPushButton* finish_badge() const { return finish_btn_; }
    QPushButton* restart_button() const { return restart_btn_; }
    QPushButton* copy_button() const { return copy_btn_; }
    QPushButton* card_close_button() const { return card_close_btn_; }
    QTextBrowser* card_text() const { return card_text_; }
    // Refers to the live member, so a held reference sees later changes to the list; copy it if a
    // snapshot is needed.
    const std::vector<QPushButton*>& badge_buttons() const { return badge_btns_; }
    const std::vector<QLabel*>& labels() const { return labels_; }

    // CapsuleHost
    void rebuild() override;
    void rebuild_badges() override;
    void repaint() override;
    void set_geometry(const capsule::Rect& r) override;
    void quit() override;
    void run_agent(const std::string& agent_id) override;
    void finish_recording() override;
    void fetch_menu_items() override;
    void save_position(int x, int y) override;
    std::string render_markdown(const std::string& text) override;
    int wrapped_label_height(const std::vector<TextSegment>& label, int width) override;

    // Control buttons.
    void on_stop();
    void on_settings();
    void on_quit();
    void on_restart();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void schedule_timers();
    void on_machine_timer();
    void clear_dynamic();
    void layout_controls();
    void build_labels();
    void build_finish_badge();
    void build_badges();
    void build_mini();
    void build_card();
    QLabel* add_label(const QString& text, const QFont& font, std::uint32_t colour);
    void debug(const std::string& what, const std::string& detail = {}) const;

    CapsuleMessageQueue& queue_;
    QtCapsuleOptions options_;
    std::shared_ptr<CapsuleApi> api_;
    // Ownership is shared so that a thread keeping its own copy of the pointer can still post
    // after the window is destroyed.
    std::shared_ptr<CapsuleMailbox> mailbox_;
    // Members are built in declaration order and destroyed in reverse, so the clock exists before
    // machine_ and outlives it. Keep it above the machine.
    SteadyCapsuleClock clock_;
    CapsuleStateMachine machine_;
    QTimer poll_timer_;
    QTimer machine_timer_;
    long parent_pid_ = 0;
    bool first_paint_done_ = false;
    bool debug_ = false;
    bool quit_requested_ = false;
    std::shared_ptr<Event> stop_workers_;

    QPushButton* close_btn_ = nullptr;
    QPushButton* settings_btn_ = nullptr;
    QPushButton* chevron_btn_ = nullptr;
    QPushButton* stop_btn_ = nullptr;

    std::vector<QWidget*> dynamic_;
    std::vector<QLabel*> labels_;
    std::vector<QPushButton*> badge_btns_;
    // Null until a widget is built, so the accessors above can return null.
    QPushButton* finish_btn_ = nullptr;
    QPushButton* restart_btn_ = nullptr;
    QPushButton* copy_btn_ = nullptr;
    QPushButton* card_close_btn_ = nullptr;
    QTextBrowser* card_text_ = nullptr;

    // Kept as members because a press, its moves and its release arrive in separate event calls.
    bool pressing_ = false;
    bool moved_ = false;
    QPoint press_offset_;
};

// Fonts of the capsule: the monospace family with symbol fallbacks.
QFont capsule_mono_font(double point_size, bool bold = false);
// Takes the size in pixels, which stays fixed, whereas a point size follows the screen's DPI.
QFont capsule_mono_font_px(int pixel_size, bool bold = false);

}  // namespace orbelo
