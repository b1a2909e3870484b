#pragma once
// Looks shared by the two bookmark screens.
#include <QString>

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
} // namespace bookmarkstyle
