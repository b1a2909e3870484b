/*
 * Serves a shared folder as listing pages with an upload form, sends single files and stores
 * posted ones. For an upload, prepareForBodyWithSize() records the folder, processDataChunk()
 * feeds the multipart parser, whose callbacks open and fill a hidden temporary file, and
 * httpResponseForMethod() has finishUpload() give it its final name. This state lives in
 * m_multipartData between the calls. The first failure is remembered there and appears as a notice
 * on the page that answers the request.
 */
#include "sharing/MyHTTPConnection.h"

#include "FolderView/FolderUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/NotificationCenter.h"
#include "sharing/MultipartBody.h"
#include "sharing/SharePaths.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// State of one upload. It owns the descriptor and the temporary file: destruction closes and
// deletes them unless finishUpload() has detached them by setting fd to -1 and clearing tempPath.
struct MyHTTPConnection::Upload {
    MultipartBody body;
    QString folder;
    QString name;
    int fd = -1;
    QString tempPath;
    QString error;
    int status = 200;

    ~Upload() { discard(); }
    // Can run repeatedly, since both members are reset to values that the tests skip.
    void discard() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (!tempPath.isEmpty()) ::unlink(tempPath.toUtf8().constData());
        tempPath.clear();
    }
    // Keeps the first reason and its status, as later failures may only follow from it. The file
    // goes at once, and with fd at -1 the remaining bytes are ignored.
    void fail(const QString& why, int code) {
        if (error.isEmpty()) {
            error = why;
            status = code;
        }
        discard();
    }
};

MyHTTPConnection::MyHTTPConnection(platform::Socket* socket, HTTPServer* server) : HTTPConnection(socket, server) {}
MyHTTPConnection::~MyHTTPConnection() = default;

bool MyHTTPConnection::supportsMethod(const QByteArray& method, const QString& path) {
    return method == "POST" || HTTPConnection::supportsMethod(method, path);
}

bool MyHTTPConnection::supportsPOST(const QString&, uint64_t) {
    // Replacing the pointer destroys an earlier Upload, which also deletes its unfinished
    // temporary file.
    m_multipartData = std::make_unique<Upload>();
    return true;
}

bool MyHTTPConnection::isThisFolderLocking(const QString& folder, const QString& name) const {
    return FolderUtils::findLock(currentFolderLocks(), folder + u'/' + name) >= 0;
}

// Returns the folder whose page belongs to the path, and puts the item itself into mapped. For
// "/a/b.txt" mapped is the file and the result is the folder of "/a". An empty result means that
// no folder could be determined.
QString MyHTTPConnection::folderForRequestPath(const QString& path, QString* mapped) const {
    if (!server() || !path.startsWith(u'/')) return QString(); // not a path the request could name
    const SharePaths paths(server()->documentRoot());
    if (path == QLatin1String("/")) {
        if (mapped) *mapped = paths.root();
        return paths.root();
    }
    const QString file = filePathForURI(path);
    if (file.isEmpty()) return QString();
    if (mapped) *mapped = file;
    // Without a final slash even a folder yields its parent. The page's links are relative and a
    // browser resolves them from the last slash, so they fit the parent's listing.
    if (path.endsWith(u'/') || file == paths.root()) return file;
    const QString parent = QFileInfo(file).path();
    return paths.resolve(parent).value_or(QString());
}

// --- Pages ---

