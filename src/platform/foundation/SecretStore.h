#pragma once
// Secrets (saved-server passwords, cloud tokens) in the desktop's Secret Service through libsecret, keyed by a few
// text attributes. Without a reachable keyring the secrets live in this process's memory for the run only: nothing
// is ever written to a file in the clear.
#include <QMap>
#include <QString>

#include <optional>
#include <string>

namespace platform {

class SecretStore {
public:
    // Any of "kind", "name", "address", "port", "user".
    using Attributes = QMap<QString, QString>;

    // Stores (or replaces) the secret under the attributes; an empty secret removes it.
    static void store(const Attributes& attributes, const QString& label, const QString& secret);
    static std::optional<QString> lookup(const Attributes& attributes);
    static void remove(const Attributes& attributes);

    // The same, for a secret known by a kind and a name.
    static void store(const std::string& kind, const std::string& name, const std::string& secret);
    static std::optional<std::string> lookup(const std::string& kind, const std::string& name);
    static void remove(const std::string& kind, const std::string& name);

    // True while the Secret Service answers; false after it failed once (or there is no session bus).
    static bool keyringAvailable();
    // Tests: forget every secret held in memory and ask the Secret Service again (or never, with memoryOnly).
    static void resetForTesting(bool memoryOnly = false);
};

} // namespace platform
