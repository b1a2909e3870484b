#pragma once
// Resources compiled into the program (nibs, strings tables, images, help pages, plists) and the app's version.
#include <QByteArray>
#include <QString>
#include <string>

namespace platform {

class Bundle {
public:
    // ":/…" path of the resource "name.type" anywhere under resources/, or empty when there is none.
    // `type` may be empty when `name` already carries its extension.
    static QString pathForResource(const QString& name, const QString& type = QString());
    static bool hasResource(const QString& name, const QString& type = QString());
    // The resource's bytes, empty when missing.
    static QByteArray data(const QString& name, const QString& type = QString());
    // "CFBundleShortVersionString" of the app.
    static QString shortVersion();
};

// The text of `key` in the strings table `table` ("custom" unless told); the key itself when it has none.
QString localized(const QString& key, const QString& table = QStringLiteral("custom"));
// True when the table has the key, even with an empty text.
bool hasLocalized(const QString& key, const QString& table = QStringLiteral("custom"));
// The texts of K0, K1, K2 … up to the first empty or missing one (choice lists), at most `limit` items.
QStringList localizedList(const QString& key, const QString& table = QStringLiteral("custom"), int limit = 256);
// Parses the text of a strings table ("key" = "value"; with /* */ and // comments).
QHash<QString, QString> parseStringsTable(const QByteArray& text);

} // namespace platform
