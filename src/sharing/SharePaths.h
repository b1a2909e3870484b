#pragma once
// What the sharing servers may reach inside the shared folder: one check for every path a client names, and the
// rule for which entries a listing shows.
#include "FolderView/FolderUtils.h"

#include <QHostAddress>
#include <QString>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

class SharePaths {
public:
    // root: the shared folder (Documents); it is resolved to its canonical form.
    explicit SharePaths(const QString& root);
    const QString& root() const { return m_root; }

    // The canonical path for an absolute path the client named (already joined to the client's current folder and
    // decoded): nothing when it leaves the root, passes through the internal data folder or into a locked folder.
    std::optional<QString> resolve(const QString& path) const;
    // Like resolve(), but a link in the last component is kept as the entry itself (what a delete or rename acts on).
    // The root itself is never such an entry.
    std::optional<QString> resolveEntry(const QString& path) const;
    // Client path ("/" is the root itself) to a full path, then resolve().
    std::optional<QString> resolveClientPath(const QString& clientPath) const;
    // The path as the client sees it: "/" for the root, "/Movies" below it.
    QString visiblePath(const QString& fullPath) const;

    // True when a listing of `folder` must leave out the entry `name`: empty and dot names (the internal data folder
    // among them), "Inbox" at the root, and locked folders.
    bool isHiddenEntry(const QString& folder, const QString& name) const;
    // True when the folder (full path) or one above it inside the root is locked.
    bool isLockedPath(const QString& fullPath) const;
    // True when a locked folder lies at or below the path: moving or removing it would take the lock's folder along.
    bool holdsLockedFolder(const QString& fullPath) const;

private:
    QString m_root;
};

// Whether a server with these connections is full for a new client from `peer`: at maxTotal connections in all or at
// maxPerPeer from that address. Connections whose clients have left already (and that have not noticed it yet) do
// not count. Connection needs peerAddress() and isPeerGone().
template <typename Connection>
bool isFullFor(const std::vector<Connection*>& connections, const QHostAddress& peer, qsizetype maxTotal,
               qsizetype maxPerPeer, bool* peerFull = nullptr) {
    auto count = [&](bool skipGone) {
        qsizetype total = 0, fromPeer = 0;
        for (const Connection* c : connections) {
            if (skipGone && c->isPeerGone()) continue;
            ++total;
            if (c->peerAddress() == peer) ++fromPeer;
        }
        return std::pair{total, fromPeer};
    };
    auto [total, fromPeer] = count(false);
    if (total >= maxTotal || fromPeer >= maxPerPeer) std::tie(total, fromPeer) = count(true); // only near a cap
    if (peerFull) *peerFull = fromPeer >= maxPerPeer;
    return total >= maxTotal || fromPeer >= maxPerPeer;
}

// The connection to close for a newcomer when a server is full: the one idle longest, that is waiting for a complete
// request (HTTP) or for its next command (FTP, logged in or not). Connections with a transfer running are never
// chosen; null when every connection has one. Connection needs idleSince(): since when it has been idle (ms on a
// steady clock), or -1 while it transfers.
template <typename Connection> Connection* longestIdle(const std::vector<Connection*>& connections) {
    Connection* oldest = nullptr;
    for (Connection* c : connections) {
        const qint64 since = c->idleSince();
        if (since >= 0 && (!oldest || since < oldest->idleSince())) oldest = c;
    }
    return oldest;
}

// The least a transfer of either server (a request body, a reply, an FTP data link) must move in each window of
// time, or it is ended: it holds a place that a newcomer may need. 32 KiB a minute; KESTREL_SHARE_RATE_WINDOW_MS and
// KESTREL_SHARE_RATE_MIN_BYTES change it (tests). Read once.
struct ShareTransferRate {
    qint64 minBytes;
    int windowMs;
};
const ShareTransferRate& shareTransferRate();

// How many connections a sharing server may hold at once, sized by the descriptors the process may open
// (RLIMIT_NOFILE): what is left after a headroom for the rest of the program, halved (two servers share the process)
// and divided by the descriptors one connection can take at most. Read once.
int sharingConnectionCapacity(int descriptorsPerConnection);

// Milliseconds on a steady clock, for connections' waiting times.
qint64 steadyMs();

// The library's folder locks, read again only when their file changed (main loop only).
FolderLockList currentFolderLocks();

// Renames without replacing an entry at `to`; false with errno set (EEXIST when `to` is there).
bool renameNoReplace(const QByteArray& from, const QByteArray& to);
// Creates a new hidden file in `folder` to receive the bytes of `name` until they are complete; listings never show
// it. The open descriptor (-1 with errno set when none could be made) and its path.
int createHiddenTemporary(const QString& folder, const QString& name, QString* path);

// The name of the folder the servers never show or enter.
inline const QString kInternalDataFolder = QStringLiteral(".__InternalData__");
