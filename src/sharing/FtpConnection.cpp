// The control connection: framing, decoding, dispatch, login, and the commands that need no data link.
#include "platform/net/Socket.h"
#include "sharing/FtpCommandLine.h"
#include "sharing/FtpServer.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Five minutes without control traffic before onIdle is called.
constexpr int kControlIdleMs = 300 * 1000;
} // namespace

// Second half of the command lookup. The server's commands() maps a lower-case verb to one of
// these names, and the name selects the handler here; a command works only when both tables know
// it. The names must match exactly, including the colon.
const std::vector<std::pair<const char*, FtpConnection::Handler>>& FtpConnection::handlerTable() {
    static const std::vector<std::pair<const char*, Handler>> table = {
        {"doUser:", &FtpConnection::doUser}, {"doPass:", &FtpConnection::doPass}, {"doSyst:", &FtpConnection::doSyst},
        {"doStat:", &FtpConnection::doStat}, {"doFeat:", &FtpConnection::doFeat}, {"doNoop:", &FtpConnection::doNoop},
        {"doType:", &FtpConnection::doType}, {"doOpts:", &FtpConnection::doOpts}, {"doQuit:", &FtpConnection::doQuit},
        {"doPwd:", &FtpConnection::doPwd},   {"doCwd:", &FtpConnection::doCwd},   {"doCdUp:", &FtpConnection::doCdUp},
        {"doMlst:", &FtpConnection::doMlst}, {"doDele:", &FtpConnection::doDele}, {"doMkdir:", &FtpConnection::doMkdir},
        {"doRnfr:", &FtpConnection::doRnfr}, {"doRnto:", &FtpConnection::doRnto}, {"doSize:", &FtpConnection::doSize},
        {"doPasv:", &FtpConnection::doPasv}, {"doEpsv:", &FtpConnection::doEpsv}, {"doPort:", &FtpConnection::doPort},
        {"doLprt:", &FtpConnection::doLprt}, {"doEprt:", &FtpConnection::doEprt}, {"doList:", &FtpConnection::doList},
        {"doNlst:", &FtpConnection::doNlst}, {"doRetr:", &FtpConnection::doRetr}, {"doRest:", &FtpConnection::doRest},
        {"doStor:", &FtpConnection::doStor}, {"doAppe:", &FtpConnection::doAppe}, {"doAbor:", &FtpConnection::doAbor},
    };
    return table;
}

// The connection is a child of the server and starts in its base folder, not logged in until
// doPass has run. The callbacks are set before the greeting is written and reading starts, so no
// event can find them missing.
FtpConnection::FtpConnection(platform::Socket* socket, FtpServer* server)
    : QObject(server), m_connectionSocket(socket), m_server(server), m_peer(socket->peerAddress()),
      m_lastActiveAt(steadyMs()), m_currentDir(server->baseDir()) {
    socket->onLine = [this](const QByteArray& line) { processDataRead(line); };
    socket->onLineTooLong = [this] { sendMessage(QStringLiteral("500 Command line too long.")); };
    // The pointer is cleared first so that shutdown does not call closeNow on a socket that has
    // already closed. Deletion is deferred because this runs inside the socket's own callback.
    socket->onClosed = [this](bool) {
        m_connectionSocket = nullptr;
        shutdown();
        deleteLater();
    };
    socket->onIdle = [this] { onIdle(); };
    socket->setIdleTimeout(kControlIdleMs);
    sendMessage(QStringLiteral("220 Tolvane server ready."));
    socket->readLine(ftp::kMaxCommandLine, true);
}

FtpConnection::~FtpConnection() {
    shutdown();
}

