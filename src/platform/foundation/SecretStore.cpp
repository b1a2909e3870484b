#include "platform/foundation/SecretStore.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.kestrel.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {{"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
std::map<std::pair<std::string, std::string>, std::string> g_memory;
int g_keyring = -1; // -1 not tried, 0 unavailable, 1 in use

bool haveBus() {
    // Without a session bus GLib would try to start one; there is then no keyring to reach.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}

void giveUp(GError* error) {
    if (g_keyring != 0)
        std::fprintf(stderr, "secret store: no keyring (%s); secrets are kept for this run only\n",
                     error && error->message ? error->message : "no session bus");
    g_keyring = 0;
    if (error) g_error_free(error);
}

} // namespace

void SecretStore::store(const std::string& kind, const std::string& name, const std::string& secret) {
    std::lock_guard<std::mutex> g(g_lock);
    g_memory[{kind, name}] = secret;
    if (g_keyring == 0 || !haveBus()) {
        if (g_keyring != 0) giveUp(nullptr);
        return;
    }
    GError* error = nullptr;
    const std::string label = "Kestrel " + kind + " " + name;
    if (secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "kind", kind.c_str(), "name", name.c_str(), nullptr) &&
        !error) {
        g_keyring = 1;
        return;
    }
    giveUp(error);
}

std::optional<std::string> SecretStore::lookup(const std::string& kind, const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_memory.find({kind, name});
    if (it != g_memory.end()) return it->second;
    if (g_keyring == 0 || !haveBus()) return std::nullopt;
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &error, "kind", kind.c_str(), "name", name.c_str(), nullptr);
    if (error) {
        giveUp(error);
        return std::nullopt;
    }
    g_keyring = 1;
    if (!found) return std::nullopt;
    std::string value(found);
    secret_password_free(found);
    g_memory[{kind, name}] = value;
    return value;
}

void SecretStore::remove(const std::string& kind, const std::string& name) {
    std::lock_guard<std::mutex> g(g_lock);
    g_memory.erase({kind, name});
    if (g_keyring == 0 || !haveBus()) return;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "kind", kind.c_str(), "name", name.c_str(), nullptr);
    if (error) giveUp(error);
}

bool SecretStore::keyringAvailable() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_keyring == 1;
}

void SecretStore::resetForTesting() {
    std::lock_guard<std::mutex> g(g_lock);
    g_memory.clear();
    g_keyring = -1;
}

} // namespace platform
