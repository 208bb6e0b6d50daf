// The tray on Qt's system tray icon, on the settings window's thread. The poller reads the
// status route and posts what changed; labels and the icon are updated in place, so a menu
// left open stays open.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/browser.hpp"
#include "ui/gui_thread.hpp"
#include "ui/tray.hpp"

namespace orbelo {

namespace {

// Flushes each line, because stdout is fully buffered when it goes to a file or a pipe.
void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Draws a 56-pixel disc with a 4-pixel margin on a transparent 64 by 64 image. QPixmap belongs to
// the GUI thread, so call this only there.
QIcon circle_icon(TrayColour colour) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const Rgb rgb = tray_rgb(colour);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(rgb.r, rgb.g, rgb.b));
    painter.drawEllipse(QRectF(4, 4, 56, 56));
    // Painting must end before the image is converted.
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

// The one timeout is set for connecting, reading and the whole call, so the total bounds how long
// the calling thread blocks. An HTTP error status is still an answer here; callers test ok()
// themselves.
Result<HttpResponse> local_call(const TrayOptions& o, const std::string& method, const std::string& path,
                                std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(o.port ? o.port() : 5123) + path;
    if (o.token) r.headers.emplace_back("X-Orbelo-Token", o.token());
    if (method == "POST") r.headers.emplace_back("Content-Type", "application/json");
    r.connect_timeout = timeout;
    r.read_timeout = timeout;
    r.total_timeout = timeout;
    return http_request(r);
}

// Lives on the window thread; the poller and the action threads reach it through gui_post.
class Tray : public std::enable_shared_from_this<Tray> {
public:
    explicit Tray(TrayOptions options) : options_(std::move(options)) {}

    // Runs on the window thread. The poller starts last, once the menu and the icon that its
    // posted states update exist.
    void build() {
        menu_ = std::make_unique<QMenu>();
        open_ = menu_->addAction(QString::fromUtf8(TRAY_OPEN_LABEL));
        pause_ = menu_->addAction(QString::fromUtf8(tray_pause_label(false)));
        menu_->addSeparator();
        QAction* last = menu_->addAction(QString::fromUtf8(TRAY_LAST_ACTION_LABEL));
        last->setEnabled(false);
        menu_->addSeparator();
        quit_ = menu_->addAction(QString::fromUtf8(TRAY_QUIT_LABEL));
        QObject::connect(open_, &QAction::triggered, [this] { open_dashboard(); });
        QObject::connect(pause_, &QAction::triggered, [this] { toggle_pause(); });
        QObject::connect(quit_, &QAction::triggered, [this] { quit(); });

        icon_ = std::make_unique<QSystemTrayIcon>();
        icon_->setIcon(circle_icon(TrayColour::blue));
        icon_->setToolTip("Orbelo");
        icon_->setContextMenu(menu_.get());
        icon_->show();
        poller_ = start_thread("tray-poller", [this] { poll_loop(); });
    }

    // Window thread. Joins the poller (bounded by one status call: the local server's answer,
    // at most TRAY_STATUS_TIMEOUT).
    void stop() {
        // The flag and the event come before the join: without the event, the join would also wait
        // out the rest of a poll period. stopped_ is set last, so run_tray returns only after the
        // icon is gone.
        running_ = false;
        wake_.set();
        if (poller_.joinable()) poller_.join();
        if (icon_) icon_->hide();
        // The icon goes before the menu, since setContextMenu does not take ownership and the icon
        // still points at it.
        icon_.reset();
        menu_.reset();
        stopped_.set();
    }

    void wait_stopped() { stopped_.wait(); }

private:
    void poll_loop() {
        while (running_) {
            // A failed poll posts nothing, so the icon keeps its last colour.
            if (auto state = tray_poll_status(options_)) gui_post([this, s = *state] { apply(s); });
            // Serves as both the pause between polls and the stop signal. The period is counted
            // from the end of a poll: a 20 ms answer with a 500 ms period gives a round of about
            // 520 ms.
            if (wake_.wait_for(options_.poll_period)) break;
        }
    }

