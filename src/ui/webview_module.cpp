// The browser view of the settings window (Qt WebEngine), loaded at run time.
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QString>
#include <QTreeView>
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
    // Falls back to the home folder when Qt knows no download location.
    if (dir.isEmpty()) dir = QDir::homePath();
    QDir().mkpath(dir);
    return dir;
}

// A name of the folder that no file holds yet: "name.json", then "name (1).json", …
QString free_name(const QString& dir, const QString& wanted) {
    // Only the last suffix counts as the extension: when "a.tar.gz" is taken, the base is "a.tar"
    // and the next name tried is "a.tar (1).gz". An empty name gets a default one.
    const QFileInfo info(wanted.isEmpty() ? QStringLiteral("telechargement") : wanted);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix();
    QString name = base + ext;
    for (int n = 1; QFileInfo::exists(QDir(dir).filePath(name)); ++n)
        name = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
    return name;
}

// The file chooser of a page speaks French whatever the session's language: Qt's own dialog
// (translated with the program's Qt translations) rather than the platform's, with the types,
// sizes and dates that Qt would name in English said here.
class FrenchFileTypes final : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override {
        // Folders are settled first; a file whose MIME type has no description is simply called
        // "Fichier".
        if (info.isDir()) return QStringLiteral("Dossier");
        const QMimeType mime = mimes_.mimeTypeForFile(info);
        return mime.isValid() && !mime.comment().isEmpty() ? mime.comment() : QStringLiteral("Fichier");
    }

private:
    QMimeDatabase mimes_;
};

// Rewrites only the displayed text of the size column (1) and the date column (3), using the
// default locale. Other roles and columns pass through unchanged, and so does everything when the
// source is not a QFileSystemModel.
class FrenchSizesAndDates final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files) return QIdentityProxyModel::data(index, role);
        // The index belongs to the proxy; the file model accepts only its own indexes, hence the
        // mapping.
        const QModelIndex source = mapToSource(index);
        // Folders keep the base model's text in this column, as a byte size means nothing for
        // them.
        if (index.column() == 1 && !files->isDir(source)) return QLocale().formattedDataSize(files->size(source));
        if (index.column() == 3) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        return QIdentityProxyModel::data(index, role);
    }
};

// The glob patterns of an input's accepted types: extensions (".pdf"), MIME types
// ("application/pdf") and MIME families ("image/*").
QStringList accepted_patterns(const QStringList& accepted) {
    QMimeDatabase mimes;
    QStringList out;
    for (QString type : accepted) {
        type = type.trimmed().toLower();
        if (type.isEmpty()) continue;
        if (type.startsWith(QLatin1Char('.'))) {
            out << QStringLiteral("*") + type;
        } else if (type.endsWith(QStringLiteral("/*"))) {
            const QString family = type.left(type.size() - 1);
            for (const QMimeType& m : mimes.allMimeTypes())
                if (m.name().startsWith(family)) out << m.globPatterns();
        } else if (const QMimeType m = mimes.mimeTypeForName(type); m.isValid()) {
            // An unknown MIME type adds no pattern. If nothing is recognised the list stays empty,
            // and the chooser then offers only the filter for all files.
            out << m.globPatterns();
        }
    }
    out.removeDuplicates();
    return out;
}

