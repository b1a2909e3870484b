#pragma once
// Handing URLs to Kestrel from outside: the command line of `kestrel` and, while an instance runs, a local socket
// (one per user, display and Documents root) through which a second `kestrel URL...` passes its URLs to the running
// one and exits.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace platform {

class UrlHandover : public QObject {
    Q_OBJECT
public:
    // The channel of this user, display and Documents root: $KESTREL_HANDOVER_NAME when set (tests), else
    // "kestrel-<tag>.sock" in $XDG_RUNTIME_DIR when that folder is this user's alone, else "handover.sock" in a
    // private folder of this user's in the temporary folder, found through the link "handover-<tag>" in the cache
    // folder (made here when there is none); the tag is a hash of the display name and the Documents root (and, for
    // the link, the machine). Empty when no such folder can be made.
    static QString defaultName();
    // The URLs among a command line's arguments (everything after the program name that is not an option); a plain
    // path becomes the file URL of its absolute path.
    static QStringList urlsFromArguments(const QStringList& arguments);
    // Passes URLs to a running instance; true when one took them (an empty list only checks that one runs). False when
    // none answers the connection within `timeoutMs`, the one that answers runs as another user (it is sent nothing),
    // or one closes it without taking them. One that was reached but is slow to answer is waited for as long as it
    // lives (a line says so after `timeoutMs`).
    static bool sendToRunningInstance(const QStringList& urls, const QString& name = defaultName(),
                                      int timeoutMs = 3000);

    explicit UrlHandover(const QString& name = defaultName(), QObject* parent = nullptr);
    ~UrlHandover() override;

    // Starts listening. False when another instance already listens, another user holds the name, or the socket
    // cannot be made; a stale socket left by a crashed instance of this user is removed first.
    bool listen();
    bool isListening() const;
    QString name() const { return m_name; }

    // Longest URL accepted over the socket, in bytes; longer lines are dropped.
    static constexpr int kMaxUrlBytes = 64 * 1024;
    // Connections served at once: a new one beyond this closes the oldest. With the line cap this bounds what a
    // flood of connections can hold in memory to a few hundred KiB.
    static constexpr int kMaxConnections = 8;
    // A sender passes all its URLs at once; a connection still open after this long is closed.
    static constexpr int kConnectionTimeoutMs = 10000;

    // Connections open now (tests).
    int connectionCount() const;

signals:
    // One handed-over URL, in the order received; always on the main thread.
    void urlReceived(const QString& url);

private:
    void accept(QLocalSocket* socket);
    void readLines(QLocalSocket* socket);

    QString m_name;
    QLocalServer* m_server = nullptr;
    QList<QPointer<QLocalSocket>> m_clients; // oldest first
};

} // namespace platform
