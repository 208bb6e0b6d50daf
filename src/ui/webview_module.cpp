// The browser view of the settings window (Qt WebEngine), loaded at run time.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QString>
#include <QVariant>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "ui/webview_module.hpp"

namespace orbelo {

namespace {

// The user's download folder (XDG_DOWNLOAD_DIR, else ~/Downloads), created when missing.
QString download_folder() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty()) dir = QDir::homePath();
    QDir().mkpath(dir);
    return dir;
}

// A name of the folder that no file holds yet: "name.json", then "name (1).json", …
QString free_name(const QString& dir, const QString& wanted) {
    const QFileInfo info(wanted.isEmpty() ? QStringLiteral("telechargement") : wanted);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    QString name = base + ext;
    for (int n = 1; QFileInfo::exists(QDir(dir).filePath(name)); ++n)
        name = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
    return name;
}

class QtWebView final : public WebView {
public:
    QtWebView() {
        QObject::connect(&view_, &QWebEngineView::loadFinished, &view_, [this](bool ok) {
            // The page learns it runs in the program's window: its downloads are saved by it.
            if (ok) view_.page()->runJavaScript(QStringLiteral("window.__orbeloInWindow = true;"));
            if (load_finished_) load_finished_(ok);
        });
        QWebEngineProfile* profile = view_.page()->profile();
        profile->setHttpAcceptLanguage(QStringLiteral("fr-FR,fr"));
        // A download of the page (the configuration export) goes to the download folder, and
        // the page is told where it went, or why it did not.
        QObject::connect(profile, &QWebEngineProfile::downloadRequested, &view_,
                         [this](QWebEngineDownloadRequest* download) { save(download); });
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
    void save(QWebEngineDownloadRequest* download) {
        const QString dir = download_folder();
        download->setDownloadDirectory(dir);
        download->setDownloadFileName(free_name(dir, download->downloadFileName()));
        QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, &view_, [this, download] {
            if (!download->isFinished()) return;
            const bool ok = download->state() == QWebEngineDownloadRequest::DownloadCompleted;
            const QString text = ok ? QDir(download->downloadDirectory()).filePath(download->downloadFileName())
                                    : download->interruptReasonString();
            tell_page(ok, text);
        });
        download->accept();
    }

    void tell_page(bool ok, const QString& text) {
        const QString args = QString::fromUtf8(QJsonDocument(QJsonArray{ok, text}).toJson(QJsonDocument::Compact));
        view_.page()->runJavaScript(
            QStringLiteral("window.__orbeloDownloadDone && window.__orbeloDownloadDone(...%1);").arg(args));
    }

    QWebEngineView view_;
    std::function<void(bool)> load_finished_;
};

}  // namespace

}  // namespace orbelo

extern "C" __attribute__((visibility("default"))) orbelo::WebView* orbelo_webview_create() {
    return new orbelo::QtWebView();
}
