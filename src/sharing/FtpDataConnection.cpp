// Data links (passive and active) and the transfers that run over them: listings, downloads and uploads.
#include "platform/net/Socket.h"
#include "sharing/FtpCommandLine.h"
#include "sharing/FtpServer.h"

#include <QDebug>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Largest piece of a download handed over at once, and the size of the buffer used while there is
// no link yet.
constexpr qint64 kSendChunk = 4 * 1024 * 1024;
// Passed to readAvailable as the size for one read of an upload.
constexpr qint64 kReceiveChunk = 256 * 1024;
constexpr qint64 kWritePiece = 64 * 1024;
// How long a listing or download waits for its client to open the data link.
constexpr int kDataWaitMs = 60 * 1000;
} // namespace

// --- FtpDataConnection ---

FtpDataConnection::FtpDataConnection(platform::Socket* socket, FtpConnection* connection,
                                     std::deque<QByteArray>& queuedData, bool connected)
    : QObject(connection), m_dataSocket(socket), m_ftpConnection(connection), m_connected(connected) {
    // The socket's events are passed on to the control connection, which holds the transfer state.
    // The callbacks are in place before the queue below is written, since a finished write is what
    // moves a transfer forward.
    socket->onData = [this](const QByteArray& bytes) {
        m_connectionState = DataReceived;
        m_ftpConnection->didReceiveDataRead(bytes);
    };
    socket->onConnected = [this] { m_connected = true; };
    socket->onTooSlow = [this] { m_ftpConnection->didStallData(); };
    // The socket pointer is cleared first, so calls made from here on find no socket and do
    // nothing. A link that closes with m_connected still false never came up, and didFinishReading
    // treats that as a failed active connection.
    socket->onClosed = [this](bool failed) {
        m_dataSocket = nullptr;
        m_connectionState = Idle;
        m_ftpConnection->didFinishReading(!m_connected, failed);
    };
    // Bytes produced before the link existed go out first and in order. The queue belongs to the
    // control connection and is left empty.
    while (!queuedData.empty()) {
        writeData(queuedData.front());
        queuedData.pop_front();
    }
}

FtpDataConnection::~FtpDataConnection() {
    closeConnection();
}

void FtpDataConnection::watchRate() {
    // A transfer must keep moving: one trickled, or hardly read, holds the session's place.
    if (m_rateWatched || !m_dataSocket) return;
    // Set once per link. The watch starts with the first write or read, so a link that is open but
    // not yet used is not measured.
    m_rateWatched = true;
    m_dataSocket->watchRate(shareTransferRate().minBytes, shareTransferRate().windowMs);
}

// Hands bytes to the socket; didReceiveDataWritten is called back when they are written and then
// sends the next piece or ends the transfer. Without a socket nothing is sent and no callback
// follows.
void FtpDataConnection::writeData(const QByteArray& data) {
    if (!m_dataSocket) return;
    watchRate();
    m_connectionState = ServerSending;
    m_dataSocket->write(data, [this] { m_ftpConnection->didReceiveDataWritten(); });
}

// Same course as writeData, but the socket takes the range straight from the open file, so the
// bytes need no buffer here.
void FtpDataConnection::sendFile(const platform::SharedFilePtr& file, uint64_t offset, uint64_t length) {
    if (!m_dataSocket) return;
    watchRate();
    m_connectionState = ServerSending;
    m_dataSocket->sendFile(file, static_cast<qint64>(offset), static_cast<qint64>(length),
                           [this] { m_ftpConnection->didReceiveDataWritten(); });
}

void FtpDataConnection::startReading() {
    if (!m_dataSocket) return;
    watchRate();
    m_dataSocket->readAvailable(kReceiveChunk);
}

// May be called repeatedly: the pointer is cleared, so the destructor's call after an explicit
// close does nothing.
void FtpDataConnection::closeConnection() {
    if (m_dataSocket) m_dataSocket->closeNow();
    m_dataSocket = nullptr;
}

