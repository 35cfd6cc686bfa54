#pragma once

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace tavi::screens {

// A section page's scrolling column: 26 inside on every edge, items 18 apart, from the
// top, over a transparent viewport so the window's backdrop shows; the cards in it get
// their shadows from the column.
class ScrollPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 26;
    static constexpr int spacing = 18;

    explicit ScrollPage(QWidget *parent = nullptr);

    QVBoxLayout *column() const { return m_column; }
    QScrollArea *scrollArea() const { return m_scroll; }
    // Adds the closing stretch; call after the last item.
    void finish();

private:
    QScrollArea *m_scroll;
    QVBoxLayout *m_column;
};

} // namespace tavi::screens
