// The settings window on Qt: the application is made only once a display answers, the browser
// view comes from its own module, the window thread is the main thread.
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QString>
#include <QWidget>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/threads.hpp"
#include "core/session/shell.hpp"
#include "platform/x11_display.hpp"
#include "ui/gui_thread.hpp"
#include "ui/qt_language.hpp"
#include "ui/qt_messages.hpp"
#include "ui/settings_window.hpp"
#include "ui/settings_window_loop.hpp"
#include "ui/webview_module.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("webview"); }

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

bool display_answers() { return platform::X11Display::open().has_value(); }

// The module beside the executable. Never closed: Qt keeps pointers into it.
Result<WebViewCreate> load_webview_module() {
    const std::filesystem::path path = executable_dir() / WEBVIEW_MODULE_FILE;
    // RTLD_NOW resolves the module's undefined functions here, so a missing one comes back as an
    // error instead of ending the process at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        return fail(ErrorKind::unavailable, "navigateur intégré indisponible", e ? e : path.string());
    }
    if (void* symbol = dlsym(handle, WEBVIEW_CREATE_SYMBOL)) return reinterpret_cast<WebViewCreate>(symbol);
    return fail(ErrorKind::unavailable, "navigateur intégré indisponible", path.string() + ": symbole absent");
}

// A close question is open: further closes of the window are refused without a second one.
std::atomic<bool> g_question_open{false};

// Plays two parts: an event filter that runs on the window thread, and the host that other threads
// call. The host methods touch the widget and the view only inside closures given to gui_post. It
// owns neither the view nor the window, so both must outlive it.
class QtSettingsWindow final : public QObject, public SettingsWindowHost {
public:
    QtSettingsWindow(WebView& view, std::function<void()> on_ready)
        : view_(view), window_(view.widget()), on_ready_(std::move(on_ready)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return false;
        // A hidden window gets a Show event each time it returns, so the flag limits the ready
        // callback to the first one.
        if (event->type() == QEvent::Show && !shown_once_) {
            shown_once_ = true;
            if (on_ready_) start_detached("tray", on_ready_);
        }
        if (event->type() != QEvent::Close) return false;
        // Once request_close has cleared the flag, the close goes through. The quit is queued so
        // that this event finishes before the loop ends; it is explicit because closing the last
        // window does not end the application.
        if (!close_interception()) {
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
            return false;
        }
        event->ignore();
        // The question blocks until it is answered, so it gets its own thread and the window keeps
        // handling events. exchange returns the previous value: of two quick closes, the first
        // reads false and starts the thread, the second reads true and is just refused.
        if (!g_question_open.exchange(true)) start_detached("close-choice", [] { prompt_close_choice(); });
        return true;
    }

    void show(const std::optional<std::string>& url, std::chrono::milliseconds wait) override {
        // Shared with the closures, since the script may finish after the wait has timed out and
        // this call has returned.
        auto done = std::make_shared<Event>();
        const bool posted = gui_post([this, url, done] {
            if (url) view_.load(QString::fromStdString(*url));
            if (window_->isMinimized()) window_->showNormal();
            window_->show();
            window_->raise();
            window_->activateWindow();
            view_.run_script(QString::fromUtf8(RESUME_POLLING_JS), [done] { done->set(); });
        });
        // On the window thread a wait would hold up the very loop that has to run the script's
        // callback, so only other threads wait.
        if (posted && !on_gui_thread()) done->wait_for(wait);
    }

    void close() override {
        // This raises an ordinary Close event that passes through eventFilter; it ends the loop
        // only when interception is already off, which request_close sees to first.
        gui_post([this] { window_->close(); });
    }

    void load(const std::string& url) override {
        gui_post([this, url] { view_.load(QString::fromStdString(url)); });
    }

    void hide_window() {
        window_->hide();
        if (window_->isVisible()) logger()->warn("[webview] hide() failed");
        // The page stops polling the local API while hidden; nothing waits for it.
        view_.run_script(QString::fromUtf8(PAUSE_POLLING_JS), {});
    }

private:
    // Runs on the close-choice thread. A question that throws counts as "background", so a failed
    // dialog never quits the program.
    static void prompt_close_choice() {
        std::string answer;
        try {
            answer = shell().show_choice_popup(CLOSE_QUESTION, close_question_options(), false);
        } catch (...) {
            print("[webview] dialogue de fermeture indisponible — arrière-plan par défaut");
            answer = "background";
        }
        // Reset before either answer is acted on, so a close after the window has been hidden and
        // shown again can ask anew.
        g_question_open = false;
        if (close_choice_for(answer) == CloseChoice::quit) {
            request_close();
            return;
        }
        // The host is looked up inside the closure, on the window thread: it may have gone while
        // the question was open, and then current() is null and nothing is hidden.
        gui_post([] {
            if (auto* self = current()) self->hide_window();
        });
    }

