#pragma once

#include <QAbstractButton>

namespace tavi::screens {

// The sidebar's violet "Update available" button for one version.
class UpdateOfferButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit UpdateOfferButton(QWidget *parent = nullptr);

    void setVersion(const QString &version);
    QString version() const { return m_version; }
    QString detailText() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_version;
};

} // namespace tavi::screens
