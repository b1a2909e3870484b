#include "platform/foundation/Bundle.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <mutex>

namespace platform {
namespace {

std::once_flag g_indexOnce;
QHash<QString, QString> g_index; // file name -> ":/path"

void buildIndex() {
    QDirIterator it(QStringLiteral(":/"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QString path = it.next();
        if (path.startsWith(QStringLiteral(":/qt-project.org")) || path.startsWith(QStringLiteral(":/qpdf")))
            continue;
        QString name = path.section(QLatin1Char('/'), -1);
        if (!g_index.contains(name))
            g_index.insert(name, path);
    }
}

std::mutex g_tablesLock;
QHash<QString, QHash<QString, QString>> g_tables;

const QHash<QString, QString>& table(const QString& name) {
    std::lock_guard<std::mutex> lock(g_tablesLock);
    auto it = g_tables.find(name);
    if (it == g_tables.end())
        it = g_tables.insert(name, parseStringsTable(Bundle::data(name, QStringLiteral("strings"))));
    return *it;
}

} // namespace

QString Bundle::pathForResource(const QString& name, const QString& type) {
    std::call_once(g_indexOnce, buildIndex);
    QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    return g_index.value(file);
}

bool Bundle::hasResource(const QString& name, const QString& type) { return !pathForResource(name, type).isEmpty(); }

QByteArray Bundle::data(const QString& name, const QString& type) {
    QString path = pathForResource(name, type);
    if (path.isEmpty())
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QString Bundle::shortVersion() {
    QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

QHash<QString, QString> parseStringsTable(const QByteArray& bytes) {
    QHash<QString, QString> out;
    const QString text = QString::fromUtf8(bytes);
    const int n = text.size();
    int i = 0;
    auto skipSpace = [&]() {
        while (i < n) {
            if (text[i].isSpace()) {
                ++i;
            } else if (text.mid(i, 2) == QLatin1String("/*")) {
                int end = text.indexOf(QLatin1String("*/"), i + 2);
                i = end < 0 ? n : end + 2;
            } else if (text.mid(i, 2) == QLatin1String("//")) {
                int end = text.indexOf(QLatin1Char('\n'), i);
                i = end < 0 ? n : end + 1;
            } else {
                break;
            }
        }
    };
    auto readQuoted = [&](QString& s) -> bool {
        if (i >= n || text[i] != QLatin1Char('"'))
            return false;
        ++i;
        s.clear();
        while (i < n && text[i] != QLatin1Char('"')) {
            QChar c = text[i++];
            if (c == QLatin1Char('\\') && i < n) {
                QChar e = text[i++];
                if (e == QLatin1Char('n'))
                    s += QLatin1Char('\n');
                else if (e == QLatin1Char('t'))
                    s += QLatin1Char('\t');
                else if (e == QLatin1Char('r'))
                    s += QLatin1Char('\r');
                else
                    s += e;
            } else {
                s += c;
            }
        }
        if (i >= n)
            return false;
        ++i;
        return true;
    };
    while (true) {
        skipSpace();
        if (i >= n)
            break;
        QString key, value;
        if (!readQuoted(key)) { // skip a damaged line rather than give up on the table
            int end = text.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? n : end + 1;
            continue;
        }
        skipSpace();
        if (i < n && text[i] == QLatin1Char('=')) {
            ++i;
            skipSpace();
            if (!readQuoted(value))
                continue;
        } else {
            value = key;
        }
        skipSpace();
        if (i < n && text[i] == QLatin1Char(';'))
            ++i;
        out.insert(key, value);
    }
    return out;
}

QString localized(const QString& key, const QString& tableName) {
    const auto& t = table(tableName);
    auto it = t.find(key);
    return it == t.end() ? key : *it;
}

bool hasLocalized(const QString& key, const QString& tableName) { return table(tableName).contains(key); }

QStringList localizedList(const QString& key, const QString& tableName, int limit) {
    QStringList items;
    const auto& t = table(tableName);
    for (int k = 0; k < limit; ++k) {
        // A missing key ends the list as an empty text does (a lookup would hand back the key itself).
        const auto it = t.constFind(key + QString::number(k));
        if (it == t.constEnd() || it->isEmpty()) break;
        items << *it;
    }
    return items;
}

} // namespace platform
