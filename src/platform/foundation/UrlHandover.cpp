#include "platform/foundation/UrlHandover.h"

#include "platform/foundation/FileNames.h"

#include "platform/foundation/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Wire form: each URL as one UTF-8 line ending in "\n", then an empty line; the receiver answers "OK\n" once it has
// taken them, so the sender can exit knowing they arrived.

namespace platform {

namespace {

// A folder only this user can reach: a folder itself (not a link to one), this user's, closed to group and others.
bool isPrivateFolder(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(qintptr fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return fd >= 0 && getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           cred.uid == geteuid();
}

// The file a socket name stands for, as QLocalServer places it.
QByteArray socketPath(const QString& name) {
    return QFile::encodeName(name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name);
}

// Without a runtime folder of the user's own the socket lives in a private folder that this user makes in the
// temporary folder under a name no one can foresee (a fixed name there could be taken first by another user); a link
// in the user's cache folder says where. The link's name holds the machine as well, for a home shared by several.
// Starts at the same moment take turns at the link, so that a second one finds the folder the first has just made
// rather than placing a link to its own (and listening where no later start looks).
QString privateFolderName(const QByteArray& scope) {
    QByteArray machine = QSysInfo::machineUniqueId();
    if (machine.isEmpty()) machine = QSysInfo::machineHostName().toUtf8();
    const QByteArray tag = QCryptographicHash::hash(scope + '\n' + machine, QCryptographicHash::Sha1).toHex().left(12);
    const QByteArray link = QFile::encodeName(QString::fromStdString(cachesPath())) + "/handover-" + tag;
    const QByteArray socketName = "/handover.sock";
    // Held until the descriptor closes on return (or the process ends). Without it (a cache folder that cannot be
    // written) a link still goes in place, as before.
    const int turn = ::open((link + ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (turn >= 0)
        while (::flock(turn, LOCK_EX) != 0 && errno == EINTR) {
        }
    const auto done = qScopeGuard([turn] {
        if (turn >= 0) ::close(turn);
    });
    char target[4096];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    if (n > 0 && n < static_cast<ssize_t>(sizeof target)) {
        const QByteArray path(target, static_cast<int>(n));
        if (path.startsWith('/') && path.endsWith(socketName) && isPrivateFolder(path.chopped(socketName.size())))
            return QFile::decodeName(path);
    }
    // None yet, or one gone with the temporary folder's contents (or not this user's): a new one.
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/kestrel-XXXXXX";
    if (!::mkdtemp(folder.data())) return {};
    const QByteArray path = folder + socketName;
    const QByteArray fresh = link + ".new" + QByteArray::number(::getpid());
    ::unlink(fresh.constData());
    if (::symlink(path.constData(), fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0) {
        ::unlink(fresh.constData());
        ::rmdir(folder.constData());
        return {};
    }
    return QFile::decodeName(path);
}

} // namespace

QString UrlHandover::defaultName() {
    const QByteArray forced = qgetenv("KESTREL_HANDOVER_NAME");
    if (!forced.isEmpty()) return QString::fromLocal8Bit(forced);
    // One running instance per user, display and Documents root: two displays (or two libraries) of the same user
    // each get their own. Only the display's name is read, so handing over needs no display connection.
    QByteArray display = qgetenv("WAYLAND_DISPLAY");
    if (display.isEmpty()) display = qgetenv("DISPLAY");
    const QByteArray scope = display + '\n' + QByteArray::fromStdString(documentsPath());
    const QString tag = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha1).toHex().left(12));
    // A runtime folder counts only when it is this user's alone: su and sudo shells may pass on another user's.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return QFile::decodeName(runtime) + QStringLiteral("/kestrel-%1.sock").arg(tag);
    return privateFolderName(scope);
}

QStringList UrlHandover::urlsFromArguments(const QStringList& arguments) {
    QStringList urls;
    bool optionsDone = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (!optionsDone && arg == QLatin1String("--")) {
            optionsDone = true;
            continue;
        }
        if (!optionsDone && arg.startsWith(QLatin1Char('-'))) continue;
        if (arg.isEmpty()) continue;
        // A plain path (no "scheme:" in front) names a local file, relative to where the command was given.
        static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
        if (scheme.match(arg).hasMatch())
            urls << arg;
        else if (const QString path = QFileInfo(arg).absoluteFilePath(); hasEscapedBytes(path))
            // A name that is not UTF-8: its own bytes, percent-encoded (QUrl would replace them).
            urls << QStringLiteral("file://") + QString::fromLatin1(fileNameBytes(path).toPercentEncoding("/"));
        else
            urls << QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    }
    return urls;
}

bool UrlHandover::sendToRunningInstance(const QStringList& urls, const QString& name, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // A socket of another user is no running instance of ours, whatever it answers: it gets nothing.
    if (!peerIsThisUser(socket.socketDescriptor())) {
        socket.abort();
        return false;
    }
    QByteArray payload;
    for (const QString& url : urls) {
        QByteArray line = url.toUtf8();
        line.replace('\n', ' ').replace('\r', ' ');
        payload += line + '\n';
    }
    payload += '\n';
    socket.write(payload);
    // The running instance may be slow to answer: a busy machine, a keyring prompt holding its window, a stop in a
    // debugger. Its end of the socket stays open for as long as it lives, and once awake it takes what was written,
    // so opening the URLs here as well would play them twice. Only an end closed without "OK" means not taken.
    QElapsedTimer clock;
    clock.start();
    bool told = false;
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (socket.state() != QLocalSocket::ConnectedState) {
            reply += socket.readAll();
            if (reply.contains('\n')) break;
            return false;
        }
        const int slice = std::max(1, std::min(timeoutMs, 500));
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(slice);
        else if (socket.waitForReadyRead(slice))
            reply += socket.readAll();
        if (!told && clock.elapsed() >= timeoutMs && !reply.contains('\n')) {
            std::fprintf(stderr, "Waiting for the running Kestrel to take the URL(s)\n");
            told = true;
        }
    }
    socket.disconnectFromServer();
    return reply.startsWith("OK");
}

UrlHandover::UrlHandover(const QString& name, QObject* parent) : QObject(parent), m_name(name) {}

UrlHandover::~UrlHandover() {
    if (m_server) m_server->close();
}

bool UrlHandover::isListening() const {
    return m_server && m_server->isListening();
}

bool UrlHandover::listen() {
    if (isListening()) return true;
    if (m_name.isEmpty()) return false;
    if (!m_server) {
        m_server = new QLocalServer(this);
        // Only this user may connect.
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = m_server->nextPendingConnection())
                accept(s);
        });
    }
    // Someone answers: another instance runs, or another user holds the name; either way it is not ours to take.
    // Nobody answers: a crashed instance may have left its socket behind, which is removed, but only when it is this
    // user's. (Listening with access options replaces an existing socket file, so this has to be asked first.)
    {
        QLocalSocket probe;
        probe.connectToServer(m_name);
        if (probe.waitForConnected(500)) {
            if (!peerIsThisUser(probe.socketDescriptor()))
                std::fprintf(stderr, "The URL hand-over socket is held by another user\n");
            probe.abort();
            return false;
        }
    }
    struct stat st {};
    if (::lstat(socketPath(m_name).constData(), &st) == 0 && st.st_uid != geteuid()) {
        std::fprintf(stderr, "The URL hand-over socket is held by another user\n");
        return false;
    }
    QLocalServer::removeServer(m_name);
    return m_server->listen(m_name);
}

