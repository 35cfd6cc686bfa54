/*
 * Backs the note's share actions. desktop() fills the three callbacks with the system clipboard,
 * the desktop URL handler and a save dialog filtered to .md files. The static helpers build a
 * mailto URL, turn a title into a file name and write the markdown file.
 */
#include "Tavi_Ruved/screens/notes/NoteShare.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>
#include <QSaveFile>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace tavi::screens {

NoteShare NoteShare::desktop()
{
    NoteShare share;
    share.copyText = [](const QString &text) { QGuiApplication::clipboard()->setText(text); };
    share.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    share.chooseSaveFile = [](QWidget *parent, const QString &suggested) {
        return QFileDialog::getSaveFileName(parent, QObject::tr("Save as Markdown"), suggested,
                                            QObject::tr("Markdown (*.md)"));
    };
    return share;
}

QUrl NoteShare::mailtoUrl(const QString &subject, const QString &body)
{
    // The query reads "%xx" in what it is given as an escape: a literal "%" goes in escaped.
    const auto literal = [](QString text) { return text.replace(u'%', u"%25"_s); };
    QUrlQuery query;
    query.addQueryItem(u"subject"_s, literal(subject));
    query.addQueryItem(u"body"_s, literal(body));
    QUrl url;
    url.setScheme(u"mailto"_s);
    // Some mail programs read "+" as a space, so it is sent escaped too.
    url.setQuery(query.query(QUrl::FullyEncoded).replace(u'+', u"%2B"_s), QUrl::StrictMode);
    return url;
}

QString NoteShare::suggestedFileName(const QString &title)
{
    QString name;
    for (QChar c : title) {
        // Path separators, colons and control characters each become a space, so "a/b:c" gives "a
        // b c".
        if (c == u'/' || c == u'\\' || c == u':' || c.category() == QChar::Other_Control)
            name.append(u' ');
        else
            name.append(c);
    }
    name = name.simplified();
    // Leading dots are stripped so the file never starts with one. A title made only of dots,
    // spaces or separators ends up empty and becomes "Note".
    while (name.startsWith(u'.'))
        name.remove(0, 1);
    if (name.isEmpty())
        name = u"Note"_s;
    // Only the stem is cut, to 100 characters, so the whole name is at most 103 characters with
    // ".md".
    return name.left(100) + u".md"_s;
}

bool NoteShare::writeMarkdown(const QString &path, const QString &text, QString *error)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only on commit(). If any step
    // fails, nothing is replaced and the error text comes from the file object.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace tavi::screens