// Falls to 0 once the socket is closed or released; pace() therefore reads a draining socket
// separately.
qint64 FtpDataConnection::bytesMoved() const {
    return m_dataSocket ? m_dataSocket->bytesMoved() : 0;
}

// Gives the socket away to finish its pending bytes and close. It must be forgotten here, or the
// destructor would call closeNow on it and cut off the rest.
platform::Socket* FtpDataConnection::closeAfterWriting() {
    platform::Socket* s = m_dataSocket;
    if (s) s->closeAfterWriting();
    m_dataSocket = nullptr;
    return s;
}

// --- Link set-up ---

void FtpConnection::discardDataLink() {
    // Deletion is deferred because this can run inside a callback of the link being dropped, as it
    // does from didStallData. m_currentSendFileOffset is left alone on purpose: in the sequence
    // REST, PASV, RETR the offset has to survive the PASV, which comes through here. Callers that
    // end a transfer reset it themselves.
    if (m_dataConnection) {
        m_dataConnection->closeConnection();
        m_dataConnection->deleteLater();
        m_dataConnection = nullptr;
    }
    if (m_dataListener) {
        m_dataListener->close();
        m_dataListener->deleteLater();
        m_dataListener = nullptr;
    }
    if (m_dataWait) m_dataWait->stop();
    m_queuedData.clear();
    m_currentSendFile.clear();
    m_sendFile.reset();
    m_bufferSendFile = QByteArray();
    m_sendStarted = false;
    // Closes the upload's file and removes its temporary, so a new PASV or PORT in mid-upload ends
    // that upload.
    abandonUpload();
    m_uploadFailed = false;
    m_transferPending = false;
    m_closeDataWhenLinked = false;
    m_activeFailed = false;
}

// Replaces any earlier link according to m_transferMode: 0 and 1 listen (PASV, EPSV), while 2, 3
// and 4 connect out (PORT, LPRT, EPRT). The passive commands pass port 0, which lets the system
// choose one. This method sends the command's reply itself, success or failure.
void FtpConnection::openDataSocket(quint16 port) {
    discardDataLink();
    if (!m_connectionSocket) return;
    const QHostAddress local = m_connectionSocket->localAddress();
    const QHostAddress peer = m_connectionSocket->peerAddress();
    if (m_transferMode <= 1) {
        // The 227 reply has room for a four-number address only, so PASV is refused when the
        // control connection is not on IPv4.
        if (m_transferMode == 0 && local.protocol() != QAbstractSocket::IPv4Protocol) {
            sendMessage(QStringLiteral("425 Can't open data connection."));
            return;
        }
        m_dataListener = new platform::ListeningSocket(this);
        // Only the client of this control connection may open its data link.
        m_dataListener->peerFilter = [peer](const QHostAddress& from) { return from == peer; };
        m_dataListener->onAccepted = [this](platform::Socket* s) { didAcceptDataSocket(s); };
        if (!m_dataListener->listen(local, port)) {
            qWarning("-- %s", qPrintable(m_dataListener->errorString()));
            m_dataListener->deleteLater();
            m_dataListener = nullptr;
            sendMessage(QStringLiteral("425 Can't open data connection."));
            return;
        }
        // Read back because the port asked for was 0.
        m_dataPort = m_dataListener->port();
        if (m_transferMode == 0) {
            const QString host = local.toString().replace(u'.', u',');
            sendMessage(QStringLiteral("227 Entering Passive Mode (%1,%2,%3)")
                            .arg(host)
                            .arg(m_dataPort >> 8)
                            .arg(m_dataPort & 0xFF));
        } else {
            // Carries just the port; the client reuses the address of its control connection.
            sendMessage(QStringLiteral("229 Entering Extended Passive Mode (|||%1|)").arg(m_dataPort));
        }
        return;
    }
    // Active modes: the link always goes to the control connection's own peer, whatever address was named.
    m_dataPort = port;
    platform::Socket* socket = platform::Socket::connectTo(peer, port, local);
    // Passed as not yet connected. The success reply below goes out before the connection is made;
    // if it fails, didFinishReading learns of it and the client gets a 425 later.
    m_dataConnection = new FtpDataConnection(socket, this, m_queuedData, false);
    // Indexed by m_transferMode. The two empty entries stand for the passive modes, which returned
    // above, so a new active mode needs an entry here.
    static const char* replies[] = {"", "", "200 PORT command successful.", "200 LPRT command successful.",
                                    "200 EPRT command successful."};
    sendMessage(QString::fromLatin1(replies[m_transferMode]));
}

