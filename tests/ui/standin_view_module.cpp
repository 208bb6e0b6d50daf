// A stand-in for the settings window's browser view (liborbelo_webview.so): a plain white
// widget that writes each address it is asked to load and each script it is asked to run to the
// file ORBELO_STANDIN_VIEW_LOG names ("load <url>", "script <text>", one a line), and answers
// each as the browser view would, later on the window thread. Under ThreadSanitizer the
// settings window's check runs the program's window and tray on it: Qt WebEngine runs Chromium's
// threads inside the process, uninstrumented, and the sanitizer cannot see their locks.
#include <QPalette>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "ui/webview_module.hpp"

namespace {

void record(const char* what, const QString& text) {
    static std::mutex mutex;
    const char* path = std::getenv("ORBELO_STANDIN_VIEW_LOG");
    if (!path || !*path) return;
    std::lock_guard lock(mutex);
    if (std::FILE* log = std::fopen(path, "a")) {
        std::fprintf(log, "%s %s\n", what, text.toUtf8().constData());
        std::fclose(log);
    }
}

class StandInView final : public orbelo::WebView {
public:
    StandInView() {
        QPalette palette = widget_.palette();
        palette.setColor(QPalette::Window, Qt::white);
        widget_.setPalette(palette);
        widget_.setAutoFillBackground(true);
    }
    QWidget* widget() override { return &widget_; }
    void load(const QString& url) override {
        record("load", url);
        QTimer::singleShot(0, &widget_, [this] {
            if (load_finished_) load_finished_(true);
        });
    }
    void run_script(const QString& script, std::function<void()> done) override {
        record("script", script);
        if (done) QTimer::singleShot(0, &widget_, [done = std::move(done)] { done(); });
    }
    void on_load_finished(std::function<void(bool)> fn) override { load_finished_ = std::move(fn); }

private:
    QWidget widget_;
    std::function<void(bool)> load_finished_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) orbelo::WebView* orbelo_webview_create() { return new StandInView(); }