void UrlHandover::accept(QLocalSocket* socket) {
    // Take URLs only from our own user: the socket's permissions say so already, the peer's credentials confirm it.
    if (!peerIsThisUser(socket->socketDescriptor())) {
        std::fprintf(stderr, "URL hand-over refused from another user\n");
        socket->abort();
        socket->deleteLater();
        return;
    }
    m_clients.removeAll(nullptr);
    while (m_clients.size() >= kMaxConnections) {
        QLocalSocket* oldest = m_clients.takeFirst();
        oldest->abort();
        oldest->deleteLater();
    }
    m_clients.append(socket);
    // Qt buffers no more than one line's worth, so a peer that never ends its line holds no more than that.
    socket->setReadBufferSize(kMaxUrlBytes + 2);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
    QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    if (socket->bytesAvailable() > 0) readLines(socket);
}

int UrlHandover::connectionCount() const {
    int n = 0;
    for (const QPointer<QLocalSocket>& s : m_clients)
        if (s && s->state() == QLocalSocket::ConnectedState) ++n;
    return n;
}

void UrlHandover::readLines(QLocalSocket* socket) {
    QPointer<QLocalSocket> guard(socket);
    while (guard && socket->bytesAvailable() > 0) {
        if (!socket->canReadLine()) {
            // An over-long line is dropped as it comes, up to its end.
            if (socket->bytesAvailable() >= kMaxUrlBytes + 2) {
                socket->setProperty("kestrelDropLine", true);
                socket->readAll();
            }
            return;
        }
        QByteArray line = socket->readLine();
        if (socket->property("kestrelDropLine").toBool() || line.size() > kMaxUrlBytes + 2) {
            socket->setProperty("kestrelDropLine", false);
            continue;
        }
        line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) {
            socket->write("OK\n");
            socket->flush();
            socket->disconnectFromServer();
            return;
        }
        emit urlReceived(QString::fromUtf8(line));
    }
}

} // namespace platform