QString MyHTTPConnection::createBrowseableIndex(const QString& folder, const QString& notice) {
    QString page;
    page += QStringLiteral("<html><head>");
    page += QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\" />");
    page += QStringLiteral("<title>Kestrel's Folder %1</title>").arg(QString());
    page += QStringLiteral("<style>html {background-color:#eeeeee} body { background-color:#FFFFFF; "
                           "font-family:Tahoma,Arial,Helvetica,sans-serif; font-size:18x; margin-left:15%; "
                           "margin-right:15%; border:3px groove #006600; padding:15px; } </style>");
    page += QStringLiteral("</head><body>");
    page += QStringLiteral("<h2>\u25B6 Kestrel's Folder %1</h2><br>").arg(QString());
    if (!notice.isEmpty()) page += QStringLiteral("<p id=\"notice\"><b>%1</b></p>").arg(http::htmlEscape(notice));
    page += QStringLiteral("<table border=0>");
    page += QStringLiteral("<tr><td><a href=\"..\">..</a></td><td></td><td></td></tr>\n");

    const SharePaths paths(server() ? server()->documentRoot() : folder);
    // Hidden and system entries are requested too, so that apart from "." and ".." isHiddenEntry()
    // alone decides what is left out.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return intSort(a, b) < 0; });
    for (const QString& name : names) {
        if (paths.isHiddenEntry(folder, name)) continue;
        const QFileInfo info(folder + u'/' + name);
        const bool isDir = info.isDir();
        const QString shown = isDir ? name + u'/' : name;
        // The slash makes folderForRequestPath() open the folder itself and not its parent. It is
        // added after encoding, which would turn it into "%2F".
        const QString href = QString::fromLatin1(http::hrefSegment(name)) + (isDir ? QStringLiteral("/") : QString());
        // Both values go into one arg() call. With chained calls, a "%20" in the link would be
        // taken for another place marker.
        page += QStringLiteral("<tr><td width=\"500\"><font size = \"2\"><a href=\"%1\">%2</a></font></td>\n")
                    .arg(http::htmlEscape(href), http::htmlEscape(shown));
        // The limits are exclusive: 1536 bytes show as 1.5 KB, and exactly 1048576 bytes still
        // show as 1024.0 KB.
        const float s = static_cast<float>(info.size());
        QString size;
        if (s > 1073741824.0f)
            size = QString::asprintf("%4.2f GB", s / 1073741824.0f);
        else if (s > 1048576.0f)
            size = QString::asprintf("%8.1f MB", s / 1048576.0f);
        else
            size = QString::asprintf("%8.1f KB", s / 1024.0f);
        page += QStringLiteral("<td width=\"100\" align=\"right\"><font size = \"2\"><b>  %1</b>,</font></td> \n")
                    .arg(size);
        const QDateTime modified = info.lastModified();
        page += QStringLiteral("<td width=\"300\" align=\"left\">&nbsp;<font size = \"2\">%1</font></td></tr> \n")
                    .arg(http::htmlEscape(
                        platform::formatDate(modified, platform::DateStyle::Medium, platform::DateStyle::Short)));
    }
    page += QStringLiteral("</table><br>");
    // An empty action posts to the page's own address, so the file lands in the folder being
    // shown.
    page += QStringLiteral("<form action=\"\" method=\"post\" enctype=\"multipart/form-data\" name=\"form1\" "
                           "id=\"form1\">");
    page += QStringLiteral("<label><b>Upload file  </b><br><hr></hr>");
    page += QStringLiteral("<input type=\"file\" name=\"file\" id=\"file\" />");
    page += QStringLiteral("</label>");
    page += QStringLiteral("<label>");
    page += QStringLiteral("<input type=\"submit\" name=\"button\" id=\"button\" value=\"Submit\" />");
    page += QStringLiteral("</label>");
    page += QStringLiteral("<label><hr></hr>");
    page += QStringLiteral("<h5>") + http::htmlEscape(platform::localized(QStringLiteral("WifiWebRetry"))) +
            QStringLiteral("</h5> </label>");
    page += QStringLiteral("</form>");
    // Called for its side effect: it leaves a fresh, empty upload state behind.
    supportsPOST(folder, 0);
    page += QStringLiteral("</body></html>");
    return page;
}

