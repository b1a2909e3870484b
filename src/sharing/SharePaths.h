#pragma once
// What the sharing servers may reach inside the shared folder: one check for every path a client names, and the
// rule for which entries a listing shows.
#include "FolderView/FolderUtils.h"

#include <QHash>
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

// What a full server does for a newcomer (roomFor()).
template <typename Connection> struct Room {
    bool admit = true;
    Connection* evict = nullptr; // to close before the newcomer is let in
    bool peerFull = false;       // refused: its address holds its share already
};

// The places an address keeps whatever the share of places per address: a phone reading two files, or one paused
// beside one running, and a page besides.
inline constexpr qsizetype kPlacesEveryAddressKeeps = 3;

// One rule for both servers: whether a newcomer from `peer` is let in, and whose place it takes. Below maxTotal
// connections it comes in; an address at maxPerPeer is refused. When the server is full, places are shared by
// address: a connection whose client has left already goes first; then, when the address holding the most holds more
// than its share (the places over the addresses present, the newcomer's among them, and at least
// kPlacesEveryAddressKeeps) and at least two more than the newcomer's, its connection idle longest, else its slowest
// transfer, gives way; then the connection idle longest of an address holding more than the newcomer's, or of the
// newcomer's own. A transfer, running or paused, is only ever taken from an address above its share, so a client
// from an address within it keeps its transfers whatever a crowd from other addresses does; when nothing may be taken
// the newcomer is refused (admit false, peerFull false: the server's "full" answer).
// Connection needs peerAddress(), isPeerGone(), idleSince() (ms on a steady clock, -1 while it transfers) and pace()
// (the running transfer's bytes a second).
template <typename Connection>
Room<Connection> roomFor(const std::vector<Connection*>& connections, const QHostAddress& peer, qsizetype maxTotal,
                         qsizetype maxPerPeer) {
    Room<Connection> room;
    const auto total = static_cast<qsizetype>(connections.size());
    qsizetype fromPeer = 0;
    for (const Connection* c : connections)
        if (c->peerAddress() == peer) ++fromPeer;
    if (total < maxTotal && fromPeer < maxPerPeer) return room;
    // Near a cap only: who is still there, by address.
    QHash<QHostAddress, qsizetype> held;
    Connection* gone = nullptr;
    for (Connection* c : connections) {
        if (c->isPeerGone())
            gone = gone ? gone : c;
        else
            ++held[c->peerAddress()];
    }
    fromPeer = held.value(peer);
    if (fromPeer >= maxPerPeer) {
        room.admit = false;
        room.peerFull = true;
        return room;
    }
    if (total < maxTotal) return room; // the address's count held clients that have left
    if (gone) {
        room.evict = gone;
        return room;
    }
    const auto present = static_cast<qsizetype>(held.size()) + (held.contains(peer) ? 0 : 1);
    auto aboveShare = [&](qsizetype count) { return count > kPlacesEveryAddressKeeps && count * present > maxTotal; };
    QHostAddress top;
    qsizetype topCount = 0;
    for (auto it = held.cbegin(); it != held.cend(); ++it)
        if (it.value() > topCount) std::tie(top, topCount) = std::pair{it.key(), it.value()};
    Connection* idlest = nullptr;
    Connection* slowest = nullptr;
    auto idler = [](Connection* a, Connection* b) { return !a || b->idleSince() < a->idleSince(); };
    if (aboveShare(topCount) && topCount >= fromPeer + 2) {
        for (Connection* c : connections) {
            if (c->peerAddress() != top) continue;
            if (c->idleSince() >= 0) {
                if (idler(idlest, c)) idlest = c;
            } else if (!slowest || c->pace() < slowest->pace()) {
                slowest = c;
            }
        }
        room.evict = idlest ? idlest : slowest;
        if (room.evict) return room;
    }
    for (Connection* c : connections) {
        const QHostAddress address = c->peerAddress();
        if (c->idleSince() >= 0 && (address == peer || held.value(address) > fromPeer) && idler(idlest, c)) idlest = c;
    }
    room.evict = idlest;
    room.admit = idlest != nullptr;
    return room;
}

// A running transfer's pace: bytes moved since it began, over the time since then but at least one rate window, so
// that one just begun is not taken for the slowest.
double transferPace(qint64 bytes, qint64 startedAtMs);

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
// and divided by the descriptors one connection can take at most. A connection's transfer opens its file once and
// keeps it to the end, so a connection never needs more than that while it lives. Read once.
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
