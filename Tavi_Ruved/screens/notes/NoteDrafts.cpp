/*
 * Pure helpers for the notes screen: filtering notes by text, grouping them by creation day,
 * splitting a note's text into title and body, and joining the two back into one text with a
 * single newline between them.
 */
#include "Tavi_Ruved/screens/notes/NoteDrafts.h"

#include <QObject>

using namespace Qt::StringLiterals;

namespace tavi::screens::NoteDrafts {

namespace {

// Only spaces and tabs are trimmed, unlike QString::trimmed, so other whitespace stays in the
// title.
QString trimSpacesAndTabs(const QString &line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

QString trimNewlines(const QString &text)
{
    const auto isNewline = [](QChar c) { return c == u'\n' || c == u'\r'; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isNewline(text[start]))
        ++start;
    while (end > start && isNewline(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QList<RuvedNote> filteredNotes(const QList<RuvedNote> &notes, const QString &query)
{
    // Query and text are both lowercased; a blank or all-space query returns every note unchanged.
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return notes;
    QList<RuvedNote> matching;
    for (const RuvedNote &note : notes) {
        if (note.text.toLower().contains(q))
            matching.append(note);
    }
    return matching;
}

QList<NoteSection> sections(const QList<RuvedNote> &notes, const QDateTime &now)
{
    const QDate today = now.toLocalTime().date();
    const QDate yesterday = today.addDays(-1);
    // The start of the day a week back, which a daylight-saving change does not shift.
    const QDateTime weekStart = today.addDays(-7).startOfDay();
    QList<NoteSection> groups{{u"Today"_s, {}}, {u"Yesterday"_s, {}}, {u"Previous 7 Days"_s, {}}, {u"Earlier"_s, {}}};
    for (const RuvedNote &note : notes) {
        const QDate day = note.createdAt.toLocalTime().date();
        // Calendar days are checked first, then the instant. A note dated after today falls at or
        // past weekStart and lands in "Previous 7 Days".
        int group = 3;
        if (day == today)
            group = 0;
        else if (day == yesterday)
            group = 1;
        else if (note.createdAt >= weekStart)
            group = 2;
        groups[group].notes.append(note);
    }
    // Empty groups are dropped; the rest keep the Today-to-Earlier order.
    groups.removeIf([](const NoteSection &section) { return section.notes.isEmpty(); });
    return groups;
}

Draft loadNote(const QString &text)
{
    const QStringList lines = text.split(u'\n');
    // A note written elsewhere may end its lines with CR LF; the CR is no part of the
    // line's text (the body keeps it, and the editor drops it).
    const auto content = [](const QString &line) {
        return trimSpacesAndTabs(line.endsWith(u'\r') ? line.chopped(1) : line);
    };
    qsizetype first = 0;
    while (first < lines.size() && content(lines[first]).isEmpty())
        ++first;
    // Empty or all-blank text gives an empty draft.
    if (first == lines.size())
        return {};
    // "Milk\n\n- eggs" gives the title "Milk" and the body "- eggs"; body lines keep their own
    // whitespace and CRs.
    qsizetype bodyStart = first + 1;
    while (bodyStart < lines.size() && content(lines[bodyStart]).isEmpty())
        ++bodyStart;
    return {content(lines[first]), lines.mid(bodyStart).join(u'\n')};
}

QString composedNoteText(const Draft &draft)
{
    QString title = draft.title.trimmed();
    // Only the body's outer newlines are cut. A body with no title gets "Untitled Note", and when
    // both are empty the result is an empty string.
    const QString body = trimNewlines(draft.body);
    if (title.isEmpty() && !body.isEmpty())
        title = u"Untitled Note"_s;
    if (title.isEmpty())
        return {};
    if (body.isEmpty())
        return title;
    return title + u'\n' + body;
}

} // namespace tavi::screens::NoteDrafts
