// libsecret pulls in GLib, whose headers must come before Qt's keyword macros.
#include <libsecret/secret.h>

#include "platform/foundation/SecretStore.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// The schema is static because libsecret works through the pointer. With SECRET_SCHEMA_NONE the
// schema name takes part in matching, so changing it would hide the secrets already stored. The
// entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"org.kestrel.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"address", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

std::mutex g_lock; // guards everything below
QMap<QString, QString> g_memory;
int g_state = -1; // -1 not asked yet, 0 memory only, 1 keyring

// Each value is preceded by its length, so values holding '=' or line breaks cannot make two
// different sets look alike. A kind of "token" gives "kind=5:token" and a line break.
QString memoryKey(const SecretStore::Attributes& a) {
    QString key;
    for (auto it = a.begin(); it != a.end(); ++it)
        key += it.key() + QLatin1Char('=') + QString::number(it.value().size()) + QLatin1Char(':') + it.value() +
               QLatin1Char('\n');
    return key;
}

// A GHashTable of the attributes; the QByteArrays keep the strings alive while it is used.
struct AttributeTable {
    explicit AttributeTable(const SecretStore::Attributes& a) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        for (auto it = a.begin(); it != a.end(); ++it) {
            bytes.push_back(it.key().toUtf8());
            bytes.push_back(it.value().toUtf8());
        }
        // The table keeps bare pointers and frees no strings, so they are taken only once the list
        // has stopped growing.
        for (int i = 0; i + 1 < bytes.size(); i += 2)
            g_hash_table_insert(table, bytes[i].data(), bytes[i + 1].data());
    }
    ~AttributeTable() { g_hash_table_unref(table); }
    GHashTable* table;
    QList<QByteArray> bytes;
};

// The caller must hold g_lock. The first call only looks for a session bus address and does not
// contact the keyring; the answer then stands until giveUp or resetForTesting changes it.
bool usable() {
    if (g_state < 0) {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        g_state = (bus && *bus) ? 1 : 0;
    }
    return g_state == 1;
}

// After a failure the rest of the run keeps secrets in memory (said once, without any secret in the line).
void giveUp(GError* error) {
    std::fprintf(stderr, "secrets: no keyring (%s); passwords are kept for this run only\n",
                 error && error->message ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_state = 0;
}

} // namespace

void SecretStore::store(const Attributes& attributes, const QString& label, const QString& secret) {
    if (secret.isEmpty()) {
        // Has to happen before g_lock is taken: remove locks it too, and a std::mutex cannot be
        // locked twice by one thread.
        remove(attributes);
        return;
    }
    std::lock_guard lock(g_lock);
    if (usable()) {
        AttributeTable t(attributes);
        GError* error = nullptr;
        const QByteArray text = secret.toUtf8(), name = label.toUtf8();
        if (secret_password_storev_sync(schema(), t.table, SECRET_COLLECTION_DEFAULT, name.constData(),
                                        text.constData(), nullptr, &error))
            return;
        giveUp(error);
    }
    // Reached without a keyring and also right after a failed write, so the secret being stored at
    // that moment is not lost.
    g_memory.insert(memoryKey(attributes), secret);
}

std::optional<QString> SecretStore::lookup(const Attributes& attributes) {
    std::lock_guard lock(g_lock);
    // Memory comes first and works in either state; it holds only secrets that did not go to the
    // keyring.
    if (auto it = g_memory.find(memoryKey(attributes)); it != g_memory.end()) return it.value();
    if (!usable()) return std::nullopt;
    AttributeTable t(attributes);
    GError* error = nullptr;
    gchar* found = secret_password_lookupv_sync(schema(), t.table, nullptr, &error);
    if (error) {
        giveUp(error);
        return std::nullopt;
    }
    // No result and no error means that the keyring has no such secret, so the keyring stays in
    // use.
    if (!found) return std::nullopt;
    const QString out = QString::fromUtf8(found);
    secret_password_free(found);
    return out;
}

void SecretStore::remove(const Attributes& attributes) {
    std::lock_guard lock(g_lock);
    g_memory.remove(memoryKey(attributes));
    if (!usable()) return;
    AttributeTable t(attributes);
    GError* error = nullptr;
    // The return value only tells whether something was removed, and removing an absent secret is
    // no failure, so the error alone is looked at.
    secret_password_clearv_sync(schema(), t.table, nullptr, &error);
    if (error) giveUp(error);
}

namespace {
SecretStore::Attributes named(const std::string& kind, const std::string& name) {
    return {{QStringLiteral("kind"), QString::fromStdString(kind)}, {QStringLiteral("name"), QString::fromStdString(name)}};
}
} // namespace

void SecretStore::store(const std::string& kind, const std::string& name, const std::string& secret) {
    // The label is for display; lookup and remove go by the attributes alone. No lock is taken
    // here, as the overload takes it.
    store(named(kind, name), QString::fromStdString("Kestrel " + kind + " " + name), QString::fromStdString(secret));
}

std::optional<std::string> SecretStore::lookup(const std::string& kind, const std::string& name) {
    const std::optional<QString> found = lookup(named(kind, name));
    if (!found) return std::nullopt;
    return found->toStdString();
}

void SecretStore::remove(const std::string& kind, const std::string& name) { remove(named(kind, name)); }

bool SecretStore::keyringAvailable() {
    std::lock_guard lock(g_lock);
    // True means that a bus address is set and no call has failed so far, not that a keyring has
    // answered.
    return usable();
}

void SecretStore::resetForTesting(bool memoryOnly) {
    std::lock_guard lock(g_lock);
    g_memory.clear();
    // With -1 the next use reads the environment again, even after an earlier failure.
    g_state = memoryOnly ? 0 : -1;
}

} // namespace platform
