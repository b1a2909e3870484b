/*
 * Turns the names screens use into pixmaps, icons and fonts. Both the existence check and the
 * loader go through pathFor, so they agree on which file a name means. Loaded pixmaps are kept in
 * Qt's application-wide pixmap cache, and button icons are derived from them.
 */
#include "platform/ui/Graphics.h"

#include "platform/foundation/Bundle.h"

#include <QHash>
#include <QPainter>
#include <QPixmapCache>

namespace platform {

namespace {
QString pathFor(const QString& name) {
    if (name.isEmpty()) return {};
    QString path = Bundle::pathForResource(name);
    if (path.isEmpty() && !name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        path = Bundle::pathForResource(name, QStringLiteral("png"));
    return path;
}
} // namespace

QPixmap imageNamed(const QString& name) {
    QString path = pathFor(name);
    if (path.isEmpty()) return {};
    QPixmap pm;
    // The key is the resolved path, so "back" and "back.png" share one entry when both lead to the
    // same file.
    if (!QPixmapCache::find(path, &pm)) {
        pm.load(path);
        QPixmapCache::insert(path, pm);
    }
    return pm;
}

bool hasImage(const QString& name) {
    return !pathFor(name).isEmpty();
}

QFont fontNamed(const QString& name, double size) {
    QString family = name.section(QLatin1Char('-'), 0, 0);
    // Takes everything after the first hyphen: "Helvetica-BoldOblique" gives "boldoblique", which
    // still matches "bold" below.
    QString style = name.section(QLatin1Char('-'), 1).toLower();
    QFont f(family);
    // Debian has no Helvetica: fontconfig's sans alias stands in.
    if (family.compare(QLatin1String("Helvetica"), Qt::CaseInsensitive) == 0 ||
        family.compare(QLatin1String("HelveticaNeue"), Qt::CaseInsensitive) == 0)
        f = QFont(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    // Qt does not accept pixel sizes of zero or less, so such sizes become 1; 12.5 rounds to 13.
    f.setPixelSize(qMax(1, qRound(size)));
    if (style.contains(QLatin1String("light")))
        f.setWeight(QFont::Light);
    else if (style.contains(QLatin1String("bold")))
        f.setWeight(QFont::Bold);
    else if (style.contains(QLatin1String("medium")))
        f.setWeight(QFont::Medium);
    return f;
}

QIcon buttonIcon(const QString& name) {
    const QPixmap normal = imageNamed(name);
    QIcon icon(normal);
    if (normal.isNull()) return icon;
    QPixmap dimmed(normal.size());
    // size() counts device pixels, so the copy needs the same ratio for the picture to fill it
    // exactly.
    dimmed.setDevicePixelRatio(normal.devicePixelRatio());
    dimmed.fill(Qt::transparent);
    QPainter p(&dimmed);
    p.setOpacity(0.35);
    p.drawPixmap(0, 0, normal);
    p.end();
    icon.addPixmap(dimmed, QIcon::Disabled);
    return icon;
}

} // namespace platform
