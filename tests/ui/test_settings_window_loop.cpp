// The settings window's loop on a stand-in browser view (Qt offscreen platform): show_window
// never waits on a busy window thread past its bound, a close is turned into the question and
// its "cancel" hides the window and pauses the page, request_close ends the loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/threads.hpp"
#include "core/voice/fake_desktop.hpp"
#include "ui/gui_thread.hpp"
#include "ui/settings_window.hpp"
#include "ui/settings_window_loop.hpp"
#include "ui/webview_module.hpp"
#include "support/wait.hpp"

using namespace orbelo;

namespace {

constexpr std::chrono::seconds BOUND{20};

class StandInView final : public WebView {
public:
    QWidget* widget() override { return &widget_; }
    void load(const QString& url) override {
        std::lock_guard lock(mutex_);
        loads_.push_back(url.toStdString());
    }
    void run_script(const QString& script, std::function<void()> done) override {
        {
            std::lock_guard lock(mutex_);
            scripts_.push_back(script.toStdString());
        }
        ran_.set();
        if (done) done();
    }
    void on_load_finished(std::function<void(bool)>) override {}

    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    // Until a script has run `count` times in all.
    bool wait_scripts(std::size_t count) {
        return orbelo::test::wait_until([&] { return scripts().size() >= count; }, BOUND,
                                        [&] {
                                            ran_.wait_for(std::chrono::milliseconds(50));
                                            ran_.clear();
                                        });
    }
    std::vector<std::string> loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }

private:
    QWidget widget_;
    std::mutex mutex_;
    std::vector<std::string> scripts_, loads_;
    Event ran_;
};

// The window's visibility, read on its thread.
std::optional<bool> visible(QWidget* w) {
    auto seen = std::make_shared<std::optional<bool>>();
    auto done = std::make_shared<Event>();
    if (!gui_post([w, seen, done] {
            *seen = w->isVisible();
            done->set();
        }))
        return std::nullopt;
    if (!done->wait_for(BOUND)) return std::nullopt;
    return *seen;
}

bool wait_visible(QWidget* w, bool want) {
    return orbelo::test::wait_until([&] { return visible(w) == want; }, BOUND);
}

}  // namespace

TEST(SettingsWindowLoop, BusyWindowThreadCloseQuestionAndRequestClose) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    auto shell_fake = std::make_shared<test::FakeShell>();  // the question answers "cancel"
    install_shell(shell_fake);

    StandInView view;
    Event ready;
    std::string failure;
    std::thread driver([&] {
        auto check = [&](bool ok, const char* what) {
            if (!ok && failure.empty()) failure = what;
            return ok;
        };
        if (check(ready.wait_for(BOUND), "ready callback at the first display")) {
            // The window thread is held until show_window has returned: it returns by its bound.
            Event release;
            std::atomic<bool> released_in_time{false};
            gui_post([&] { released_in_time = release.wait_for(BOUND); });
            show_window();
            release.set();
            check(view.wait_scripts(1) && view.scripts().back() == RESUME_POLLING_JS,
                  "resume hook after the window thread came back");
            check(released_in_time, "show_window waited for the busy window thread");

            // A close becomes the question; "cancel" hides and pauses the page.
            gui_post([w = view.widget()] { w->close(); });
            check(view.wait_scripts(2) && view.scripts().back() == PAUSE_POLLING_JS, "pause hook");
            check(wait_visible(view.widget(), false), "hidden after the question");

            show_window("http://localhost:1/?token=t");
            check(wait_visible(view.widget(), true), "shown again");
            check(view.loads().size() == 2 && view.loads().back() == "http://localhost:1/?token=t",
                  "address loaded before showing");
        }
        request_close();
    });
    run_settings_window_loop(view, "http://localhost:1/", [&ready] { ready.set(); });
    driver.join();
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(close_interception());
    // Once the loop has returned, nothing reaches the window any more.
    show_window();
    EXPECT_FALSE(gui_post([] {}));
    install_shell(nullptr);
}