// A non-zero content length marks an upload, whatever the method. Its outcome only sets the notice
// and status, so a failed upload still gets a listing page if the path can be mapped. A null
// result means there is nothing to send.
std::unique_ptr<HTTPResponse> MyHTTPConnection::httpResponseForMethod(const QByteArray& method, const QString& path) {
    QString notice;
    int status = 200;
    const bool upload = requestContentLength() != 0;
    if (upload) {
        // The parser has no lines until the part's header is complete, so a body that ended
        // earlier is dropped here without a notice.
        if (!m_multipartData || m_multipartData->body.lines().size() < 2) {
            m_multipartData.reset();
            setRequestContentLength(0);
            return nullptr;
        }
        notice = finishUpload(status);
        // Clears the mark tested above now that the body has been used up.
        setRequestContentLength(0);
    }
    QString mapped;
    const QString folder = folderForRequestPath(path, &mapped);
    if (mapped.isEmpty()) return nullptr;
    // A path that names nothing in the share is not found: no page of an empty or a containing folder for it.
    if (!QFileInfo::exists(mapped)) return nullptr;
    // After an upload or a POST the page is sent even if the path names a file, so that the notice
    // can be seen.
    if (!upload && method != "POST") {
        struct stat st {};
        // stat follows symbolic links. Only regular files are sent, which keeps FIFOs, whose
        // opening can block, and devices out.
        if (path != QLatin1String("/") && ::stat(mapped.toUtf8().constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            auto file = std::make_unique<HTTPFileResponse>(mapped);
            if (file->isOpen()) return file;
            return nullptr;
        }
        if (QFileInfo(mapped).fileName() == QLatin1String("favicon.ico")) {
            qInfo("Request for favicon.ico");
            return nullptr;
        }
    }
    if (folder.isEmpty()) return nullptr;
    const QString root = SharePaths(server()->documentRoot()).root();
    // Keeps the part below the share's root: with root "/srv/share", the folder "/srv/share/a"
    // leaves "/a", and the root itself leaves an empty string.
    m_currentPath = folder.mid(root.size());
    return std::make_unique<HTTPDataResponse>(createBrowseableIndex(folder, notice).toUtf8(), status);
}

// --- Uploads ---

void MyHTTPConnection::prepareForBodyWithSize(uint64_t size) {
    // The state has to be renewed first, because the folder is stored in it. If the path can't be
    // mapped the folder stays empty, and startStoring() reports that later.
    supportsPOST(requestPath(), size);
    m_multipartData->folder = folderForRequestPath(requestPath());
}

// An empty result has two meanings: with error untouched no file was named, with error set the
// name was refused.
QString MyHTTPConnection::uploadFileName(const QByteArray& dispositionLine, QString* error) {
    QString text = QString::fromUtf8(dispositionLine);
    const qsizetype at = text.lastIndexOf(QLatin1String("; filename="));
    // 11 is the length of "; filename=". If that text is missing, the first quoted string of the
    // line is used.
    if (at >= 0) text = text.mid(at + 11);
    const qsizetype q1 = text.indexOf(u'"');
    const qsizetype q2 = q1 < 0 ? -1 : text.indexOf(u'"', q1 + 1);
    if (q1 < 0 || q2 < 0) return QString();
    text = text.mid(q1 + 1, q2 - q1 - 1);
    // Only the last component counts: a name never chooses the folder.
    text = text.mid(std::max(text.lastIndexOf(u'\\'), text.lastIndexOf(u'/')) + 1);
    if (text.isEmpty()) return QString();
    bool control = false;
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) control = true;
    // Any leading dot is refused, so an upload can't create a hidden file. Length is counted in
    // UTF-8 bytes: 200 two-byte letters make 400 and are too long.
    if (text == QLatin1String(".") || text == QLatin1String("..") || text.startsWith(u'.') || control ||
        text.toUtf8().size() > 255) {
        if (error) *error = QStringLiteral("The name \"%1\" cannot be stored here.").arg(text);
        return QString();
    }
    return text;
}

// Runs once, when the part's header is complete. Every early return leaves fd at -1, which makes
// writeUploadBytes() skip the file's bytes.
void MyHTTPConnection::startStoring(Upload& u) {
    QString why;
    // The disposition line is normally the part's first header; some clients put another header first.
    const QList<QByteArray>& lines = u.body.lines();
    // Index 0 holds the boundary. value() gives an empty array where operator[] would be out of
    // range.
    QByteArray disposition = lines.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].toLower().startsWith("content-disposition:")) {
            disposition = lines[i];
            break;
        }
    }
    u.name = uploadFileName(disposition, &why);
    // A form sent without a file has an empty name and no reason; finishUpload() then answers that
    // no file was chosen.
    if (u.name.isEmpty()) {
        if (!why.isEmpty()) u.fail(why, 400);
        return;
    }
    if (u.folder.isEmpty() || !QFileInfo(u.folder).isDir()) {
        u.fail(QStringLiteral("This folder cannot take uploads."), 404);
        return;
    }
    // The bytes go to a hidden file first; the upload takes its name only when it is complete.
    u.fd = createHiddenTemporary(u.folder, u.name, &u.tempPath);
    if (u.fd < 0) {
        // errno is saved at once, since the calls that follow may change it.
        const int e = errno;
        // Cleared so that discard(), called by fail(), has no path to delete when no file was
        // created.
        u.tempPath.clear();
        u.fail(QStringLiteral("The file could not be created: %1").arg(QString::fromLocal8Bit(std::strerror(e))), 500);
        return;
    }
    setProgressName(uploadFilenameUTF8, u.folder + u'/' + u.name);
}