    void apply(const TrayState& state) {
        // A state posted just before stop() may arrive once the menu is gone, when pause_ no
        // longer points at a live action.
        if (!icon_) return;
        if (state.colour != colour_) {
            colour_ = state.colour;
            icon_->setIcon(circle_icon(colour_));
        }
        paused_ = state.paused;
        const QString label = QString::fromUtf8(tray_pause_label(state.paused));
        if (pause_->text() != label) pause_->setText(label);
    }

    void open_dashboard() {
        // The action runs on its own thread to keep the window responsive, and works on a copy of
        // the options so that it needs nothing from the Tray.
        start_detached("tray-open", [o = options_] {
            if (o.on_open_dashboard)
                o.on_open_dashboard();
            else
                open_in_system_browser(o.bootstrap_url);
        });
    }

    // The label is not changed here; it follows when a later poll reports the new state.
    void toggle_pause() {
        start_detached("tray-pause", [o = options_] {
            auto answer = local_call(o, "POST", "/api/pause", TRAY_PAUSE_TIMEOUT);
            if (!answer)
                print("[tray] Erreur toggle pause: " + answer.error().message);
            else if (!answer->ok())
                print("[tray] Erreur toggle pause: HTTP " + std::to_string(answer->status));
        });
    }

    void quit() {
        running_ = false;
        wake_.set();
        // The shared pointer keeps the Tray alive until the posted stop() has run. The result of
        // the quit call is ignored, so the tray stops even when the server does not answer. stop()
        // is posted because it destroys widgets, which only the window thread may do.
        start_detached("tray-quit", [self = shared_from_this()] {
            if (self->options_.on_quit)
                self->options_.on_quit();
            else
                (void)local_call(self->options_, "POST", "/api/quit", TRAY_QUIT_TIMEOUT);
            gui_post([self] { self->stop(); });
        });
    }

    TrayOptions options_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    // The actions belong to menu_; these pointers are valid only until it is reset.
    QAction* open_ = nullptr;
    QAction* pause_ = nullptr;
    QAction* quit_ = nullptr;
    TrayColour colour_ = TrayColour::blue;
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{true};
    Event wake_;
    Event stopped_;
    std::thread poller_;
};

std::mutex& tray_mutex() {
    // Never deleted, so the mutex stays usable while static objects are being destroyed at exit.
    static std::mutex* m = new std::mutex();
    return *m;
}
// Owned by the window thread once built; shared so that run_tray can wait on it.
std::shared_ptr<Tray> g_tray;

}  // namespace

Status run_tray(TrayOptions options) {
    // Shared with the posted lambda, which may still run after this function has given up waiting.
    auto built = std::make_shared<std::promise<Status>>();
    auto result = built->get_future();
    auto tray = std::make_shared<Tray>(std::move(options));
    const bool posted = gui_post([built, tray] {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            built->set_value(fail(ErrorKind::unavailable, "aucune zone de notification"));
            return;
        }
        {
            std::lock_guard lock(tray_mutex());
            // Only one tray is held at a time; a second request gets a conflict error until
            // shutdown_tray clears the pointer.
            if (g_tray) {
                built->set_value(fail(ErrorKind::conflict, "icône déjà affichée"));
                return;
            }
            g_tray = tray;
        }
        tray->build();
        built->set_value(Status{});
    });
    if (!posted) return fail(ErrorKind::unavailable, "aucune fenêtre Qt");
    if (result.wait_for(TRAY_START_WAIT) != std::future_status::ready)
        return fail(ErrorKind::timeout, "la fenêtre ne répond pas");
    Status status = result.get();
    if (!status) return status;
    tray->wait_stopped();
    return {};
}

void shutdown_tray() {
    std::shared_ptr<Tray> tray;
    {
        std::lock_guard lock(tray_mutex());
        // Moving leaves g_tray null, so a second call does nothing. stop() then runs outside the
        // lock, which is therefore not held while the poller is joined. Call this on the window
        // thread, as stop() requires.
        tray = std::move(g_tray);
    }
    if (tray) tray->stop();
}

}  // namespace orbelo
