// The browser view of the settings window (Qt WebEngine), loaded at run time.
#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "ui/webview_module.hpp"

namespace orbelo {

namespace {

class QtWebView final : public WebView {
public:
    QtWebView() {
        QObject::connect(&view_, &QWebEngineView::loadFinished, &view_, [this](bool ok) {
            if (load_finished_) load_finished_(ok);
        });
    }
    QWidget* widget() override { return &view_; }
    void load(const QString& url) override { view_.load(QUrl(url)); }
    void run_script(const QString& script, std::function<void()> done) override {
        view_.page()->runJavaScript(script, [done = std::move(done)](const QVariant&) {
            if (done) done();
        });
    }
    void on_load_finished(std::function<void(bool)> fn) override { load_finished_ = std::move(fn); }

private:
    QWebEngineView view_;
    std::function<void(bool)> load_finished_;
};

}  // namespace

}  // namespace orbelo

extern "C" __attribute__((visibility("default"))) orbelo::WebView* orbelo_webview_create() {
    return new orbelo::QtWebView();
}
