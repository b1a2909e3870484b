#include "platform/ui/WidgetMap.h"

#include "platform/ui/AppLifecycle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <cstdio>

namespace platform {

WidgetMap* WidgetMap::startFromEnvironment() {
    const QString path = qEnvironmentVariable("KESTREL_WIDGET_MAP");
    if (path.isEmpty() || !qApp) return nullptr;
    return new WidgetMap(path);
}

WidgetMap::WidgetMap(const QString& path) : QObject(qApp), m_path(path) {
    m_writer = std::thread([this] { writeLoop(); });
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &WidgetMap::write);
    timer->start(250);
}

QByteArray WidgetMap::snapshot() {
    QJsonArray items;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QList<QWidget*> all{top};
        all += top->findChildren<QWidget*>();
        for (QWidget* w : all) {
            if (!w->isVisible() || w->objectName().isEmpty()) continue;
            QJsonObject o;
            o["name"] = w->objectName();
            o["class"] = QString::fromLatin1(w->metaObject()->className());
            if (auto* b = qobject_cast<QAbstractButton*>(w)) {
                o["text"] = b->text();
                if (b->isCheckable()) o["checked"] = b->isChecked();
            } else if (auto* l = qobject_cast<QLabel*>(w)) {
                o["text"] = l->text();
                // How wide the text draws in the label's font, so a check can tell a cut line from one that fits.
                if (!l->wordWrap() && l->textFormat() != Qt::RichText && !Qt::mightBeRichText(l->text()))
                    o["textWidth"] = QFontMetrics(l->font()).horizontalAdvance(l->text());
            } else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) {
                o["text"] = t->toPlainText().left(4096);
            } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
                if (e->echoMode() == QLineEdit::Normal) o["text"] = e->text(); // never what a password field holds
            }
            const QVariant tag = w->property("tag");
            if (tag.isValid()) o["tag"] = tag.toInt();
            const QVariant image = w->property("imageName"); // the bundle picture a control shows
            if (image.isValid()) o["image"] = image.toString();
            if (!w->isEnabled()) o["enabled"] = false;
            const QVariant url = w->property("kestrelUrl"); // what a web view shows
            if (url.isValid()) o["url"] = url.toString();
            const QPoint p = w->mapToGlobal(QPoint(0, 0));
            o["rect"] = QJsonArray{p.x(), p.y(), w->width(), w->height()};
            // What is actually visible of it: clipped by every ancestor (scroll areas hide rows below the fold).
            QRect visible(p, w->size());
            for (QWidget* a = w->parentWidget(); a; a = a->parentWidget())
                visible &= QRect(a->mapToGlobal(QPoint(0, 0)), a->size());
            o["visible"] = QJsonArray{visible.x(), visible.y(), visible.width(), visible.height()};
            o["window"] = w == top;
            // Whether the program has taken itself to the background (a minimised window), so a driver can wait
            // for the program to have seen it.
            if (w == top) o["background"] = AppLifecycle::shared().isInBackground();
            items.append(o);
        }
    }
    return QJsonDocument(items).toJson(QJsonDocument::Compact);
}

WidgetMap::~WidgetMap() {
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_one();
    m_writer.join();
}

void WidgetMap::write() {
    QByteArray now = snapshot();
    if (now == m_last) return;
    m_last = now;
    {
        std::lock_guard lock(m_lock);
        m_pending = std::move(now);
        m_hasPending = true;
    }
    m_wake.notify_one();
}

void WidgetMap::writeLoop() {
    for (;;) {
        QByteArray map;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_hasPending || m_stop; });
            // The last map is still written on the way out.
            if (!m_hasPending) return;
            map = std::move(m_pending);
            m_hasPending = false;
        }
        // Replaced whole by a rename, so a reader never sees half a map; not synced to the disk: the map is thrown
        // away with the run.
        const QString temporary = m_path + QStringLiteral(".new");
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) continue;
        const bool written = file.write(map) == map.size();
        file.close();
        if (written) std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(m_path).constData());
    }
}

} // namespace platform