// Takes the link the client has opened; a further one replaces it. Constructing the
// FtpDataConnection writes whatever was queued, which sets a waiting listing or download going.
void FtpConnection::didAcceptDataSocket(platform::Socket* socket) {
    if (m_dataConnection) {
        m_dataConnection->closeConnection();
        m_dataConnection->deleteLater();
    }
    if (m_dataWait) m_dataWait->stop();
    m_dataConnection = new FtpDataConnection(socket, this, m_queuedData, true);
    // An upload was accepted before its link existed; reading starts now instead of in
    // startUpload.
    if (m_currentFileHandle >= 0) {
        m_dataConnection->setConnectionState(FtpDataConnection::ClientSending);
        m_dataConnection->startReading();
    }
    // The transfer already ended without any bytes, as for an empty file, and the client has had
    // its reply. Closing the link at once shows it the end of the data.
    if (m_closeDataWhenLinked) {
        m_closeDataWhenLinked = false;
        releaseDataLink();
    }
}

bool FtpConnection::dataLinkReady() {
    // A listener alone is enough, since output is queued and uploads wait until the client
    // connects. A failed active connection is reported once and then forgotten, so the command
    // after it is told to use PORT or PASV.
    if (m_activeFailed || (!m_dataConnection && !m_dataListener)) {
        sendMessage(m_activeFailed ? QStringLiteral("425 Can't open data connection.")
                                   : QStringLiteral("425 Use PORT or PASV first."));
        m_activeFailed = false;
        return false;
    }
    return true;
}

// Limits how long a transfer waits for the client to open the link. The timer is created on first
// use, restarted by a later call and stopped when a link is accepted or discarded.
void FtpConnection::armDataWait() {
    if (m_dataConnection) return;
    if (!m_dataWait) {
        m_dataWait = new QTimer(this);
        m_dataWait->setSingleShot(true);
        connect(m_dataWait, &QTimer::timeout, this, [this] {
            // Leaves a transfer alone if its link has come up in the meantime.
            if (m_dataConnection) return;
            m_queuedData.clear();
            m_currentSendFile.clear();
            m_sendFile.reset();
            // The transfer is over, so its offset must not carry over into the next one.
            m_currentSendFileOffset = 0;
            m_bufferSendFile = QByteArray();
            m_transferPending = false;
            m_closeDataWhenLinked = false;
            abandonUpload();
            sendMessage(QStringLiteral("425 Can't open data connection."));
        });
    }
    m_dataWait->start(kDataWaitMs);
}

void FtpConnection::doPasv(const QStringList&) {
    if (!requireLogin()) return;
    m_transferMode = 0;
    openDataSocket(0);
}

void FtpConnection::doEpsv(const QStringList& a) {
    if (!requireLogin()) return;
    if (a.value(1).compare(QLatin1String("ALL"), Qt::CaseInsensitive) == 0) {
        sendMessage(QStringLiteral("200 EPSV ALL command successful."));
        return;
    }
    m_transferMode = 1;
    openDataSocket(0);
}

void FtpConnection::doPort(const QStringList& a) {
    if (!requireLogin()) return;
    // Parsed before anything changes, so a malformed command leaves the present link and mode
    // untouched. A missing argument reads as empty and is refused by the parser. The same holds
    // for LPRT and EPRT.
    const auto port = ftp::parsePortArgument(a.value(1));
    if (!port) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    m_transferMode = 2;
    openDataSocket(*port);
}