void MyHTTPConnection::writeUploadBytes(Upload& u, const char* data, qsizetype size) {
    // write may take only part of the data, so the loop goes on with the rest; a call interrupted
    // by a signal is repeated.
    while (u.fd >= 0 && size > 0) {
        const ssize_t n = ::write(u.fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing without an error is treated as a full disk and so leads
            // to status 507.
            const int e = n < 0 ? errno : ENOSPC;
            u.fail(QStringLiteral("The file could not be written: %1").arg(QString::fromLocal8Bit(std::strerror(e))),
                   e == ENOSPC || e == EDQUOT ? 507 : 500);
            return;
        }
        data += n;
        size -= n;
    }
}

void MyHTTPConnection::processDataChunk(const QByteArray& chunk) {
    // If no state was prepared, it is made here, folder included, so the chunk can still be
    // stored.
    if (!m_multipartData) {
        qWarning("abnormal multipartdata");
        supportsPOST(requestPath(), requestContentLength());
        m_multipartData->folder = folderForRequestPath(requestPath());
    }
    Upload& u = *m_multipartData;
    // The callbacks run inside feed(), so capturing u by reference is enough.
    u.body.feed(chunk, {[this, &u](const QList<QByteArray>&) { startStoring(u); },
                        [this, &u](const char* data, qsizetype size) { writeUploadBytes(u, data, size); }});
}

QString MyHTTPConnection::finishUpload(int& status) {
    // Ownership moves to this function, so each failing return below destroys the Upload and with
    // it the temporary file.
    std::unique_ptr<Upload> u = std::move(m_multipartData);
    for (const QByteArray& line : u->body.lines())
        qInfo("%s", line.constData());
    // Errors come before the empty-name test because a refused name is empty too and would be
    // reported as no file chosen.
    if (!u->error.isEmpty()) {
        status = u->status;
        return QStringLiteral("Upload failed: %1").arg(u->error);
    }
    if (u->name.isEmpty()) return QStringLiteral("No file was chosen.");
    // Without the closing boundary the data may be cut short, so it is not given its final name.
    if (!u->body.finished() || u->fd < 0) {
        status = 400;
        return QStringLiteral("Upload failed: the file \"%1\" did not arrive whole; nothing was stored.").arg(u->name);
    }
    const int fd = u->fd;
    // Detached before closing, so the destructor can't close the same number again. The result of
    // close is checked because some file systems report write errors only then.
    u->fd = -1;
    if (::close(fd) != 0) {
        const int e = errno;
        status = e == ENOSPC ? 507 : 500;
        return QStringLiteral("Upload failed: %1").arg(QString::fromLocal8Bit(std::strerror(e)));
    }
    // Never over an existing file: a second upload of a name gets "name (1).ext" and so on.
    const QString stored = QString::fromStdString(
        platform::renameToFreeName(u->tempPath.toStdString(), u->folder.toStdString(), u->name.toStdString()));
    if (stored.isEmpty()) {
        status = 500;
        return QStringLiteral("Upload failed: \"%1\" could not be stored.").arg(u->name);
    }
    // The file now has its final name; with the old path cleared, the destructor has nothing left
    // to delete.
    u->tempPath.clear();
    setProgressName(uploadFilenameUTF8, u->folder + u'/' + stored);
    platform::NotificationCenter::defaultCenter().post("NewFileUploaded");
    if (stored != u->name)
        return QStringLiteral("Stored \"%1\" as \"%2\": a file of that name is already here.").arg(u->name, stored);
    return QStringLiteral("Stored \"%1\".").arg(stored);
}
