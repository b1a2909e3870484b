#pragma once
// Small builders the library's rows and items share: grey text styles, labels, pictures and flat buttons.
#include "platform/ui/Graphics.h"

#include <QLabel>
#include <QPushButton>

namespace cellparts {

// Text colour on a clear background, from components 0..1.
inline QString colorCss(double r, double g, double b) {
    return QStringLiteral("color: rgb(%1,%2,%3); background: transparent;")
        .arg(qRound(r * 255))
        .arg(qRound(g * 255))
        .arg(qRound(b * 255));
}

// A label that lets touches through to its row.
inline QLabel* makeLabel(QWidget* parent, const QString& font, double size, const QString& css) {
    auto* l = new QLabel(parent);
    l->setFont(platform::fontNamed(font, size));
    l->setStyleSheet(css);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

// The busy sign of a screen: a dark rounded box with an ellipsis, hidden until shown, letting touches through.
inline QLabel* makeActivityIndicator(QWidget* parent, const QString& objectName) {
    auto* l = new QLabel(QStringLiteral("\u2026"), parent);
    l->setObjectName(objectName);
    l->setAlignment(Qt::AlignCenter);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setStyleSheet(
        QStringLiteral("color: white; font-size: 28px; background: rgba(0,0,0,170); border-radius: 10px;"));
    l->hide();
    return l;
}

// A centred picture (none for an empty name) that lets touches through.
inline QLabel* makeImage(QWidget* parent, const QString& name) {
    auto* l = new QLabel(parent);
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    l->setAlignment(Qt::AlignCenter);
    if (!name.isEmpty()) l->setPixmap(platform::imageNamed(name));
    return l;
}

// A flat picture button that glows while touched.
inline QPushButton* makeButton(QWidget* parent, const QString& image, QSize icon) {
    auto* b = new QPushButton(parent);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setIcon(platform::imageNamed(image));
    b->setIconSize(icon);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                    "QPushButton:pressed { background: rgba(255,255,255,60); }"
                                    "QPushButton:disabled { background: transparent; }"));
    return b;
}

// The edit mode's rename and lock buttons of a row or item: rename asks for a new name, lock locks an unlocked
// folder and unlocks a locked one. The cell gives its delegate and lock state when touched.
template <class Cell>
void connectEditButtons(Cell* cell, QPushButton* rename, QPushButton* lock) {
    QObject::connect(rename, &QPushButton::clicked, cell, [cell] {
        if (auto* d = cell->delegate()) d->doRename(cell);
    });
    QObject::connect(lock, &QPushButton::clicked, cell, [cell] {
        auto* d = cell->delegate();
        if (!d) return;
        if (cell->isLock())
            d->doUnlock(cell);
        else
            d->doLock(cell);
    });
}

} // namespace cellparts
