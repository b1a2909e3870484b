/*
 * Opens the FTP control port, decides which incoming sockets get a session, and builds the text of
 * folder listings. The constructor installs its callbacks on the listening socket and starts it;
 * from then on each accepted socket passes an admission check and is either refused or wrapped in
 * an FtpConnection kept in m_connections. That list feeds the next admission check, so ended
 * sessions have to be taken out of it through closeConnection(). The listing code is separate from
 * this: it reads the folder afresh on each call and leaves the server's state alone.
 */
#include "sharing/FtpServer.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Plist.h"
#include "platform/net/Socket.h"
#include "sharing/FtpCommandLine.h"

#include <QDebug>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>

FtpServer::FtpServer(int32_t port, const QString& dir, FtpServerNotify* notifyObject, QObject* parent)
    : QObject(parent), m_notificationObject(notifyObject), m_portNumber(port), m_paths(dir) {
    // Without the plist the server still starts, with m_commands left empty.
    if (!platform::Bundle::hasResource(QStringLiteral("ftp_commands"), QStringLiteral("plist"))) {
        qWarning("ftp_commands.plist missing");
    } else {
        const QByteArray bytes = platform::Bundle::data(QStringLiteral("ftp_commands"), QStringLiteral("plist"));
        m_commands = platform::plistFromData(bytes.toStdString()).toMap();
    }
    m_listenSocket = new platform::ListeningSocket(this);
    // The filter and the accept callback are set before listen(), so no peer can arrive while they
    // are missing.
    m_listenSocket->peerFilter = [](const QHostAddress& peer) { return platform::isLocalNetworkPeer(peer); };
    m_listenSocket->onAccepted = [this](platform::Socket* s) { accepted(s); };
    m_listenSocket->busyReply = "421 Too many connections.\r\n";
    qInfo("Listening on %u", static_cast<unsigned>(port & 0xFFFF));
    // Only the low 16 bits count, so 65557 listens on 21. A failure does not abort construction:
    // the object stays usable, with isListening() false and the reason kept in m_listenError.
    if (!m_listenSocket->listen(QHostAddress::Any, static_cast<quint16>(port & 0xFFFF))) {
        m_listenError = m_listenSocket->errorString();
        qWarning("FTP server cannot listen on %u: %s", static_cast<unsigned>(port & 0xFFFF), qPrintable(m_listenError));
    }
}

FtpServer::~FtpServer() {
    stopFtpServer();
}

bool FtpServer::isListening() const {
    return m_listenSocket && m_listenSocket->isListening();
}
quint16 FtpServer::listeningPort() const {
    return m_listenSocket ? m_listenSocket->port() : 0;
}

int FtpServer::maxConnections() {
    return sharingConnectionCapacity(4);
}

void FtpServer::accepted(platform::Socket* socket) {
    // Sessions that only sit there, logged in or not, or crowd in from one address, must not take the server from
    // everybody else.
    const QHostAddress peer = socket->peerAddress();
    const Room<FtpConnection> room = roomFor(m_connections, peer, maxConnections(), kMaxConnectionsPerPeer);
    // A refused socket gets its reply here and never becomes an FtpConnection, so it takes no
    // place in m_connections.
    if (!room.admit) {
        qWarning("FTP: refused %s (%d connections)", qPrintable(peer.toString()),
                 static_cast<int>(m_connections.size()));
        socket->closeWithReply(room.peerFull ? "421 Too many connections from your address.\r\n"
                                             : "421 Too many connections.\r\n");
        return;
    }
    if (FtpConnection* evicted = room.evict) {
        // A value of -1 means a transfer is still running or draining, so this test tells an idle
        // session from one evicted in mid-transfer.
        if (evicted->idleSince() >= 0)
            qWarning("FTP: full; closed %s, which was idle longest, for %s",
                     qPrintable(evicted->peerAddress().toString()), qPrintable(peer.toString()));
        else
            qWarning("FTP: full; ended the slowest transfer of %s, an address above its share, for %s",
                     qPrintable(evicted->peerAddress().toString()), qPrintable(peer.toString()));
        evicted->closeForNewcomer();
    }
    auto* connection = new FtpConnection(socket, this);
    m_connections.push_back(connection);
    qInfo("FS:didAcceptNewSocket  port:%i connections:%d", static_cast<int>(listeningPort()),
          static_cast<int>(m_connections.size()));
}