void FtpConnection::doLprt(const QStringList& a) {
    if (!requireLogin()) return;
    const auto port = ftp::parseLprtArgument(a.value(1));
    if (!port) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    m_transferMode = 3;
    openDataSocket(*port);
}

void FtpConnection::doEprt(const QStringList& a) {
    if (!requireLogin()) return;
    const auto port = ftp::parseEprtArgument(a.value(1));
    if (!port) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    m_transferMode = 4;
    openDataSocket(*port);
}

// --- Sending ---

void FtpConnection::sendDataString(const QString& text) {
    // File names are sent in the client's encoding, the same one its commands are decoded with.
    sendData(ftp::encodeLossy(text, m_server ? m_server->clientEncoding() : "UTF-8"));
}

// Writes to the link, or queues the bytes and starts the wait for the client. The queue is emptied
// when the link is made, or when the wait runs out.
void FtpConnection::sendData(const QByteArray& data) {
    if (m_dataConnection) {
        m_dataConnection->writeData(data);
    } else {
        m_queuedData.push_back(data);
        armDataWait();
    }
}

void FtpConnection::releaseDataLink() {
    // Needs a live m_dataConnection, which both callers make sure of. The socket lives on as
    // m_drainingData until its bytes are out, so idleSince and pace still count it. The wrapper is
    // deleted later because this can run inside its own write callback.
    m_drainingData = m_dataConnection->closeAfterWriting();
    m_dataConnection->deleteLater();
    m_dataConnection = nullptr;
    // The transfer ends for the client when it has read the last bytes: from then on the session is idle.
    if (m_drainingData) connect(m_drainingData, &QObject::destroyed, this, [this] { m_lastActiveAt = steadyMs(); });
}

// Ends a listing or download with one reply. If the client has not connected yet, the link is
// closed as soon as it does. With m_transferPending cleared, a later end of the link finds nothing
// running and sends no second reply.
void FtpConnection::endTransfer(const QString& reply) {
    if (m_dataConnection) {
        releaseDataLink();
    } else if (m_dataListener) {
        m_closeDataWhenLinked = true;
    }
    m_transferPending = false;
    sendMessage(reply);
}

void FtpConnection::doList(const QStringList& a) {
    if (!requireLogin() || !dataLinkReady()) return;
    // An option word such as "-la" is skipped, and without a name the current folder is listed. A
    // path that is refused gives an empty listing, not an error.
    const std::optional<QString> folder = rootedPath(ftp::fileNameFromArgs(a, true));
    const QString text = folder ? m_server->createList(*folder) : QStringLiteral("total 0\r\n");
    sendMessage(QStringLiteral("150 Opening ASCII mode data connection for '/bin/ls'."));
    // Set before the data goes out, because didReceiveDataWritten ends the listing only while this
    // is true.
    m_transferPending = true;
    m_transferStartedAt = steadyMs();
    sendDataString(text);
}

void FtpConnection::doNlst(const QStringList& a) {
    doList(a);
}

// Drives transfers forward. For a download it sends the next chunk and waits for the next call. A
// listing is a single write with no file behind it, so it ends here straight away.
void FtpConnection::didReceiveDataWritten() {
    if (!m_currentSendFile.isEmpty()) {
        if (sendLargeFile()) return;
    }
    if (m_currentSendFile.isEmpty() && m_transferPending) endTransfer(QStringLiteral("226 Transfer complete."));
}

