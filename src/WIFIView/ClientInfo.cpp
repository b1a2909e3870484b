/*
 * Moves one kind of server settings between memory, the user-defaults store and the keyring. Saved
 * servers are "|"-joined lines; a password found in one is stored in the keyring and its field
 * blanked before the line is written. load() fills the current server and the list, the line
 * methods change the list in memory, and save() writes everything back. addLine, editLine and
 * removeLine do not save, so their caller has to.
 */
#include "WIFIView/ClientInfo.h"

#include "platform/foundation/SecretStore.h"
#include "platform/foundation/UserDefaults.h"

namespace {

platform::UserDefaults& defaults() {
    return platform::UserDefaults::standard();
}

QString escapeField(const QString& text) {
    QString out = text;
    return out.replace(QLatin1Char('|'), QLatin1String("%7C"));
}

// The reverse of escapeField; it also accepts the lower-case spelling "%7c".
QString unescapeField(const QString& text) {
    QString out = text;
    return out.replace(QLatin1String("%7C"), QLatin1String("|"), Qt::CaseInsensitive);
}

// The text array under a key: a missing key or another kind of value reads as an empty list. (The INI store gives
// a one-element list back as a plain text.)
QStringList textArray(const QVariant& v) {
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList out;
        // Elements that are not texts are dropped.
        for (const QVariant& e : v.toList())
            if (e.typeId() == QMetaType::QString) out << e.toString();
        return out;
    }
    return {};
}

} // namespace

// FTP uses the bare key and other kinds put their tag in front, so several kinds share one store:
// "defaultPort" for FTP, "WEBDAVdefaultPort" for WebDAV. Changing the tag therefore changes which
// settings are read and written.
QString ClientInfo::key(const char* name) const {
    const QString n = QLatin1String(name);
    return isFtp() ? n : tag() + n;
}

QString ClientInfo::makeInfoLine(const QString& address, int port, const QString& user, const QString& password,
                                 int encoding, int passive, const QString& prefix) {
    if (address.isNull()) return QString();
    // For example, address "host", port 0, user "a|b", no password, encoding 0, passive 2 and no
    // prefix give "host|21|a%7Cb|0||2|".
    return QStringList{escapeField(address),  QString::number(port == 0 ? 21 : port),
                       escapeField(user),     QString::number(encoding),
                       escapeField(password), QString::number(passive),
                       escapeField(prefix)}
        .join(QLatin1Char('|'));
}

QStringList ClientInfo::splitLine(const QString& line) {
    QStringList f = line.split(QLatin1Char('|'));
    // Padding lets callers index fields 0 to 6 even for a shorter line.
    while (f.size() < 7)
        f << QString();
    f[2] = unescapeField(f[2]);
    f[4] = unescapeField(f[4]);
    return f;
}

// Kind, address, port and user together identify the entry. storedPassword must build the same
// four attributes, with the port as decimal text, or it will not find what was stored here.
void ClientInfo::storePassword(const QString& address, int port, const QString& user, const QString& password) const {
    platform::SecretStore::store({{QStringLiteral("kind"), tag()},
                                  {QStringLiteral("address"), address},
                                  {QStringLiteral("port"), QString::number(port)},
                                  {QStringLiteral("user"), user}},
                                 QStringLiteral("Kestrel %1 server %2").arg(tag(), address), password);
}

QString ClientInfo::storedPassword(const QString& address, int port, const QString& user) const {
    return platform::SecretStore::lookup({{QStringLiteral("kind"), tag()},
                                          {QStringLiteral("address"), address},
                                          {QStringLiteral("port"), QString::number(port)},
                                          {QStringLiteral("user"), user}})
        .value_or(QString());
}

QString ClientInfo::stashPassword(const QString& line) const {
    // The line is rebuilt from the raw fields, so the others keep their escapes and their number,
    // while the decoded copy goes to the keyring. "h|21|u|0|pw|2|" becomes "h|21|u|0||2|". A line
    // without a password comes back unchanged, which load() uses to tell whether anything moved.
    QStringList raw = line.split(QLatin1Char('|'));
    if (raw.size() < 5 || raw[4].isEmpty()) return line;
    const QStringList f = splitLine(line);
    storePassword(f[0], f[1].toInt(), f[2], f[4]);
    raw[4].clear();
    return raw.join(QLatin1Char('|'));
}

