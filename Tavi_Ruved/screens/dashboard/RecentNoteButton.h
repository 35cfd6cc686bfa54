#pragma once

#include "Tavi_Ruved/services/RuvedNote.h"

#include <QAbstractButton>

namespace tavi::screens {

// A recent note on the dashboard: its title on one line, and its preview (or, without
// one, when it was made) on at most two, each cut with an ellipsis. The whole row clicks.
class RecentNoteButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int verticalPadding = 9;
    static constexpr int lineSpacing = 4;
    static constexpr int maximumDetailLines = 2;

    explicit RecentNoteButton(const RuvedNote &note, QWidget *parent = nullptr);

    QString noteID() const { return m_id; }
    QString title() const { return m_title; }
    QString detail() const { return m_detail; }
    // The detail's lines as drawn at the current width.
    QStringList shownDetailLines() const;

    // An abbreviated date and a short time in the user's locale.
    static QString dateLine(const QDateTime &createdAt);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QStringList detailLines(int width) const;

    QString m_id;
    QString m_title;
    QString m_detail;
};

} // namespace tavi::screens