class FrenchPage final : public QWebEnginePage {
public:
    explicit FrenchPage(QObject* parent) : QWebEnginePage(parent) {}

protected:
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                            const QStringList& accepted) override {
        // The view showing this page becomes the dialog's parent, so the dialog is modal over the
        // settings window.
        QWidget* parent = QWebEngineView::forPage(this);
        QFileDialog dialog(parent, mode == FileSelectUploadFolder   ? QStringLiteral("Choisir un dossier")
                                   : mode == FileSelectSave         ? QStringLiteral("Enregistrer sous")
                                   : mode == FileSelectOpenMultiple ? QStringLiteral("Choisir des fichiers")
                                                                    : QStringLiteral("Choisir un fichier"));
        // The icon provider, the proxy model and the tree view looked up below need Qt's own
        // dialog; a native one would ignore them.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        FrenchFileTypes types;
        dialog.setIconProvider(&types);
        // The dialog is the proxy's parent and deletes it.
        dialog.setProxyModel(new FrenchSizesAndDates(&dialog));
        dialog.setViewMode(QFileDialog::Detail);
        switch (mode) {
            case FileSelectOpen: dialog.setFileMode(QFileDialog::ExistingFile); break;
            case FileSelectOpenMultiple: dialog.setFileMode(QFileDialog::ExistingFiles); break;
            case FileSelectUploadFolder:
                dialog.setFileMode(QFileDialog::Directory);
                dialog.setOption(QFileDialog::ShowDirsOnly);
                break;
            case FileSelectSave:
                dialog.setFileMode(QFileDialog::AnyFile);
                dialog.setAcceptMode(QFileDialog::AcceptSave);
                break;
        }
        // A folder upload shows folders only, so file filters would have no use there.
        if (mode != FileSelectUploadFolder) {
            QStringList filters;
            const QStringList patterns = accepted_patterns(accepted);
            if (!patterns.isEmpty())
                filters << QStringLiteral("Types acceptés (%1)").arg(patterns.join(QLatin1Char(' ')));
            // Comes after the accepted types, which are therefore selected at first: accepting
            // ".pdf" gives "Types acceptés (*.pdf)", then this entry for choosing something else.
            filters << QStringLiteral("Tous les fichiers (*)");
            dialog.setNameFilters(filters);
        }
        if (!old_files.isEmpty()) dialog.selectFile(old_files.first());
        dialog.resize(800, 500);
        // The French dates and the column headings are longer than the English ones.
        if (auto* tree = dialog.findChild<QTreeView*>())
            for (int column : {1, 2, 3}) tree->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        // exec() blocks until the dialog closes. An empty list tells the page that the user
        // cancelled.
        if (dialog.exec() != QDialog::Accepted) return {};
        return dialog.selectedFiles();
    }
};

class QtWebView final : public WebView {
public:
    QtWebView() {
        // The view is the page's parent and deletes it. The page must be set before the profile is
        // read below, since the profile is taken from the current page.
        view_.setPage(new FrenchPage(&view_));
        // With view_ as context object, Qt drops the connection when the view is destroyed.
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
        // The script's result is discarded. The test matters because calling an empty
        // std::function throws.
        view_.page()->runJavaScript(script, [done = std::move(done)](const QVariant&) {
            if (done) done();
        });
    }
    void on_load_finished(std::function<void(bool)> fn) override { load_finished_ = std::move(fn); }

private:
    // Folder and name have to be set before accept(), after which Qt ignores changes to them. A
    // request that is not accepted is cancelled.
    void save(QWebEngineDownloadRequest* download) {
        const QString dir = download_folder();
        download->setDownloadDirectory(dir);
        download->setDownloadFileName(free_name(dir, download->downloadFileName()));
        QObject::connect(download, &QWebEngineDownloadRequest::isFinishedChanged, &view_, [this, download] {
            // The signal reports a change of the property, so the value itself is checked before
            // the outcome is read.
            if (!download->isFinished()) return;
            // A cancelled or interrupted download is finished too. The page then gets the reason
            // in place of the path.
            const bool ok = download->state() == QWebEngineDownloadRequest::DownloadCompleted;
            const QString text = ok ? QDir(download->downloadDirectory()).filePath(download->downloadFileName())
                                    : download->interruptReasonString();
            tell_page(ok, text);
        });
        download->accept();
    }

    void tell_page(bool ok, const QString& text) {
        // Building the arguments as JSON quotes and escapes the path for JavaScript. Success with
        // "/tmp/a.json" gives [true,"/tmp/a.json"], which the spread operator below turns into two
        // arguments.
        const QString args = QString::fromUtf8(QJsonDocument(QJsonArray{ok, text}).toJson(QJsonDocument::Compact));
        view_.page()->runJavaScript(
            QStringLiteral("window.__orbeloDownloadDone && window.__orbeloDownloadDone(...%1);").arg(args));
    }

    QWebEngineView view_;
    std::function<void(bool)> load_finished_;
};

}  // namespace

}  // namespace orbelo

// C linkage keeps the symbol name unmangled, so that it can be looked up by WEBVIEW_CREATE_SYMBOL,
// and the visibility attribute exports it even if the module hides its symbols by default. The
// caller owns the returned view and deletes it through the virtual destructor. A QApplication must
// already exist, as the view is a widget.
extern "C" __attribute__((visibility("default"))) orbelo::WebView* orbelo_webview_create() {
    return new orbelo::QtWebView();
}
