#pragma once

#include "Tavi_Ruved/dictation/HotKeyChoice.h"
#include "Tavi_Ruved/screens/controls/Card.h"

namespace tavi::screens {

class ShortcutKeyCap;
class TextLabel;

// One of the dashboard's two shortcuts: what it does, and its key cap at least 20 away.
class DashboardShortcutCard : public Card {
    Q_OBJECT
public:
    static constexpr int minimumGap = 20;

    DashboardShortcutCard(const QString &title, const QString &detail, const QString &icon, const HotKeyChoice &hotKey,
                          QWidget *parent = nullptr);

    void setDetail(const QString &detail);
    void setHotKey(const HotKeyChoice &hotKey);

    TextLabel *titleLabel() const { return m_title; }
    TextLabel *detailLabel() const { return m_detail; }
    ShortcutKeyCap *keyCap() const { return m_keyCap; }

private:
    TextLabel *m_title;
    TextLabel *m_detail;
    ShortcutKeyCap *m_keyCap;
};

} // namespace tavi::screens