// Ends the session once: it leaves the server's list, drops the data link and closes the control
// socket. Later calls return at m_gone, as the destructor's does after an earlier close. A caller
// that wants a last reply delivered must take m_connectionSocket out first, because closeNow is
// used here.
void FtpConnection::shutdown() {
    if (m_gone) return;
    m_gone = true;
    if (m_server) m_server->closeConnection(this);
    discardDataLink(); // an upload still running is abandoned: the client is gone
    if (m_connectionSocket) {
        m_connectionSocket->closeNow();
        m_connectionSocket = nullptr;
    }
}

// Gives the time of the last activity, or -1 while a transfer runs. A transfer counts when a data
// link exists and has a listing, a file or an upload on it, including a failed upload whose rest
// is being dropped, or when the last bytes of a finished one are still draining. An open link with
// nothing to carry counts as idle.
qint64 FtpConnection::idleSince() const {
    const bool transferring = (m_dataConnection && (m_transferPending || m_currentFileHandle >= 0 || m_uploadFailed ||
                                                    !m_currentSendFile.isEmpty())) ||
                              m_drainingData;
    return transferring ? -1 : m_lastActiveAt;
}

// Adds the bytes of the live link and those of a released socket that is still draining, so the
// figure does not fall to zero when releaseDataLink takes the link away.
double FtpConnection::pace() const {
    qint64 bytes = m_dataConnection ? m_dataConnection->bytesMoved() : 0;
    if (m_drainingData) bytes += m_drainingData->bytesMoved();
    return transferPace(bytes, m_transferStartedAt);
}

bool FtpConnection::isPeerGone() const {
    return !m_connectionSocket || m_connectionSocket->peerHasClosed();
}

// The control line's idle timeout. With a data link open it is pushed back; otherwise the session
// ends with a 421.
void FtpConnection::onIdle() {
    if (m_dataConnection) { // a transfer is running: the control line may rest meanwhile
        m_connectionSocket->touch();
        return;
    }
    sendMessage(QStringLiteral("421 Timeout."));
    // The socket is taken out before shutdown, which would otherwise call closeNow and could cut
    // off the 421 still being written.
    platform::Socket* s = m_connectionSocket;
    m_connectionSocket = nullptr;
    s->closeAfterWriting();
    shutdown();
    deleteLater();
}

void FtpConnection::closeForNewcomer() {
    // Closed at once (the descriptors are what the newcomer needs), with a word to the client as far as it fits.
    platform::Socket* s = m_connectionSocket;
    m_connectionSocket = nullptr;
    // The reply is chosen before shutdown runs, because discardDataLink clears the very fields
    // idleSince reads. An idle session gets one 421 line; a session in mid-transfer gets a 426 for
    // the transfer first.
    if (s)
        s->closeWithReply(idleSince() >= 0 ? QByteArray("421 Too many connections; closing an idle session.\r\n")
                                           : QByteArray("426 Connection closed; transfer aborted.\r\n"
                                                        "421 Too many connections from your address.\r\n"));
    shutdown();
    deleteLater();
}

// Logs the reply and sends it as UTF-8 with CR LF. Once the socket has been taken out the text is
// just logged, so late callbacks may still call this.
void FtpConnection::sendMessage(const QString& text) {
    qInfo(">%s", qPrintable(text));
    if (m_connectionSocket) m_connectionSocket->write(text.toUtf8() + "\r\n");
}

void FtpConnection::processDataRead(const QByteArray& line) {
    // Stamped before decoding, so a line that cannot be decoded still counts as activity.
    m_lastActiveAt = steadyMs();
    const std::optional<QString> text = ftp::decodeLine(line, m_server ? m_server->clientEncoding() : "UTF-8");
    if (!text) return;
    m_msgComponents = ftp::splitWords(*text);
    // Secrets stay out of the log.
    if (m_msgComponents.value(0).compare(QLatin1String("PASS"), Qt::CaseInsensitive) == 0)
        qInfo("<PASS ****");
    else
        qInfo("<%s", qPrintable(*text));
    processCommand();
}

