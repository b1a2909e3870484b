// The desktop entry's MimeType list against what the library plays, through the system's MIME globs: a type that
// names an extension the library plays is offered, and every type offered names one.
#include "shell/ExtChecker.h"

#include <QFile>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

bool played(const QString& extension) {
    const QString name = QStringLiteral("x.") + extension;
    return ExtChecker::isVideo(name) > 0 || ExtChecker::isMusic(name) > 0 || ExtChecker::isSubtitle(name) > 0;
}

} // namespace

TEST(DesktopEntry, MimeTypesAreTheTypesTheLibraryPlays) {
    QFile globsFile(QStringLiteral("/usr/share/mime/globs2"));
    if (!globsFile.open(QIODevice::ReadOnly)) GTEST_SKIP() << "no shared MIME database here";
    QFile entryFile(qEnvironmentVariable("KESTREL_SOURCE_DIR") +
                    QStringLiteral("/resources/desktop/kestrel.desktop.in"));
    ASSERT_TRUE(entryFile.open(QIODevice::ReadOnly));
    QSet<QString> offered;
    for (const QByteArray& line : entryFile.readAll().split('\n'))
        if (line.startsWith("MimeType="))
            for (const QString& type : QString::fromUtf8(line.mid(9)).split(u';', Qt::SkipEmptyParts))
                offered.insert(type);
    EXPECT_TRUE(offered.contains(QStringLiteral("x-scheme-handler/kestrel")));

    // type -> extensions of its "*.ext" globs
    QMap<QString, QStringList> extensions;
    for (const QByteArray& line : globsFile.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(':');
        if (line.startsWith('#') || f.size() < 3 || !f[2].startsWith("*.") || f[2].mid(2).contains('*')) continue;
        extensions[QString::fromUtf8(f[1])] << QString::fromUtf8(f[2].mid(2)).toLower();
    }
    // Left out on purpose: every text file, presentations that share the ".smi" name, and a type that claims ".ass"
    // beside the subtitles.
    const QSet<QString> leftOut{QStringLiteral("text/plain"), QStringLiteral("application/smil+xml"),
                                QStringLiteral("audio/aac")};
    for (auto it = extensions.cbegin(); it != extensions.cend(); ++it) {
        const bool plays = std::any_of(it.value().begin(), it.value().end(), played);
        if (plays && !leftOut.contains(it.key()))
            EXPECT_TRUE(offered.contains(it.key())) << qPrintable(it.key()) << " " << qPrintable(it.value().join(u' '));
    }
    for (const QString& type : offered) {
        if (type.startsWith(QLatin1String("x-scheme-handler/"))) continue;
        const QStringList ext = extensions.value(type);
        EXPECT_TRUE(std::any_of(ext.begin(), ext.end(), played)) << qPrintable(type) << " plays nothing";
    }
}