void ClientInfo::load() {
    platform::UserDefaults& d = defaults();
    m_address = d.stringForKey(key("defaultAddress"));
    m_port = static_cast<int>(d.integerForKey(key("defaultPort")));
    m_user = d.stringForKey(key("defaultUsername"));
    m_encoding = static_cast<int>(d.integerForKey(key("defaultEncoding")));
    m_array = textArray(d.objectForKey(key("defaultFTPServerHistory")));
    if (isFtp()) {
        m_passive = static_cast<int>(d.integerForKey(QStringLiteral("ftpPassive")));
        // A stored 0 stands for no choice and becomes passive mode.
        if (m_passive == 0) m_passive = 2;
    } else {
        m_prefix = d.stringForKey(QStringLiteral("webdavPrefix"));
    }
    // Empty entries are dropped, because an empty text equals a null one here.
    m_array.removeAll(QString());
    // A store written before passwords moved to the keyring: move them now and write the store without them.
    bool moved = false;
    const QString clearText = d.stringForKey(key("defaultPassword"));
    if (!clearText.isEmpty()) {
        // The address, port and user must already be loaded, since they form the keyring entry's
        // identity.
        storePassword(m_address, m_port, m_user, clearText);
        moved = true;
    }
    for (QString& line : m_array) {
        const QString stashed = stashPassword(line);
        if (stashed != line) {
            line = stashed;
            moved = true;
        }
    }
    // Looked up after the moves above, so a password just moved is found. It must also precede the
    // save below, which writes m_password back under the same login and would otherwise overwrite
    // it with an empty one.
    m_password = storedPassword(m_address, m_port, m_user);
    if (m_prefix.isNull()) m_prefix = QLatin1String("");
    m_loaded = true;
    if (moved) save();
}

void ClientInfo::save() {
    platform::UserDefaults& d = defaults();
    d.setString(key("defaultAddress"), m_address.isNull() ? QLatin1String("") : m_address);
    d.setInteger(key("defaultPort"), m_port);
    d.setString(key("defaultUsername"), m_user.isNull() ? QLatin1String("") : m_user);
    // The password field stays in the store, empty; the password itself is in the keyring.
    d.setString(key("defaultPassword"), QLatin1String(""));
    storePassword(m_address, m_port, m_user, m_password);
    d.setInteger(key("defaultEncoding"), m_encoding);
    // array() hands out the list for direct changes, so a line may still carry a password at this
    // point.
    for (QString& line : m_array)
        line = stashPassword(line);
    d.setObject(key("defaultFTPServerHistory"), QVariant(m_array));
    if (isFtp())
        d.setInteger(QStringLiteral("ftpPassive"), m_passive);
    else
        d.setString(QStringLiteral("webdavPrefix"), m_prefix.isNull() ? QLatin1String("") : m_prefix);
    d.synchronize();
}

void ClientInfo::addLine(const QString& line) {
    if (line.isNull()) return;
    m_array.prepend(stashPassword(line));
}

void ClientInfo::editLine(const QString& line) {
    if (line.isNull() || m_index < 0 || m_index >= m_array.size()) return;
    m_array[m_index] = stashPassword(line);
}

bool ClientInfo::removeLine(int row) {
    if (row < 0 || row >= m_array.size()) return false;
    // Taken out before the loop, so the removed line cannot count as another user of its own
    // login.
    const QStringList f = splitLine(m_array.takeAt(row));
    bool stillNamed = false;
    for (const QString& other : m_array) {
        const QStringList o = splitLine(other);
        if (o[0] == f[0] && o[1] == f[1] && o[2] == f[2]) stillNamed = true;
    }
    // The current server counts as a user of the login too; its password stays even when no saved
    // line names it any more.
    const bool current = m_address == f[0] && QString::number(m_port) == f[1] && m_user == f[2];
    if (!stillNamed && !current) storePassword(f[0], f[1].toInt(), f[2], QString());
    return true;
}

bool ClientInfo::selectIndex(int i) {
    if (i < 0 || i >= m_array.size()) return false;
    m_index = i;
    // splitLine pads to seven fields, so the real number of fields comes from this raw split. A
    // five-field line gets passive mode 2 and an empty prefix; a six-field line supplies its own
    // passive value.
    const QStringList raw = m_array[i].split(QLatin1Char('|'));
    const QStringList f = splitLine(m_array[i]);
    m_address = f[0];
    m_user = f[2];
    m_port = f[1].toInt();
    m_encoding = f[3].toInt();
    // A password still present in the line wins over the keyring.
    m_password = f[4].isEmpty() ? storedPassword(m_address, m_port, m_user) : f[4];
    m_passive = raw.size() >= 6 ? f[5].toInt() : 2;
    m_prefix = raw.size() >= 7 ? f[6] : QLatin1String("");
    save();
    return true;
}