// Resolves the verb in two steps, for example "CWD" to "cwd" to the server's name for it to the
// handler. An empty line gets no reply; a verb missing from either table gets a 500 that repeats
// it as typed.
void FtpConnection::processCommand() {
    const QString verb = m_msgComponents.value(0);
    if (verb.isEmpty() || !m_server) return;
    const QString prefix = m_server->commands().value(verb.toLower()).toString();
    for (const auto& [name, handler] : handlerTable()) {
        if (!prefix.isEmpty() && prefix == QLatin1String(name)) {
            (this->*handler)(m_msgComponents);
            return;
        }
    }
    sendMessage(QStringLiteral("500 '%1': command not understood.").arg(verb));
}

// Sends the 530 itself, so a caller that gets false just returns. Handlers call it first, before
// requireArgument or dataLinkReady can send a different reply.
bool FtpConnection::requireLogin() {
    if (m_loggedIn) return true;
    sendMessage(QStringLiteral("530 Please login with USER and PASS."));
    return false;
}

// Sends the 501 itself. An argument made of blanks alone is refused too, since its empty words
// join to an empty name.
bool FtpConnection::requireArgument(const QStringList& a) {
    if (!fileNameFromArgs(a).isEmpty()) return true;
    sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
    return false;
}

// --- Control commands ---

void FtpConnection::doUser(const QStringList& a) {
    if (a.size() < 2 || a[1].isEmpty()) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    m_currentUser = a[1];
    // A new USER drops the login, so the commands behind requireLogin are refused until the next
    // PASS.
    m_loggedIn = false;
    sendMessage(QStringLiteral("331 Password required for %1").arg(a[1]));
}

void FtpConnection::doPass(const QStringList&) {
    m_loggedIn = true;
    sendMessage(QStringLiteral("230 User %1 logged in.").arg(m_currentUser));
}

void FtpConnection::doSyst(const QStringList&) {
    sendMessage(QStringLiteral("215 UNIX Type: L8 Version: Tolvane 20080912"));
}

void FtpConnection::doStat(const QStringList&) {
    // In a reply of several lines the code followed by "-" opens it and the code followed by a
    // blank closes it; without the second line the client would keep waiting.
    sendMessage(QStringLiteral("211-localhost FTP server status:"));
    sendMessage(QStringLiteral("211 End of Status"));
}

void FtpConnection::doFeat(const QStringList&) {
    sendMessage(QStringLiteral("211-Features supported"));
    sendMessage(QStringLiteral("211 End"));
}

void FtpConnection::doNoop(const QStringList&) {
    sendMessage(QStringLiteral("200 NOOP command successful."));
}

void FtpConnection::doType(const QStringList& a) {
    if (a.size() < 2 || a[1].isEmpty()) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    sendMessage(QStringLiteral("200 Type set to  %1.").arg(a[1]));
}

void FtpConnection::doOpts(const QStringList& a) {
    if (a.size() < 2 || a[1].isEmpty()) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    sendMessage(QStringLiteral("502 Unknown command '%1'").arg(a[1]));
}

void FtpConnection::doQuit(const QStringList&) {
    sendMessage(QStringLiteral("221- Data traffic for this session was 0 bytes in 0 files"));
    sendMessage(QStringLiteral("221 Thank you for using the FTP service on localhost."));
    // Taken out before shutdown so that the farewell lines are written before the socket closes.
    platform::Socket* s = m_connectionSocket;
    m_connectionSocket = nullptr;
    if (s) s->closeAfterWriting();
    shutdown();
    deleteLater();
}

// --- Paths ---

QString FtpConnection::fileNameFromArgs(const QStringList& words) const {
    return ftp::fileNameFromArgs(words);
}

