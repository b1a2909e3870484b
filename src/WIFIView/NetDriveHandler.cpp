/*
 * Connects to one remote source at a time through an ex_handle and turns its listings into entries
 * for the delegate. A start method releases the old handle, creates a new one with this object as
 * owner and asks for a listing; cb_list then copies the items and posts them to the main thread.
 * The handle pointer is swapped under a mutex that the URL lookups also hold, so a lookup cannot
 * lose its handle midway. A shared token, renewed with each release, makes listings still queued
 * from an earlier handle expire. The player reaches the same object through an adapter built at
 * the end.
 */
#include "WIFIView/NetDriveHandler.h"

#include "ResourceExplorer/CloudCtrl.h"
#include "ResourceExplorer/ExTransfer.h"
#include "engine/KSPlayerServices.h"
#include "platform/foundation/RunLoop.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

namespace {

// A null text stays a null QString, which callers can tell from an empty one.
QString fromUtf8(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

// Credentials written into the host part ("user:password@host"), as the form's address may carry them.
void takeCredentials(QString& host, QString& user, QString& password, bool formHasUser) {
    if (!host.contains(u'@')) return;
    // The host follows the last "@". With more than one, as in "a@b@nas", the host becomes "nas"
    // but no login is taken.
    const int last = host.lastIndexOf(u'@');
    const QString after = host.mid(last + 1);
    const QString before = host.left(last);
    const bool single = host.count(u'@') == 1;
    // With nothing after the "@" the text is kept whole as the host.
    if (!after.isEmpty()) host = after;
    if (formHasUser || !single) return;
    // A user name ends at the first ":"; everything after it is the password, ":" included.
    const int colon = before.indexOf(u':');
    if (colon >= 0) {
        user = before.left(colon);
        // A password typed into the form wins over the one in the address. "bob:a:b@nas" gives
        // user "bob" and, if the form's field is empty, password "a:b".
        if (password.isEmpty()) password = before.mid(colon + 1);
    } else {
        user = before;
    }
}

// Moves a ":port" out of the host part; the port is taken when the form's port is a default one.
void takePort(QString& host, int& port, std::initializer_list<int> defaults) {
    // The port is cut from the host in any case, but used only when the form's port is one of the
    // defaults. "nas:2121" with form port 21 gives 2121; with form port 8021 it stays 8021.
    if (!host.contains(u':')) return;
    const QString portText = host.mid(host.lastIndexOf(u':') + 1);
    host = host.left(host.indexOf(u':'));
    for (int d : defaults)
        if (port == d) {
            port = portText.toInt();
            return;
        }
}

void splitHostPath(const QString& text, QString& host, QString& path) {
    // The path keeps its leading slash: "nas/a/b" gives "nas" and "/a/b". Without a slash the path
    // is null.
    const int slash = text.indexOf(u'/');
    host = slash >= 0 ? text.left(slash) : text;
    path = slash >= 0 ? text.mid(slash) : QString();
}

} // namespace

// The token holds a pointer to this object. Work queued for the main thread keeps a weak reference
// to it and does nothing once it has expired.
NetDriveHandler::NetDriveHandler() : m_alive(std::make_shared<NetDriveHandler*>(this)) {}

// The token goes first, so a listing already queued finds no object to deliver to.
NetDriveHandler::~NetDriveHandler() {
    m_alive.reset();
    releaseHandle();
}

void NetDriveHandler::releaseHandle() {
    ex_handle* old = m_handle;
    setHandle(nullptr);
    // A reader on another thread holds the lock while it uses the handle: once the pointer is swapped under the
    // lock, none is left inside the old one.
    if (old) ex_release(old);
    // A new token cuts off listings that the old handle queued, so they cannot appear under the
    // next connection.
    m_alive = std::make_shared<NetDriveHandler*>(this);
}

void NetDriveHandler::setHandle(ex_handle* h) {
    std::lock_guard<std::mutex> g(m_handleLock);
    m_handle = h;
}

// Client type 0 is FTP and 1 is WebDAV. The old connection is released even when the form is then
// rejected, which leaves no handle.
void NetDriveHandler::startFromClientView(const NetDriveClientForm& form) {
    releaseHandle();
    if (form.address.isEmpty() || (form.clientType != 0 && form.clientType != 1)) return;
    QString text = form.address;
    QString user = form.user, password = form.password;
    int port = form.port;
    QString host, path;
    if (form.clientType == 0) {
        if (text.toLower().startsWith(QLatin1String("ftp://"))) text = text.mid(6);
        splitHostPath(text, host, path);
        // Noted before "anonymous" is filled in; otherwise that name would count as the form's and
        // a login in the address would be ignored.
        const bool formHasUser = !user.isEmpty();
        if (!formHasUser) user = QStringLiteral("anonymous");
        takeCredentials(host, user, password, formHasUser);
        // 0 stands beside 21 as a default, so a form without a port also takes the one in the
        // address.
        takePort(host, port, {21, 0});
        if (path.startsWith(u'/')) path = path.mid(1);
        setHandle(ex_init(this, EX_FTP, host.toUtf8().constData(), "", user.toUtf8().constData(),
                          password.toUtf8().constData(), static_cast<uint32_t>(port)));
        ex_update_status(m_handle, cb_status);
        ex_list_ex(m_handle, path.toUtf8().constData(), 0, cb_list, form.encoding, form.passive);
        m_prefix = path;
    } else {
        bool tls = false;
        if (text.toLower().startsWith(QLatin1String("http://"))) {
            text = text.mid(7);
        } else if (text.toLower().startsWith(QLatin1String("https://"))) {
            text = text.mid(8);
            tls = true;
        }
        splitHostPath(text, host, path);
        takeCredentials(host, user, password, !user.isEmpty());
        takePort(host, port, {80});
        // TLS is passed on as part of the address. The limit of 255 counts UTF-8 bytes and
        // includes the scheme.
        const QByteArray address = ((tls ? QStringLiteral("https://") : QString()) + host).toUtf8().left(255);
        QString folder;
        if (!path.isEmpty()) {
            // The address's path comes before the form's prefix: "/dav" with "music" gives
            // "/dav/music", and "dav/music" after the leading slash is removed. A path of just "/"
            // with no prefix ends up empty.
            folder = form.prefix.isEmpty() ? path : path + (path.endsWith(u'/') ? "" : "/") + form.prefix;
            if (folder.startsWith(u'/')) folder = folder.mid(1);
            while (folder.endsWith(u'/'))
                folder.chop(1);
        } else {
            // Without a path in the address the form's prefix is used as typed, slashes included.
            folder = form.prefix;
        }
        setHandle(ex_init(this, EX_WEBDAV, address.constData(), "", user.toUtf8().constData(),
                          password.toUtf8().constData(), static_cast<uint32_t>(port)));
        ex_update_status(m_handle, cb_status);
        ex_list(m_handle, folder.toUtf8().constData(), 0, cb_list);
        m_prefix = folder;
    }
    ex_update_fail(m_handle, nullptr);
}

// These kinds take no address or login here. A kind other than the two cloud names is treated as
// DLNA.
void NetDriveHandler::start(const QString& kind) {
    releaseHandle();
    const ex_type type = kind == QLatin1String("DROPBOX")       ? EX_DROPBOX
                         : kind == QLatin1String("GOOGLEDRIVE") ? EX_GOOGLEDRIVE
                                                                : EX_DLNA;
    setHandle(ex_init(this, type, "", "", "", "", 0));
    ex_update_status(m_handle, cb_status);
    ex_update_fail(m_handle, nullptr);
    // Not every context need provide a list function, so it is tested here and in navigate before
    // a listing is requested.
    if (m_handle->context->list) ex_list(m_handle, "", 0, cb_list);
    m_prefix = QString();
}

void NetDriveHandler::navigate(const QString& path) {
    if (m_handle && m_handle->context->list) ex_list(m_handle, path.toUtf8().constData(), 0, cb_list);
}

// The result is null without a handle, and empty but not null for a handle of another type.
QString NetDriveHandler::getType() const {
    if (!m_handle) return QString();
    switch (m_handle->type) {
    case EX_FTP:
        return QStringLiteral("FTP");
    case EX_DLNA:
        return QStringLiteral("DLNA");
    case EX_WEBDAV:
        return QStringLiteral("WEBDAV");
    case EX_DROPBOX:
        return QStringLiteral("DROPBOX");
    case EX_GOOGLEDRIVE:
        return QStringLiteral("GOOGLEDRIVE");
    default:
        return QStringLiteral("");
    }
}

void* NetDriveHandler::getObject() const {
    return m_handle ? m_handle->context->controller : nullptr;
}

namespace {

// Gives the controller only when the handle has the requested type. The casts to DropboxCtrl below
// depend on that check.
CloudCtrl* cloudOf(const ex_handle* h, ex_type type) {
    if (!h || h->type != type || !h->context) return nullptr;
    return static_cast<CloudCtrl*>(h->context->controller);
}

} // namespace

QString NetDriveHandler::getUTI(const QString& name) const {
    if (name.isNull()) return QString();
    std::string plain;
    // A name that does not decode is looked up as it stands. "My%20Song.mp3" is looked up as "My
    // Song.mp3".
    if (!explorer::percentDecode(name.toStdString(), plain)) plain = name.toStdString();
    // Held to the end of the lookup, because releaseHandle frees the old handle only after it has
    // swapped the pointer under this lock.
    std::lock_guard<std::mutex> g(m_handleLock);
    if (!m_handle) return QString();
    // The cloud controllers replace entries from their own workers' results: their lookup takes their lock.
    if (CloudCtrl* c = cloudOf(m_handle, EX_DROPBOX)) return c->getDownloadURL(QString::fromStdString(plain));
    if (CloudCtrl* c = cloudOf(m_handle, EX_GOOGLEDRIVE)) return c->getDownloadURL(QString::fromStdString(plain));
    const int32_t i = find_index(m_handle, plain.c_str());
    if (i < 0 || !m_handle->items[i].url) return QString();
    return QString::fromUtf8(m_handle->items[i].url);
}

int NetDriveHandler::countRequestURL() const {
    std::lock_guard<std::mutex> g(m_handleLock);
    CloudCtrl* c = cloudOf(m_handle, EX_DROPBOX);
    return c ? static_cast<DropboxCtrl*>(c)->countRequestURL() : 0;
}

void NetDriveHandler::requestStreamURL(const QString& name) {
    if (CloudCtrl* c = cloudOf(m_handle, EX_DROPBOX)) static_cast<DropboxCtrl*>(c)->requestStreamURL(name);
}

// Answers for Google Drive alone, and takes the name as it is, without the percent-decoding that
// getUTI does.
QString NetDriveHandler::getDownloadURL(const QString& name) const {
    std::lock_guard<std::mutex> g(m_handleLock);
    CloudCtrl* c = cloudOf(m_handle, EX_GOOGLEDRIVE);
    return c ? c->getDownloadURL(name) : QString();
}

int64_t NetDriveHandler::getFileSize(const QString& name) const {
    CloudCtrl* c = cloudOf(m_handle, EX_GOOGLEDRIVE);
    return c ? c->getFileSize(name) : 0;
}

QString NetDriveHandler::getCurrent() const {
    return m_handle ? fromUtf8(m_handle->path) : QString();
}

QString NetDriveHandler::getBase() const {
    if (!m_handle) return QString();
    // Puts back the scheme for a TLS connection, since the handle keeps that as a separate flag.
    return (m_handle->https ? QStringLiteral("https://") : QString()) + fromUtf8(m_handle->address);
}

QString NetDriveHandler::getUser() const {
    return m_handle ? fromUtf8(m_handle->user) : QString();
}

QString NetDriveHandler::getPassword() const {
    return m_handle ? fromUtf8(m_handle->password) : QString();
}

int NetDriveHandler::getPort() const {
    return m_handle ? static_cast<int>(m_handle->port) : 0;
}

int NetDriveHandler::getEncoding() const {
    return m_handle ? m_handle->encoding : 0;
}

int NetDriveHandler::getPassive() const {
    return m_handle ? m_handle->passive : 0;
}

// Entries can be fewer than the handle's items, so a position in this list is no index into the
// handle.
QVariantList NetDriveHandler::buildEntries() const {
    QVariantList out;
    if (!m_handle) return out;
    for (int32_t i = 0; i < m_handle->count; ++i) {
        const ex_item& it = m_handle->items[i];
        const QString name = fromUtf8(it.name);
        // Names starting with a dot are hidden, except for media servers.
        if (it.type != EX_ITEM_MEDIA_SERVER && name.startsWith(u'.')) continue;
        QVariantMap e;
        e[QStringLiteral("name")] = name;
        e[QStringLiteral("size")] = static_cast<qint64>(it.size);
        const bool folder = it.type == EX_ITEM_FOLDER || it.type == EX_ITEM_MEDIA_SERVER;
        e[QStringLiteral("type")] =
            folder ? QStringLiteral("NSFileTypeDirectory") : QStringLiteral("NSFileTypeRegular");
        // The date counts seconds and Qt wants milliseconds, so 1000 becomes 1000000. An entry
        // with date 0 gets no date key.
        if (it.date != 0)
            e[QStringLiteral("NSFileCreationDate")] =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(it.date * 1000), Qt::UTC);
        out.push_back(e);
    }
    return out;
}