// Sends the next chunk; false when there was none (the download is over). Over an open link the kernel copies the
// chunk from the file; before the link exists the chunk is read and queued. The file was opened once, when the
// download began: a chunk never needs a descriptor that a newcomer may have taken meanwhile.
bool FtpConnection::sendLargeFile() {
    // Uses two sources: with a link and a regular file the size is asked anew for each chunk and
    // the socket sends the range; otherwise the chunk is read into the buffer. The result in got
    // means a chunk when positive, the end of the file when 0 and an error when negative.
    const int fd = m_sendFile ? m_sendFile->fd() : -1;
    qint64 got = -1;
    bool sent = false;
    struct stat st {};
    if (fd >= 0 && m_dataConnection && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // A 10 MiB file goes out as 4, 4 and 2 MiB, and a fourth call finds 0 and ends it. The
        // comparison comes first because the subtraction is unsigned and would wrap for an offset
        // beyond the end.
        got = m_currentSendFileOffset < size
                  ? static_cast<qint64>(std::min<uint64_t>(kSendChunk, size - m_currentSendFileOffset))
                  : 0;
        if (got > 0) m_dataConnection->sendFile(m_sendFile, m_currentSendFileOffset, static_cast<uint64_t>(got));
        sent = true;
    } else if (fd >= 0) {
        if (m_bufferSendFile.size() != kSendChunk) m_bufferSendFile.resize(kSendChunk);
        // pread takes the offset explicitly, so the descriptor's own position plays no part and
        // both ways of sending can follow each other.
        got = ::pread(fd, m_bufferSendFile.data(), kSendChunk, static_cast<off_t>(m_currentSendFileOffset));
    }
    if (got <= 0) {
        // Remembered before the reset below. If nothing was ever sent, no write callback will come
        // to finish the transfer, so an empty file has to be ended here. After at least one chunk,
        // didReceiveDataWritten sends the 226 when this returns false.
        const bool first = !m_sendStarted;
        m_currentSendFile.clear();
        m_sendFile.reset();
        m_bufferSendFile = QByteArray();
        m_currentSendFileOffset = 0;
        m_sendStarted = false;
        if (got < 0) {
            // Clears m_transferPending as well, so didReceiveDataWritten does not add a 226 after
            // the 451.
            endTransfer(QStringLiteral("451 Requested action aborted: local error in processing."));
        } else if (first) {
            endTransfer(QStringLiteral("226 Transfer complete."));
        }
        return false;
    }
    m_sendStarted = true;
    m_currentSendFileOffset += static_cast<uint64_t>(got);
    // A short read is cut to its real length, or stale buffer bytes would follow it. At most one
    // chunk is queued before the link exists, because the next one waits for the write callback.
    if (!sent) sendData(got == kSendChunk ? m_bufferSendFile : m_bufferSendFile.left(got));
    return true;
}

void FtpConnection::doRetr(const QStringList& a) {
    if (!requireLogin() || !requireArgument(a)) return;
    const QString name = fileNameFromArgs(a);
    const std::optional<QString> path = makeFilePathFrom(name);
    struct stat st {};
    if (!path || ::stat(path->toUtf8().constData(), &st) != 0) {
        sendMessage(QStringLiteral("550 %1 No such file or directory.").arg(name));
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        sendMessage(QStringLiteral("550 %1: Not a plain file.").arg(name));
        return;
    }
    if (::access(path->toUtf8().constData(), R_OK) != 0) {
        sendMessage(QStringLiteral("550 %1: Permission denied.").arg(name));
        return;
    }
    // Checked after the file, so a wrong name gets its 550 without using up the note of a failed
    // active link.
    if (!dataLinkReady()) return;
    // Opened before the 150 is sent, so a failure can still be answered with a single error reply.
    const int fd = ::open(path->toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sendMessage(QStringLiteral("451 Requested action aborted: local error in processing."));
        return;
    }
    sendMessage(QStringLiteral("150 Opening BINARY mode data connection for '%1'.").arg(name));
    // From here on the descriptor is handled through m_sendFile, and resetting that pointer is how
    // the transfer lets go of it.
    m_sendFile = std::make_shared<platform::SharedFile>(fd);
    m_currentSendFile = *path;
    m_sendStarted = false;
    m_transferPending = true;
    m_transferStartedAt = steadyMs();
    // Starts at m_currentSendFileOffset, which is 0 unless a REST came before. Later chunks are
    // started from didReceiveDataWritten.
    sendLargeFile();
}