// Maps a client path onto the disk. A leading "/" means the base folder, not the disk's root: with
// base "/srv/share", "/a" becomes "/srv/share/a". Other arguments hang below the current folder.
// The joined path must then pass the server's resolve, and an empty result means it was refused.
std::optional<QString> FtpConnection::makeFilePathFrom(const QString& argument) const {
    if (!m_server) return std::nullopt;
    const QString joined = argument.startsWith(u'/') ? m_server->baseDir() + argument : m_currentDir + u'/' + argument;
    return m_server->paths().resolve(joined);
}

// Joins as makeFilePathFrom does but asks resolveEntry. Delete and rename use it, and they examine
// the entry itself with lstat.
std::optional<QString> FtpConnection::makeEntryPathFrom(const QString& argument) const {
    if (!m_server) return std::nullopt;
    const QString joined = argument.startsWith(u'/') ? m_server->baseDir() + argument : m_currentDir + u'/' + argument;
    return m_server->paths().resolveEntry(joined);
}

std::optional<QString> FtpConnection::rootedPath(const QString& argument) const {
    // No argument means the current folder, as in a bare LIST.
    if (argument.isEmpty()) return makeFilePathFrom(QStringLiteral("."));
    return makeFilePathFrom(argument);
}

QString FtpConnection::visibleCurrentDir() const {
    if (!m_server) return QStringLiteral("/");
    // Cuts the base folder off the front, so m_currentDir must begin with it. With base
    // "/srv/share", "/srv/share/music" shows as "/music/" and the base itself as "/". The closing
    // slash is relied on by doCdUp.
    QString visible = m_currentDir.mid(m_server->baseDir().size());
    if (!visible.endsWith(u'/')) visible += u'/';
    return visible;
}

// Changes folder only after the target has resolved, proved to be a folder and allowed entry
// (X_OK). On failure m_currentDir stays as it was.
bool FtpConnection::changedCurrentDirectoryTo(const QString& argument) {
    const std::optional<QString> target = rootedPath(argument);
    if (!target) return false;
    struct stat st {};
    if (::stat(target->toUtf8().constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::access(target->toUtf8().constData(), X_OK) != 0) return false;
    m_currentDir = *target;
    return true;
}

QString FtpConnection::connectionAddress() const {
    return m_connectionSocket ? m_connectionSocket->peerAddressText() : QString();
}

void FtpConnection::doPwd(const QStringList&) {
    if (!requireLogin()) return;
    sendMessage(QStringLiteral("257 \"%1\" is the current directory.").arg(visibleCurrentDir()));
}

void FtpConnection::doCwd(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    if (changedCurrentDirectoryTo(fileNameFromArgs(a)))
        sendMessage(QStringLiteral("250 CWD command successful."));
    else
        sendMessage(QStringLiteral("550 CWD failed."));
}

void FtpConnection::doCdUp(const QStringList&) {
    if (!requireLogin()) return;
    QString visible = visibleCurrentDir();
    // Removes the closing slash so that path() yields the parent: "/a/b/" becomes "/a/b" and then
    // "/a". At the top the string becomes empty, so CDUP there stays at "/" and succeeds.
    visible.chop(1);
    const QString parent = visible.isEmpty() ? QStringLiteral("/") : QFileInfo(visible).path();
    if (changedCurrentDirectoryTo(parent))
        sendMessage(QStringLiteral("250 CDUP command successful."));
    else
        sendMessage(QStringLiteral("550 CDUP command failed."));
}

void FtpConnection::doMlst(const QStringList& a) {
    if (!requireLogin()) return;
    sendMessage(QStringLiteral("150 Opening BINARY mode data connection for '%1'.").arg(fileNameFromArgs(a)));
}

// Deletes a file, or a folder with everything in it, since remove_all is recursive.
void FtpConnection::doDele(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const QString name = fileNameFromArgs(a);
    const std::optional<QString> path = makeEntryPathFrom(name);
    // The base folder itself is never removed: it holds the player's own data. Nor is a folder that holds a locked
    // one: the lock covers its folder wherever it is.
    if (!path || *path == m_server->baseDir() || m_server->paths().holdsLockedFolder(*path)) {
        sendMessage(QStringLiteral("550 DELE command unsuccessful.(%1)").arg(name));
        return;
    }
    struct stat st {};
    // lstat looks at a link itself, not its target. The check is needed because remove_all reports
    // no error for a path that does not exist.
    if (::lstat(path->toUtf8().constData(), &st) != 0) {
        sendMessage(QStringLiteral("550 %1 No such file or directory.").arg(name));
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path->toStdString()), ec);
    if (ec) {
        sendMessage(QStringLiteral("550 DELE command unsuccessful.(%1)").arg(name));
        return;
    }
    sendMessage(QStringLiteral("250 DELE command successful.(%1)").arg(name));
    m_server->didReceiveFileListChanged();
}

