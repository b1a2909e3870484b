/*
 * Keeps a list of registrations and calls the matching handlers, in the order they were added, on
 * the thread that posts. One mutex guards the list and the alive flags, but it is never held while
 * a handler runs, so handlers may add, remove or post themselves.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

void NotificationCenter::addObserver(const void* observer, const std::string& name, Handler handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Duplicates are not filtered: registering twice means being called twice per post.
    m_entries.push_back({observer, name, std::move(handler), std::make_shared<bool>(true)});
}

void NotificationCenter::removeObserver(const void* observer, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto gone = [&](const Entry& e) { return e.observer == observer && (name.empty() || e.name == name); };
    // A post in progress works on its own copies, so erasing the entry alone would not stop it;
    // the shared flag does.
    for (auto& e : m_entries)
        if (gone(e))
            *e.alive = false;
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), gone), m_entries.end());
}

// Handlers added during a post are first called by the next one.
void NotificationCenter::post(const std::string& name, const QVariant& object, const QVariantMap& userInfo) {
    std::vector<std::pair<Handler, std::shared_ptr<bool>>> targets;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& e : m_entries)
            if (e.name == name)
                targets.emplace_back(e.handler, e.alive);
    }
    Notification n{name, object, userInfo};
    for (auto& [handler, alive] : targets) {
        bool stillThere;
        {
            // Checked again before each call, since an earlier handler may have removed this one.
            std::lock_guard<std::mutex> lock(m_lock);
            stillThere = *alive;
        }
        if (stillThere)
            handler(n);
    }
}

size_t NotificationCenter::observerCount(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.name == name; });
}

} // namespace platform
