/*
 * Sorts URLs handed over from outside and acts on two kinds: product-scheme text is taken apart
 * into a PlayRequest, and files are moved into the INBOX folder of the Documents root.
 * classifyHandedOverURL looks at the scheme first and names the route; parseProductURL and
 * moveIntoInbox then serve their routes and report failure by an empty result. Only moveIntoInbox
 * touches the disk, and no state is kept between calls.
 */
#include "shell/HandedOverURL.h"

#include "platform/foundation/FileMove.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <cstdio>

namespace shell {

// A stray percent sequence that gives broken UTF-8 makes the decoder report an error, and the text
// then goes on with its escapes as they came, so no replacement characters end up in a path.
QString removePercentEscapes(const QString& text) {
    const QByteArray raw = QByteArray::fromPercentEncoding(text.toUtf8());
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString decoded = decoder.decode(raw);
    if (decoder.hasError()) return text;
    return decoded;
}

std::optional<PlayRequest> parseProductURL(const QString& absoluteString) {
    const QString text = removePercentEscapes(absoluteString);
    PlayRequest request;
    static const QString kUrl = QStringLiteral("?url=");
    static const QString kSub = QStringLiteral("subtitle=");
    static const QString kAux = QStringLiteral("subtitle_aux=");

    const qsizetype urlAt = text.indexOf(kUrl);
    if (urlAt >= 0) {
        const qsizetype mediaStart = urlAt + kUrl.size();
        // The one separator character before a key ends the text in front of it.
        const qsizetype subAt = text.indexOf(kSub, mediaStart);
        if (subAt < 0) {
            request.media = text.mid(mediaStart);
        } else {
            // With "subtitle=" directly after "?url=" the length would be -1, which QString::mid
            // reads as "to the end". The clamp to 0 keeps the media empty, so the request is
            // refused below.
            request.media = text.mid(mediaStart, std::max<qsizetype>(0, subAt - 1 - mediaStart));
            const qsizetype sub1Start = subAt + kSub.size();
            const qsizetype auxAt = text.indexOf(kAux, sub1Start);
            QString sub1;
            if (auxAt < 0) {
                sub1 = text.mid(sub1Start);
            } else {
                sub1 = text.mid(sub1Start, std::max<qsizetype>(0, auxAt - 1 - sub1Start));
                const QString sub2 = text.mid(auxAt + kAux.size());
                if (!sub2.isEmpty()) request.sub2 = sub2;
            }
            if (!sub1.isEmpty()) request.sub1 = sub1;
        }
    } else {
        qsizetype at = text.indexOf(QStringLiteral("://"));
        if (at >= 0) {
            request.media = text.mid(at + 3);
        } else if ((at = text.indexOf(QStringLiteral(":/"))) >= 0) {
            request.media = text.mid(at + 2);
        } else {
            request.media = text;
        }
    }
    if (request.media.isEmpty() || request.media == QLatin1String("ftp:/")) return std::nullopt;
    return request;
}

namespace {

// A file inside the system's Inbox folder of the Documents root (not a folder a user happens to call Inbox).
bool inSystemInbox(const QUrl& url, const QString& documentsRoot) {
    // Both paths are cleaned, so "Inbox/../a.mp4" counts as lying outside. The closing slash of
    // the prefix keeps a sibling such as "Inbox2" from matching, and the comparison is
    // case-sensitive.
    if (documentsRoot.isEmpty()) return false;
    const QString inbox = QDir::cleanPath(documentsRoot) + QStringLiteral("/Inbox/");
    return QDir::cleanPath(url.toLocalFile()).startsWith(inbox);
}

} // namespace

HandOverKind classifyHandedOverURL(const QUrl& url, const QString& dropboxKey, const QString& documentsRoot) {
    const QString scheme = url.scheme().toLower();
    // A file inside the Inbox falls through this test and, matching none of the network schemes
    // below, ends as Other, the route that moves it.
    if (scheme == QLatin1String("file") && !inSystemInbox(url, documentsRoot)) return HandOverKind::PlayFile;
    if (!dropboxKey.isEmpty()) {
        const QString key = dropboxKey.toLower();
        if (scheme == key || scheme == QLatin1String("db-") + key) return HandOverKind::DropboxRedirect;
    }
    if (scheme == QLatin1String("kestrel")) return HandOverKind::ProductScheme;
    if (scheme.startsWith(QLatin1String("com.googleusercontent.apps."))) return HandOverKind::GoogleRedirect;
    static const QStringList addresses = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("rtsp"),
                                          QStringLiteral("ftp"),  QStringLiteral("ftps"),  QStringLiteral("sftp"),
                                          QStringLiteral("smb")};
    if (addresses.contains(scheme) && !url.host().isEmpty()) return HandOverKind::PlayAddress;
    return HandOverKind::Other;
}

QString inboxItemName(const QUrl& url) {
    QString path = url.path(QUrl::FullyDecoded);
    // A folder's URL may end in a slash; without this step "/a/Movies/" would give an empty name
    // instead of "Movies".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || name.contains(QLatin1Char('\\')))
        return QString();
    return name;
}

QString moveIntoInbox(const QUrl& url, const QString& documentsRoot) {
    if (!url.isLocalFile()) {
        std::fprintf(stderr, "Handed-over URL ignored: only files are taken into INBOX\n");
        return QString();
    }
    const QString name = inboxItemName(url);
    if (name.isEmpty() || documentsRoot.isEmpty()) return QString();
    const QString inbox = QDir(documentsRoot).filePath(QStringLiteral("INBOX"));
    if (!QDir().mkpath(inbox)) return QString();
    const QString source = url.toLocalFile();
    const QString destination = QDir(inbox).filePath(name);
    const QFileInfo target(destination);
    // exists() follows links and is false for a link whose target is gone, so isSymLink() is asked
    // as well: such a link still occupies the name.
    if (target.exists() || target.isSymLink()) {
        std::fprintf(stderr, "INBOX already holds %s; the handed-over file stays where it is\n",
                     name.toLocal8Bit().constData());
        return QString();
    }
    // Never over an entry that appeared meanwhile, also where the file system has no no-replace rename; across file
    // systems the item is copied and then the source removed.
    if (!platform::moveItem(QFile::encodeName(source).toStdString(), QFile::encodeName(destination).toStdString()))
        return QString();
    return destination;
}

} // namespace shell
