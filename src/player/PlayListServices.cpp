/*
 * Holds one shared table of replaceable play-list functions, filled with simple defaults until
 * other code assigns its own through shared(), plus two readers that look up an entry's size or
 * name without failing on a bad index.
 */
#include "player/PlayListServices.h"

#include "shell/ExtChecker.h"

#include <QVariantMap>

namespace {

// Without the library: every entry plays, names match exactly, subtitles by base name.
PlayListServices makeDefaults() {
    PlayListServices s;
    s.allocMediaListFromFolderList = [](const QVariantList& list) { return list; };
    s.allocMusicListFromFolderList = [](const QVariantList& list) {
        QVariantList out;
        for (const QVariant& e : list)
            if (ExtChecker::isMusic(e.toMap().value(QStringLiteral("name")).toString())) out << e;
        return out;
    };
    s.getFileIndexFromFolderList = [](const QString& name, const QVariantList& list) {
        for (int i = 0; i < list.size(); ++i)
            if (list[i].toMap().value(QStringLiteral("name")).toString() == name) return i;
        return -1;
    };
    s.findSubIndex = [](const QString&, const QVariantList&) { return -1; };
    s.sortWithMode = [](QVariantList&, int) {};
    return s;
}

} // namespace

// Built on the first call, so code that runs during static initialisation can already use it. The
// reference is writable: replacing a member changes it for every later caller.
PlayListServices& PlayListServices::shared() {
    static PlayListServices services = makeDefaults();
    return services;
}

// An entry without a numeric size also gives 0, so 0 alone does not prove the index was bad.
qint64 playListLength(const QVariantList& list, int index) {
    if (index < 0 || index >= list.size()) return 0;
    return list[index].toMap().value(QStringLiteral("size")).toLongLong();
}

QString playListName(const QVariantList& list, int index) {
    if (index < 0 || index >= list.size()) return QString();
    return list[index].toMap().value(QStringLiteral("name")).toString();
}