void NetDriveHandler::updateList(const QVariantList& entries) {
    if (delegate) delegate->updateListFromHandler(entries);
}

void NetDriveHandler::cb_list(ex_handle* h) {
    auto* self = static_cast<NetDriveHandler*>(h->owner);
    if (!self) return;
    // Copied before the hop to the main thread, so the queued work does not read the handle's
    // items, which may have changed by then.
    const QVariantList entries = self->buildEntries();
    std::weak_ptr<NetDriveHandler*> alive = self->m_alive;
    platform::dispatchMain([alive, entries] {
        if (auto p = alive.lock()) (*p)->updateList(entries);
    });
}

void NetDriveHandler::cb_status(ex_handle* h, const char* text) {
    auto* self = static_cast<NetDriveHandler*>(h->owner);
    // Passed on directly, on the thread the handle calls from, unlike listings.
    if (self && self->delegate) self->delegate->updateStatus(QString::fromUtf8(text));
}

namespace {

// Type and passive mode are fixed when the adapter is built; apart from DLNA addresses, the other
// answers come from the handler at the time of the call.
class PlayerDrive : public KSNetDrive {
public:
    explicit PlayerDrive(NetDriveHandler* d)
        : m_keep(d->weak_from_this().lock()), m_drive(d), m_type(d->getType()), m_passive(d->getPassive()) {
        // Media servers' entries never change their addresses, and the play list is the listing shown now: its
        // addresses are taken here rather than read later from another thread while a new listing is put in.
        if (const ex_handle* h = d->handle(); h && m_type == QLatin1String("DLNA"))
            for (int32_t i = h->count - 1; i >= 0; --i) // the first entry of a name wins, as in the handle
                if (h->items[i].name && h->items[i].url)
                    m_resources.insert(QString::fromUtf8(h->items[i].name), QString::fromUtf8(h->items[i].url));
    }
    bool isDLNA() override { return m_type == QLatin1String("DLNA"); }
    QString getType() override { return m_type; }
    QString getUTI(const QString& name) override {
        if (isDLNA()) {
            std::string plain;
            if (!explorer::percentDecode(name.toStdString(), plain)) plain = name.toStdString();
            // Decoded the same way as in the handler, because the table is keyed by plain names.
            // An unknown name gives a null string.
            return m_resources.value(QString::fromStdString(plain));
        }
        return m_drive->getUTI(name);
    }
    int getPassive() override { return m_passive; }
    int countRequestURL() override { return m_drive->countRequestURL(); }
    void requestStreamURL(const QString& name) override { m_drive->requestStreamURL(name); }
    QString getDownloadURL(const QString& name) override { return m_drive->getDownloadURL(name); }

private:
    // Keeps the handler alive for as long as the player holds this adapter. It is null when no
    // shared_ptr owns the handler; its owner must then keep it alive.
    std::shared_ptr<NetDriveHandler> m_keep;
    NetDriveHandler* m_drive;
    const QString m_type;
    const int m_passive;
    QHash<QString, QString> m_resources;
};

} // namespace

std::shared_ptr<KSNetDrive> makePlayerDrive(NetDriveHandler* handle) {
    if (!handle) return nullptr;
    return std::make_shared<PlayerDrive>(handle);
}