    static QtSettingsWindow*& current_slot() {
        static QtSettingsWindow* slot = nullptr;
        return slot;
    }

public:
    // Read and written on the window thread only.
    static QtSettingsWindow* current() { return current_slot(); }
    static void set_current(QtSettingsWindow* w) { current_slot() = w; }

private:
    WebView& view_;
    QWidget* window_;
    std::function<void()> on_ready_;
    bool shown_once_ = false;
};

}  // namespace

// Runs on the window thread and blocks in exec until the quit queued by an accepted close. The
// host is a local object, so each place that points to it is set before the loop and cleared
// before returning.
void run_settings_window_loop(WebView& view, const std::string& url, std::function<void()> on_ready) {
    const auto started = std::chrono::steady_clock::now();
    QWidget* window = view.widget();
    window->setWindowTitle(QString::fromUtf8(SETTINGS_WINDOW_TITLE));
    window->resize(SETTINGS_WINDOW_WIDTH, SETTINGS_WINDOW_HEIGHT);
    window->setMinimumSize(SETTINGS_WINDOW_MIN_WIDTH, SETTINGS_WINDOW_MIN_HEIGHT);

    // Held by pointer because the callback cannot change its own captures, and because the view,
    // owned by the caller, outlives this function. A failed load leaves it true, so the time
    // logged is that of the first page that succeeds.
    auto first_load = std::make_shared<bool>(true);
    view.on_load_finished([started, first_load](bool ok) {
        if (!ok) {
            logger()->warn("[webview] la page ne s'est pas chargée");
            return;
        }
        if (!*first_load) return;
        *first_load = false;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        logger()->info("[webview] première page chargée en {} ms", ms);
    });

    QtSettingsWindow host(view, std::move(on_ready));
    // Must come before show(), or the first Show event would be missed and on_ready would not
    // start then.
    window->installEventFilter(&host);
    QtSettingsWindow::set_current(&host);
    set_gui_context(&host);
    install_settings_window(&host);

    view.load(QString::fromStdString(url));
    window->show();
    QApplication::exec();

    // Removed first: it takes the mutex the forwarding functions hold, so a call in progress
    // finishes before the host goes away, and later ones find none.
    install_settings_window(nullptr);
    set_gui_context(nullptr);
    QtSettingsWindow::set_current(nullptr);
    shutdown_tray();
    window->removeEventFilter(&host);
    window->hide();
}

Status run_webview_window(const std::string& url, std::function<void()> on_ready) {
    // Tested before QApplication is made, because Qt aborts the process when it cannot connect to
    // a display.
    if (!display_answers()) return fail(ErrorKind::unavailable, "aucun écran disponible (DISPLAY)");
    // Chromium would end the process instead of failing: the browser takes the window's place.
    if (auto refusal = webview_sandbox_refusal(geteuid(), [](const char* n) { return std::getenv(n); });
        !refusal.empty())
        return fail(ErrorKind::unavailable, refusal);
    auto create = load_webview_module();
    if (!create) return tl::unexpected(create.error());

    // QApplication keeps references to argc and argv for its whole life, hence static storage.
    static int argc = 1;
    static char name[] = "orbelo";
    static char* argv[] = {name, nullptr};
    // This attribute, the message handler and the Chromium flags have to be in place before the
    // application and the first view exist.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    route_qt_messages();
    quiet_chromium_log();
    auto app = std::make_unique<QApplication>(argc, argv);
    // Qt's dialogs and the browser view's own controls in French.
    use_french_ui(*app);
    // Hiding the window keeps the program running; only request_close ends the loop.
    app->setQuitOnLastWindowClosed(false);

    std::unique_ptr<WebView> view((*create)());
    if (!view) return fail(ErrorKind::unavailable, "navigateur intégré indisponible");
    run_settings_window_loop(*view, url, std::move(on_ready));
    // The view goes before the application, since a widget must not outlive QApplication.
    view.reset();
    app.reset();
    return {};
}

}  // namespace orbelo