void FtpConnection::doMkdir(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const QString name = fileNameFromArgs(a);
    const std::optional<QString> path = makeFilePathFrom(name);
    if (!path) {
        sendMessage(QStringLiteral("550 %1: Permission denied.").arg(name));
        return;
    }
    struct stat st {};
    // Asked first because mkpath also returns true for a folder that is already there. mkpath
    // creates missing parent folders as well.
    if (::lstat(path->toUtf8().constData(), &st) == 0) {
        sendMessage(QStringLiteral("550 Error %1 exists").arg(name));
        return;
    }
    if (!QDir().mkpath(*path)) {
        sendMessage(QStringLiteral("550 %1: Permission denied.").arg(name));
        return;
    }
    sendMessage(QStringLiteral("250 MKD command successful."));
}

void FtpConnection::doRnfr(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const std::optional<QString> path = makeEntryPathFrom(fileNameFromArgs(a));
    struct stat st {};
    // A folder holding a locked one does not move: the locked folder would be reachable under the new name.
    if (!path || *path == m_server->baseDir() || m_server->paths().holdsLockedFolder(*path) ||
        ::lstat(path->toUtf8().constData(), &st) != 0) {
        // A refused RNFR also forgets an earlier source, so a following RNTO cannot move something
        // the client no longer means.
        m_rnfrFilename.clear();
        sendMessage(QStringLiteral("550 RNFR command failed."));
        return;
    }
    m_rnfrFilename = *path;
    sendMessage(QStringLiteral("350 RNFR command successful."));
}

void FtpConnection::doRnto(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const std::optional<QString> path = makeEntryPathFrom(fileNameFromArgs(a));
    // Needs a source remembered by RNFR. The lock checks run again on that source, because a
    // folder may have been locked between the two commands.
    if (m_rnfrFilename.isEmpty() || !path || *path == m_server->baseDir() ||
        m_server->paths().holdsLockedFolder(m_rnfrFilename) || m_server->paths().isLockedPath(m_rnfrFilename)) {
        sendMessage(QStringLiteral("550 RNTO command failed."));
        return;
    }
    const QByteArray from = m_rnfrFilename.toUtf8();
    const QByteArray to = path->toUtf8();
    // Never over an existing entry: a rename that replaced a file would lose it without a word.
    if (!renameNoReplace(from, to)) {
        qWarning("RNTO failed %s", std::strerror(errno));
        sendMessage(QStringLiteral("550 RNTO command failed."));
        return;
    }
    sendMessage(QStringLiteral("250 RNTO command successful."));
    // Reached only after the rename succeeded, so the server is not told of a change that did not
    // happen.
    m_server->didReceiveFileListChanged();
}

void FtpConnection::doSize(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const QString name = fileNameFromArgs(a);
    const std::optional<QString> path = makeFilePathFrom(name);
    struct stat st {};
    if (!path || ::stat(path->toUtf8().constData(), &st) != 0) {
        sendMessage(QStringLiteral("550 %1 No such file or directory.").arg(name));
        return;
    }
    sendMessage(QStringLiteral("213 %1").arg(static_cast<qulonglong>(st.st_size)));
}
