/*
 * Holds the text and path rules for browsing network sources: folder labels, playable addresses,
 * logins typed into an address, and the dictionaries that describe downloads and streams. The
 * functions keep no state and work on a HandleFacts snapshot or plain strings; factsOf at the end
 * fills that snapshot from a live handler. The keys written by downloadElements and
 * streamingElement are the ones Downloader::startWithSize reads, so both sides must change
 * together.
 */
#include "WIFIView/HubRules.h"

#include <QUrl>

namespace hub {

// Trailing slashes are dropped first, so "/a/b/" gives "/a". "/a" and "/" both give "/", and a
// name without a slash gives an empty string.
QString parentPath(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const int slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QLatin1String("");
    if (slash == 0) return QStringLiteral("/");
    return p.left(slash);
}

// "/a/b/" gives "b" and "/" stays "/". A path without a slash comes back whole, because
// lastIndexOf returns -1 and the cut then starts at 0.
QString lastComponent(const QString& path) {
    if (path.isEmpty()) return QLatin1String("");
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (p == QLatin1String("/")) return p;
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

// A base address wins over the type, so a server shows as "nas:21"; the fixed names are for
// sources without one.
QString sourceName(const HandleFacts& h) {
    if (!h.base.isEmpty()) return QStringLiteral("%1:%2").arg(h.base).arg(h.port);
    if (h.type == QLatin1String("DLNA")) return QStringLiteral("DLNA Server");
    if (h.type == QLatin1String("DROPBOX")) return QStringLiteral("Dropbox");
    if (h.type == QLatin1String("GOOGLEDRIVE")) return QStringLiteral("Google Drive");
    return QStringLiteral("Home");
}

// The title is filled only at the root and the back text only below it. For "/Music/Jazz" the back
// text is "Music"; for a relative "Music" the parent is empty, so the source's name stands in.
ListingLabels listingLabels(const HandleFacts& h, const QString& currentPath) {
    ListingLabels out;
    out.atRoot = currentPath.isEmpty() || currentPath == h.prefix;
    if (out.atRoot) {
        out.title = (!h.base.isEmpty() && !currentPath.isEmpty()) ? currentPath : sourceName(h);
        return out;
    }
    const QString back = lastComponent(parentPath(currentPath));
    out.backText = back.isEmpty() ? sourceName(h) : back;
    return out;
}

namespace {

// The listed characters stay as they are, "/" above all, so folder separators survive; a space,
// "?", "#" or "%" in a folder name is escaped.
QString encodePath(const QString& folder) {
    return QString::fromLatin1(QUrl::toPercentEncoding(folder, "/!$&'()*+,;=:@"));
}

QString encodeUserinfo(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text)); // every reserved character, "@", ":", "/" and "%"
}

} // namespace

QString playPath(const HandleFacts& h) {
    if (h.type == QLatin1String("FTP")) {
        // The FTP reader takes the path as it is (it encodes it for the wire itself).
        QString url = QStringLiteral("ftp://%1:%2/").arg(h.base).arg(h.port);
        if (!h.current.isEmpty()) url += h.current + (h.current.endsWith(QLatin1Char('/')) ? "" : "/");
        return url;
    }
    QString host = h.base;
    QString scheme = QStringLiteral("http://");
    // The scheme is taken off the base because the login has to stand between it and the host.
    if (host.startsWith(QLatin1String("https://"))) {
        host = host.mid(8);
        scheme = QStringLiteral("https://");
    }
    QString url = scheme;
    if (!h.user.isEmpty() || !h.password.isEmpty())
        url += encodeUserinfo(h.user) + QLatin1Char(':') + encodeUserinfo(h.password) + QLatin1Char('@');
    url += QStringLiteral("%1:%2/").arg(host).arg(h.port);
    QString folder = h.current;
    // The address already ends in "/" after the port, so leading slashes would double it.
    while (folder.startsWith(QLatin1Char('/')))
        folder = folder.mid(1);
    if (!folder.isEmpty()) url += encodePath(folder) + (folder.endsWith(QLatin1Char('/')) ? "" : "/");
    return url;
}

FormLogin loginOutOfAddress(const QString& address, const QString& user, const QString& password) {
    FormLogin out{address, user, password};
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    // The search for "@" stops at the first slash after the host, so an "@" in the path is not
    // taken for a login.
    qsizetype end = address.indexOf(u'/', start);
    if (end < 0) end = address.size();
    const QString hostPart = address.mid(start, end - start);
    const qsizetype lastAt = hostPart.lastIndexOf(u'@');
    if (lastAt < 0 || lastAt + 1 == hostPart.size()) return out; // no login, or nothing after it to connect to
    if (user.isEmpty() && hostPart.count(u'@') == 1) {
        // A user name ends at the first ":"; everything after it is the password, ":" included.
        const QString login = hostPart.left(lastAt);
        const qsizetype colon = login.indexOf(u':');
        if (colon >= 0) {
            out.user = login.left(colon);
            if (password.isEmpty()) out.password = login.mid(colon + 1);
        } else {
            out.user = login;
        }
    }
    out.address = address.left(start) + hostPart.mid(lastAt + 1) + address.mid(end);
    return out;
}