void FtpConnection::doRest(const QStringList& a) {
    if (!requireLogin()) return;
    const auto offset = ftp::parseRestArgument(a.value(1));
    if (!offset) {
        sendMessage(QStringLiteral("501 Syntax error in parameters or arguments."));
        return;
    }
    // Kept for the next transfer: a download begins there, and a STOR continues the file from
    // there.
    m_currentSendFileOffset = *offset;
    sendMessage(QStringLiteral("350 Resume begin from %1").arg(a.value(1)));
}

// --- Receiving ---

void FtpConnection::startUpload(const QStringList& a, bool append) {
    if (!requireLogin() || !requireArgument(a)) return;
    const QString name = fileNameFromArgs(a);
    // Taken and cleared at once, so a refusal further down cannot leave the offset for a later
    // transfer. An append does not use it.
    const uint64_t restart = m_currentSendFileOffset;
    m_currentSendFileOffset = 0;
    const std::optional<QString> path = makeFilePathFrom(name);
    // dataLinkReady sends its own reply; just the refused path needs one here.
    if (!path || !dataLinkReady()) {
        if (!path) sendMessage(QStringLiteral("553 %1: Permission denied.").arg(name));
        return;
    }
    const QByteArray file = path->toUtf8();
    int fd = -1;
    QString temporary;
    if (append) {
        // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a link
        // as the last part of the path.
        fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    } else if (restart > 0) {
        // A restarted upload continues at the offset: what lies before it stays, what lies after it goes.
        struct stat st {};
        // With 1000 bytes on disk, REST 600 keeps the first 600 and cuts the other 400; REST 1500
        // is refused, since it would leave a gap.
        if (::stat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < restart) {
            sendMessage(QStringLiteral("554 Restart offset beyond the end of %1.").arg(name));
            return;
        }
        fd = ::open(file.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        // Cutting the file does not move the write position, so the seek is needed too. If either
        // step fails the descriptor is closed and the 553 below answers.
        if (fd >= 0 && (::ftruncate(fd, static_cast<off_t>(restart)) != 0 ||
                        ::lseek(fd, static_cast<off_t>(restart), SEEK_SET) < 0)) {
            ::close(fd);
            fd = -1;
        }
    } else {
        // O_EXCL makes this succeed for a new name only, without a gap between checking and
        // creating.
        fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        struct stat st {};
        if (fd < 0 && errno == EEXIST && ::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
            // An existing file keeps its bytes until the new ones have all arrived; then they take its place.
            const QFileInfo target(*path);
            // The temporary lies in the target's own folder, so the final rename stays within one
            // folder. It takes over the old file's permission bits, because it will replace that
            // file.
            fd = createHiddenTemporary(target.path(), target.fileName(), &temporary);
            if (fd >= 0) ::fchmod(fd, st.st_mode & 07777);
        }
    }
    if (fd < 0) {
        sendMessage(QStringLiteral("553 %1: Permission denied.").arg(name));
        return;
    }
    // Closes an upload that is still open before its handle is overwritten; otherwise its
    // descriptor and temporary would be left behind. It runs after the new file is open, so a
    // refused command does not disturb the running upload.
    abandonUpload();
    m_currentFileHandle = fd;
    m_currentFile = *path;
    m_uploadTemporary = temporary;
    m_uploadFailed = false;
    m_transferStartedAt = steadyMs();
    sendMessage(QStringLiteral("150 Opening BINARY mode data connection for '%1'.").arg(name));
    // Without a link yet, reading starts in didAcceptDataSocket.
    if (m_dataConnection) {
        m_dataConnection->setConnectionState(FtpDataConnection::ClientSending);
        m_dataConnection->startReading();
    } else {
        armDataWait();
    }
}

void FtpConnection::doStor(const QStringList& a) {
    startUpload(a, false);
}
void FtpConnection::doAppe(const QStringList& a) {
    startUpload(a, true);
}

// The error is passed as a number because the calls made here may overwrite errno. abandonUpload
// sets the handle to -1, which makes didReceiveDataRead drop what still arrives, and
// didFinishReading sends the stored reply when the link ends.
void FtpConnection::failUpload(int error) {
    qWarning("Couldnt write data: %s", std::strerror(error));
    abandonUpload();
    // The rest of the upload is taken and dropped; the client hears of the failure when it has sent it all (a link
    // closed under a sending client would only tell it "reset").
    m_uploadFailed = true;
    m_uploadFailReply = error == ENOSPC || error == EDQUOT
                            ? QStringLiteral("552 Requested file action aborted. Exceeded storage allocation.")
                            : QStringLiteral("451 Requested action aborted: local error in processing.");
}

void FtpConnection::didReceiveDataRead(const QByteArray& data) {
    // After a failed write the remaining data is expected and dropped quietly; data with no upload
    // at all is logged.
    if (m_currentFileHandle < 0) {
        if (!m_uploadFailed) qWarning("Couldnt write data");
        return;
    }
    // Upload traffic counts as life on the control line, which is silent meanwhile.
    if (m_connectionSocket) m_connectionSocket->touch();
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        // Moderate pieces: page-cache writes of a megabyte at a time run several times slower here.
        const ssize_t n = ::write(m_currentFileHandle, p, static_cast<size_t>(std::min<qint64>(left, kWritePiece)));
        // A write interrupted by a signal has lost nothing and is repeated. A short write just
        // moves p on, so 200 KiB goes out as 64, 64, 64 and 8 KiB at best.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is treated as a full disk instead of looping
            // forever.
            failUpload(n < 0 ? errno : ENOSPC);
            return;
        }
        p += n;
        left -= n;
    }
}

