#pragma once
// Named notifications with an object and a user-info map, delivered synchronously on the posting thread.
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

struct Notification {
    std::string name;
    QVariant object;
    QVariantMap userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    static NotificationCenter& defaultCenter();

    // Registers `handler` for `name` on behalf of `observer` (any pointer that identifies the observer).
    void addObserver(const void* observer, const std::string& name, Handler handler);
    // Removes the observer's registrations for `name`, or all of them when `name` is empty.
    // Safe to call from inside a handler; a removed handler is not called again.
    void removeObserver(const void* observer, const std::string& name = std::string());
    void post(const std::string& name, const QVariant& object = QVariant(), const QVariantMap& userInfo = {});
    void post(const Notification& n) { post(n.name, n.object, n.userInfo); }
    size_t observerCount(const std::string& name);

private:
    struct Entry {
        const void* observer;
        std::string name;
        Handler handler;
        std::shared_ptr<bool> alive;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

} // namespace platform
