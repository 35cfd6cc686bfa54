#pragma once

#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace tavi::screens {

// Where "Share Note" sends a note: the clipboard, the user's mail program, or a markdown
// file the user picks. Tests replace each with a recorder.
struct NoteShare {
    std::function<void(const QString &text)> copyText;
    std::function<bool(const QUrl &url)> openUrl;
    // The path to save to, or empty when the user cancelled.
    std::function<QString(QWidget *parent, const QString &suggestedName)> chooseSaveFile;

    // The clipboard, the desktop's URL handler and the file dialog.
    static NoteShare desktop();

    // A mail with the subject and body, every character encoded; never through a shell.
    static QUrl mailtoUrl(const QString &subject, const QString &body);
    // A file name from the title that no file system refuses.
    static QString suggestedFileName(const QString &title);
    // Writes the whole file or nothing.
    static bool writeMarkdown(const QString &path, const QString &text, QString *error);
};

} // namespace tavi::screens
