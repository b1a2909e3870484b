#pragma once
// Looks shared by the two bookmark screens.
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <algorithm>

namespace bookmarkstyle {
inline QString screen() {
    return QStringLiteral("background-color: rgb(40,40,44); color: white;");
}
inline QString barButton() {
    return QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30); border: none;"
                          " border-radius: 4px; padding: 0 10px; }");
}
inline QString field() {
    return QStringLiteral("QLineEdit { color: white; background: rgb(70,70,74); border: 1px solid rgb(90,90,95);"
                          " border-radius: 4px; padding: 0 6px; }");
}
constexpr int kBarHeight = 44;

// A bookmark screen: its view, the content view under the status bar, and a top bar with a title between a left
// and a right button.
struct Screen {
    QWidget* view = nullptr;
    QWidget* content = nullptr;
    QLabel* title = nullptr;
    QPushButton* left = nullptr;
    QPushButton* right = nullptr;
};

inline Screen makeScreen(const QString& name, const QString& leftName, const QString& rightName) {
    Screen s;
    s.view = new QWidget;
    s.view->setObjectName(name);
    s.view->setAttribute(Qt::WA_StyledBackground, true);
    s.view->setStyleSheet(screen());
    s.content = new QWidget(s.view);
    s.content->setObjectName(QStringLiteral("contentView"));
    s.title = new QLabel(s.content);
    s.title->setObjectName(QStringLiteral("titleLabel"));
    s.title->setAlignment(Qt::AlignCenter);
    s.left = new QPushButton(s.content);
    s.left->setObjectName(leftName);
    s.right = new QPushButton(s.content);
    s.right->setObjectName(rightName);
    for (QPushButton* b : {s.left, s.right}) {
        b->setStyleSheet(barButton());
        b->setFocusPolicy(Qt::NoFocus);
    }
    return s;
}

// Places the top bar's title and buttons across a content view W wide.
inline void layoutBar(int W, QLabel* title, QPushButton* left, QPushButton* right) {
    left->setGeometry(8, 6, 90, kBarHeight - 12);
    right->setGeometry(W - 98, 6, 90, kBarHeight - 12);
    title->setGeometry(100, 0, std::max(0, W - 200), kBarHeight);
}
} // namespace bookmarkstyle