// Turns listed entries into download jobs, leaving out those without a name or a needed URL and
// counting them in `skipped`. An unknown type returns early with an empty list and leaves
// `skipped` unwritten, so callers should set it beforehand.
QList<QVariantMap> downloadElements(const HandleFacts& h, const QVariantList& entries, const QString& folder,
                                    int* skipped) {
    QList<QVariantMap> out;
    int left = 0;
    const QString& t = h.type;
    const bool login = t == QLatin1String("FTP") || t == QLatin1String("WEBDAV");
    const bool known =
        login || t == QLatin1String("DLNA") || t == QLatin1String("DROPBOX") || t == QLatin1String("GOOGLEDRIVE");
    if (!known) return out;
    for (const QVariant& v : entries) {
        const QVariantMap entry = v.toMap();
        const QString name = entry.value(QStringLiteral("name")).toString();
        if (name.isEmpty()) {
            ++left;
            continue;
        }
        QVariantMap e;
        e[QStringLiteral("name")] = name;
        e[QStringLiteral("size")] = entry.value(QStringLiteral("size")).toLongLong();
        e[QStringLiteral("type")] = t;
        e[QStringLiteral("download_folder")] = folder;
        if (login) {
            e[QStringLiteral("address")] = h.base;
            e[QStringLiteral("port")] = h.port;
            // The key is written even without a user, which makes Downloader pass an empty login
            // rather than a null one.
            e[QStringLiteral("user")] = h.user.isNull() ? QLatin1String("") : h.user;
            e[QStringLiteral("password")] = h.password.isNull() ? QLatin1String("") : h.password;
            e[QStringLiteral("encoding")] = h.encoding;
            e[QStringLiteral("passive")] = h.passive;
        }
        // These types are downloaded by listing this folder again and looking the name up in it,
        // so the job must remember where it was found.
        if (login || t == QLatin1String("DROPBOX")) e[QStringLiteral("current")] = h.current;
        if (t == QLatin1String("DLNA") || t == QLatin1String("GOOGLEDRIVE")) {
            const auto& lookup = t == QLatin1String("DLNA") ? h.uti : h.downloadUrl;
            const QString url = lookup ? lookup(name) : QString();
            if (url.isEmpty()) { // no URL for this entry: it is left out rather than queued as a job that cannot run
                ++left;
                continue;
            }
            e[QStringLiteral("download_url")] = url;
        }
        out << e;
    }
    if (skipped) *skipped = left;
    return out;
}

// Carries no name or size: Downloader takes the name from the URL and treats the size as unknown.
QVariantMap streamingElement(const QString& url, const QString& folder) {
    return {{QStringLiteral("download_folder"), folder},
            {QStringLiteral("type"), QStringLiteral("Streaming")},
            {QStringLiteral("download_url"), url}};
}

// The whole URL serves as the entry's name, and the size is the same fixed figure for each entry,
// not a measured one.
QVariantList streamingPlayList(const QStringList& urls) {
    QVariantList list;
    for (const QString& url : urls)
        list << QVariantMap{{QStringLiteral("name"), url},
                            {QStringLiteral("type"), QStringLiteral("NSFileTypeRegular")},
                            {QStringLiteral("size"), static_cast<qint64>(1048576)}};
    return list;
}

} // namespace hub

#include "FolderView/FolderView.h"
#include "WIFIView/NetDriveHandler.h"

namespace hub {

// A null handler gives default facts with no lookups set, which is why downloadElements tests a
// lookup before calling it.
HandleFacts factsOf(const NetDriveHandler* d, const FolderView* shown) {
    HandleFacts h;
    if (!d) return h;
    h.type = d->getType();
    h.base = d->getBase();
    // A folder view, when given, decides the current path; the handler's own is used only without
    // one.
    h.current = shown ? shown->currentPath() : d->getCurrent();
    h.user = d->getUser();
    h.password = d->getPassword();
    h.prefix = d->prefix();
    h.port = d->getPort();
    h.encoding = d->getEncoding();
    h.passive = d->getPassive();
    // Both lookups keep the bare handler pointer, so they must not be called after the handler is
    // gone, even though the other facts are held by value.
    h.uti = [d](const QString& name) { return d->getUTI(name); };
    h.downloadUrl = [d](const QString& name) { return d->getDownloadURL(name); };
    return h;
}

} // namespace hub
