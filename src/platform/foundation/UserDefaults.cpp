/*
 * Keeps named values in an INI file through QSettings, with one shared store for the process. The
 * first call to standard() works out the path and opens the store under the instance lock, and
 * later calls return the same object. The typed getters convert what objectForKey() returns, and a
 * lock in the object guards its QSettings.
 */
#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Paths.h"

#include <QSettings>
#include <cstdlib>

namespace platform {
namespace {
std::mutex g_instanceLock;
std::unique_ptr<UserDefaults> g_instance;
QString g_pathOverride;

// Called with g_instanceLock held, which also guards g_pathOverride. An empty XDG_CONFIG_HOME
// counts as unset: with HOME=/home/u the result is /home/u/.config/kestrel/defaults.ini.
QString defaultPath() {
    if (!g_pathOverride.isEmpty())
        return g_pathOverride;
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    QString base = (cfg && *cfg) ? QString::fromLocal8Bit(cfg)
                                 : QString::fromLocal8Bit(home && *home ? home : "/tmp") + QStringLiteral("/.config");
    makeDirectories((base + QStringLiteral("/kestrel")).toStdString());
    return base + QStringLiteral("/kestrel/defaults.ini");
}
} // namespace

UserDefaults& UserDefaults::standard() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance)
        g_instance = std::make_unique<UserDefaults>(defaultPath());
    return *g_instance;
}

// References obtained earlier from standard() dangle after this. An empty path brings back the
// default location.
void UserDefaults::resetForTesting(const QString& path) {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    g_instance.reset();
    g_pathOverride = path;
}

UserDefaults::UserDefaults(const QString& path) : m_settings(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}
UserDefaults::~UserDefaults() = default;

bool UserDefaults::hasKey(const QString& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_settings->contains(key);
}

QVariant UserDefaults::objectForKey(const QString& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_settings->value(key);
}

long long UserDefaults::integerForKey(const QString& key) { return objectForKey(key).toLongLong(); }
double UserDefaults::doubleForKey(const QString& key) { return objectForKey(key).toDouble(); }
bool UserDefaults::boolForKey(const QString& key) {
    QVariant v = objectForKey(key);
    // A value read back from an INI file arrives as text, so "true", "YES" and "2" give true,
    // while "on" parses as 0 and gives false.
    if (v.typeId() == QMetaType::QString) {
        QString s = v.toString().toLower();
        return s == QLatin1String("true") || s == QLatin1String("yes") || s.toLongLong() != 0;
    }
    return v.toBool();
}
QString UserDefaults::stringForKey(const QString& key) { return objectForKey(key).toString(); }

void UserDefaults::setObject(const QString& key, const QVariant& value) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings->setValue(key, value);
}

void UserDefaults::removeObjectForKey(const QString& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings->remove(key);
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Writes pending changes and also picks up what other processes changed in the file.
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

} // namespace platform