// Finishes an upload whose data has all arrived; a file must be open. A new, appended or resumed
// file just needs closing, while a replacement is then moved over the old one.
bool FtpConnection::commitUpload() {
    const int fd = m_currentFileHandle;
    m_currentFileHandle = -1;
    // Closed before the rename because close can still report a write error, and then the old file
    // must stay.
    bool ok = ::close(fd) == 0;
    if (!m_uploadTemporary.isEmpty()) {
        const QByteArray temporary = m_uploadTemporary.toUtf8();
        m_uploadTemporary.clear();
        // rename swaps the file in one step, so a reader sees either the old content or the new.
        // If it fails, the temporary is removed and the old file is untouched.
        if (ok) ok = ::rename(temporary.constData(), m_currentFile.toUtf8().constData()) == 0;
        if (!ok) ::unlink(temporary.constData());
    }
    m_currentFile.clear();
    return ok;
}

// Drops an upload without completing it, and does nothing when there is none. A temporary is
// deleted, which leaves the file it was to replace as it was; a file written directly keeps the
// bytes that arrived.
void FtpConnection::abandonUpload() {
    if (m_currentFileHandle >= 0) ::close(m_currentFileHandle);
    m_currentFileHandle = -1;
    if (!m_uploadTemporary.isEmpty()) ::unlink(m_uploadTemporary.toUtf8().constData());
    m_uploadTemporary.clear();
    m_currentFile.clear();
}

bool FtpConnection::clientAbandoned() {
    // A client whose control connection has gone cannot have confirmed the end of its upload.
    if (!m_connectionSocket || m_connectionSocket->peerHasClosed()) return true;
    // An ABOR already on its way means the link's end is not the end of the file.
    const QList<QByteArray> lines = m_connectionSocket->peekUnread(1024).split('\n');
    // decodeLine removes the Telnet bytes that may precede ABOR and the CR left by the split, so
    // the first word can be compared. UTF-8 serves for any client here, since the verb is plain
    // ASCII.
    return std::any_of(lines.begin(), lines.end(), [](const QByteArray& line) {
        const std::optional<QString> text = ftp::decodeLine(line, "UTF-8");
        return text && ftp::splitWords(*text).value(0).compare(QLatin1String("ABOR"), Qt::CaseInsensitive) == 0;
    });
}

