#pragma once
// One kind of server the user connects to (FTP, "WEBDAV", or the saved "Streaming" URLs): the current server and the
// saved list, kept in the user-defaults store. A saved line is seven fields joined by "|": address, port, user,
// encoding, password, passive flag (2 passive, 1 active), URL tag; lines of five or six fields are read too.
//
// Passwords never stay in the store: they go to the keyring (SecretStore) under kind + address + port + user, and the
// stored line keeps its layout with the password field empty. Older stores that still hold a password in a line or
// in the current-server key are moved to the keyring when loaded.
#include <QString>
#include <QStringList>

class ClientInfo {
public:
    ClientInfo() = default;
    explicit ClientInfo(const QString& tag) : m_tag(tag) {}

    void load();
    void save();
    // Inserts the line at the front; a password in it moves to the keyring.
    void addLine(const QString& line);
    // Replaces the line at index(); nothing when index() is out of range.
    void editLine(const QString& line);
    // Removes the line at `row` with its keyring entry when no other line names the same login.
    bool removeLine(int row);
    // Makes line i the current server and saves; false (nothing changed) for an index out of range.
    bool selectIndex(int i);

    // The line for these values; a null text for a null address. A port of 0 is written as 21; "|" inside a field is
    // written "%7C" so that it cannot split the line.
    static QString makeInfoLine(const QString& address, int port, const QString& user, const QString& password,
                                int encoding, int passive, const QString& prefix);
    // The fields of a line ("%7C" in the user and password fields read back as "|"), padded to seven.
    static QStringList splitLine(const QString& line);

    int index() const { return m_index; }
    void setIndex(int v) { m_index = v; }
    int port() const { return m_port; }
    void setPort(int v) { m_port = v; }
    int encoding() const { return m_encoding; }
    void setEncoding(int v) { m_encoding = v; }
    int passive() const { return m_passive; }
    void setPassive(int v) { m_passive = v; }
    // A null tag counts as "FTP".
    QString tag() const { return m_tag.isNull() ? QStringLiteral("FTP") : m_tag; }
    void setTag(const QString& v) { m_tag = v; }
    QString address() const { return m_address; }
    void setAddress(const QString& v) { m_address = v; }
    QString user() const { return m_user; }
    void setUser(const QString& v) { m_user = v; }
    QString password() const { return m_password; }
    void setPassword(const QString& v) { m_password = v; }
    QString prefix() const { return m_prefix; }
    void setPrefix(const QString& v) { m_prefix = v; }
    QStringList& array() { return m_array; }
    const QStringList& array() const { return m_array; }
    bool isLoaded() const { return m_loaded; }

    // The keyring's password for a login of this kind (empty when none is kept).
    QString storedPassword(const QString& address, int port, const QString& user) const;

private:
    bool isFtp() const { return tag() == QLatin1String("FTP"); }
    QString key(const char* name) const;
    // Moves a password field of the line to the keyring; answers the line with that field empty.
    QString stashPassword(const QString& line) const;
    void storePassword(const QString& address, int port, const QString& user, const QString& password) const;

    int m_index = 0;
    int m_port = 0;
    int m_encoding = 0;
    int m_passive = 0;
    QString m_tag;
    QString m_address, m_user, m_password, m_prefix;
    QStringList m_array;
    bool m_loaded = false;
};
