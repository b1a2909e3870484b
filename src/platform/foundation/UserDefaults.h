#pragma once
// The user-defaults store: small named values kept across runs ($XDG_CONFIG_HOME/kestrel/defaults.ini).
#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>

class QSettings;

namespace platform {

class UserDefaults {
public:
    static UserDefaults& standard();
    // Tests point the store at another file; the next standard() call opens it.
    static void resetForTesting(const QString& path = QString());

    bool hasKey(const QString& key);
    QVariant objectForKey(const QString& key);
    long long integerForKey(const QString& key); // 0 when missing
    double doubleForKey(const QString& key);     // 0 when missing
    bool boolForKey(const QString& key);         // false when missing
    QString stringForKey(const QString& key);    // empty when missing

    void setObject(const QString& key, const QVariant& value);
    void setInteger(const QString& key, long long value) { setObject(key, value); }
    void setDouble(const QString& key, double value) { setObject(key, value); }
    void setBool(const QString& key, bool value) { setObject(key, value); }
    void setString(const QString& key, const QString& value) { setObject(key, value); }
    void removeObjectForKey(const QString& key);
    bool synchronize();

    explicit UserDefaults(const QString& path);
    ~UserDefaults();

private:
    std::mutex m_lock; // QSettings is not thread-safe on one instance
    std::unique_ptr<QSettings> m_settings;
};

} // namespace platform
