/*
 * A bare page with a "Sign In" header under 36-pixel margins. The stretch below the header keeps
 * the header pinned to the top.
 */
#include "Tavi_Ruved/screens/SignInPlaceholderView.h"

#include "Tavi_Ruved/screens/controls/PageHeader.h"

#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tavi::screens {

SignInPlaceholderView::SignInPlaceholderView(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(36, 36, 36, 36);
    auto *header = new PageHeader(tr("Sign In"), u"Tavi Voviz"_s);
    header->setObjectName(u"signInHeader"_s);
    column->addWidget(header);
    column->addStretch(1);
}

} // namespace tavi::screens

#include "moc_SignInPlaceholderView.cpp"
