#pragma once

#include <QWidget>

namespace tavi::screens {

// What the window shows while nobody is signed in, until the sign-in screen exists.
class SignInPlaceholderView : public QWidget {
    Q_OBJECT
public:
    explicit SignInPlaceholderView(QWidget *parent = nullptr);
};

} // namespace tavi::screens