void FtpConnection::doAbor(const QStringList&) {
    if (!requireLogin()) return;
    // A failed upload still counts as running while its rest is being dropped.
    if (m_currentFileHandle < 0 && !m_uploadFailed && !m_transferPending && m_currentSendFile.isEmpty()) {
        sendMessage(QStringLiteral("225 No transfer to abort."));
        return;
    }
    // The link goes; a file being replaced keeps what it had.
    discardDataLink();
    // discardDataLink keeps the offset for a REST, so it has to be cleared here.
    m_currentSendFileOffset = 0;
    // Two replies: the 426 answers the transfer command that was cut off, the 226 answers the ABOR
    // itself.
    sendMessage(QStringLiteral("426 Connection closed; transfer aborted."));
    sendMessage(QStringLiteral("226 Abort successful."));
}

void FtpConnection::didStallData() {
    qWarning("FTP: transfer of %s too slow; ended", qPrintable(m_peer.toString()));
    // The link goes; a file being replaced keeps what it had, as after an ABOR.
    discardDataLink();
    m_currentSendFileOffset = 0;
    // One reply, unlike ABOR, because just the transfer command is waiting for an answer.
    sendMessage(QStringLiteral("426 Connection closed; transfer aborted."));
}

// Runs when the data link has closed by itself, and decides what its end means: a failed
// connection, an upload that had already failed, nothing at all, or the end of a transfer. The
// order of these checks matters, since each of the first three returns before the transfer is
// judged.
void FtpConnection::didFinishReading(bool neverConnected, bool failed) {
    m_lastActiveAt = steadyMs();
    // Deleted later because the call comes from this object's own callback.
    if (m_dataConnection) {
        m_dataConnection->deleteLater();
        m_dataConnection = nullptr;
    }
    if (neverConnected) {
        // The active link could not be made.
        m_activeFailed = true;
        // If a transfer is already waiting for this link the client hears 425 now. If not,
        // m_activeFailed stays set and dataLinkReady reports it to the next transfer command.
        if (m_transferPending || m_currentFileHandle >= 0) {
            m_activeFailed = false;
            m_queuedData.clear();
            m_currentSendFile.clear();
            m_sendFile.reset();
            m_bufferSendFile = QByteArray();
            m_transferPending = false;
            abandonUpload();
            sendMessage(QStringLiteral("425 Can't open data connection."));
        }
        return;
    }
    if (m_uploadFailed) {
        // The upload broke off earlier; with the link closed, the client is ready to read the
        // stored reply.
        m_uploadFailed = false;
        sendMessage(m_uploadFailReply);
        return;
    }
    if (!m_transferPending && m_currentFileHandle < 0)
        return; // nothing ran: no reply, or the client would take it
                // for the next command's
    QString reply = QStringLiteral("226 Transfer complete.");
    bool changed = false;
    if (m_currentFileHandle >= 0) {
        // A closed link is the only sign that an upload is complete, so it is accepted only if the
        // link ended normally and the client has not left or sent ABOR.
        if (failed || clientAbandoned()) {
            // A reset link, an ABOR or a client gone: the upload did not end, so nothing is replaced.
            changed = m_uploadTemporary.isEmpty(); // a new file keeps what arrived, for a resume
            // Clears m_uploadTemporary, which is why changed had to be worked out first.
            abandonUpload();
            reply = QStringLiteral("426 Connection closed; transfer aborted.");
        } else {
            // The file is complete on disk before the client hears so.
            if (!commitUpload()) reply = QStringLiteral("451 Requested action aborted: local error in processing.");
            changed = true;
        }
    }
    // The state is cleared before the reply, so the client's next command starts without an offset
    // or file of this transfer.
    m_currentSendFile.clear();
    m_sendFile.reset();
    m_bufferSendFile = QByteArray();
    m_currentSendFileOffset = 0;
    m_sendStarted = false;
    m_transferPending = false;
    sendMessage(reply);
    // The server is told after the reply, and only when an upload may have altered a file.
    if (changed && m_server) m_server->didReceiveFileListChanged();
}