void FtpServer::stopFtpServer() {
    if (m_listenSocket) m_listenSocket->close();
    std::vector<FtpConnection*> all;
    // Emptying the member first means a closeConnection() call made during shutdown finds nothing
    // to erase and cannot disturb the loop. It also makes a second stop harmless.
    all.swap(m_connections);
    for (FtpConnection* c : all) {
        c->shutdown();
        c->deleteLater();
    }
}

// Only forgets the pointer and does not delete the connection; one that is no longer listed is
// ignored.
void FtpServer::closeConnection(FtpConnection* connection) {
    auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it != m_connections.end()) m_connections.erase(it);
}

void FtpServer::didReceiveFileListChanged() {
    if (m_notificationObject) m_notificationObject->didReceiveFileListChanged();
}

namespace {
QString permissionText(mode_t mode) {
    static const char letters[] = "rwxrwxrwx";
    QString s;
    // Runs from the owner's read bit (8) down to the others' execute bit (0), so 0644 gives
    // rw-r--r--. Higher mode bits are not shown.
    for (int bit = 8; bit >= 0; --bit)
        s += (mode & (1u << bit)) ? QChar::fromLatin1(letters[8 - bit]) : u'-';
    return s;
}

QString accountName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // The name points into the local buffer, so it is copied into a QString before returning. An
    // id without an account is shown as its number.
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return QString::fromLocal8Bit(pw.pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid) {
    struct group gr {};
    struct group* found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &gr, buffer, sizeof buffer, &found) == 0 && found) return QString::fromLocal8Bit(gr.gr_name);
    return QString::number(gid);
}

// Gives the number in a folder's second listing column. Hidden entries count too, unlike in
// createList(), and an empty or unreadable folder gives 1.
int entryCount(const QByteArray& folder) {
    DIR* d = ::opendir(folder.constData());
    if (!d) return 1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) ++n;
    ::closedir(d);
    return std::max(n, 1);
}

QString listTime(time_t t) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    localtime_r(&t, &tm);
    // Uses the server's local time zone and leaves out the year; tm_mon starts at 0, matching the
    // table.
    return QString::asprintf("%s %02d %02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}
} // namespace

QString FtpServer::createList(const QString& folderPath) const {
    QString lines;
    int count = 0;
    const QByteArray folder = folderPath.toUtf8();
    if (DIR* d = ::opendir(folder.constData())) {
        while (dirent* e = ::readdir(d)) {
            const QString name = QString::fromUtf8(e->d_name);
            if (m_paths.isHiddenEntry(folderPath, name)) continue;
            // Joins the raw bytes of the name, not the decoded QString, so a name that is not
            // valid UTF-8 can still be found on disk.
            const QByteArray full = folder + '/' + QByteArray(e->d_name);
            struct stat st {};
            // stat() follows links, so a link to a folder is listed as a folder. A dangling link
            // falls back to lstat() and is listed as itself; an entry that has vanished since
            // readdir() is skipped.
            if (::stat(full.constData(), &st) != 0 && ::lstat(full.constData(), &st) != 0) continue;
            const bool isDir = S_ISDIR(st.st_mode);
            // The temporaries behind these char pointers live until the end of the full
            // expression, which is after the formatting is done.
            lines += QString::asprintf("%s%s %5i %12s %12s %10llu %s ", isDir ? "d" : "-",
                                       qPrintable(permissionText(st.st_mode)), isDir ? entryCount(full) : 1,
                                       accountName(st.st_uid).toUtf8().constData(),
                                       groupName(st.st_gid).toUtf8().constData(),
                                       static_cast<unsigned long long>(st.st_size), qPrintable(listTime(st.st_mtime))) +
                     name + u'\n';
            ++count;
        }
        ::closedir(d);
    }
    // The total is the number of entries listed, not disk blocks; a folder that cannot be opened
    // yields just "total 0".
    return QString::asprintf("total %d\r\n", count) + lines;
}
