#pragma once
// Secrets (saved-server passwords) in the desktop's Secret Service through libsecret, keyed by a few text attributes.
// Without a reachable keyring the secrets live in this process's memory for the run only: nothing is ever written to
// a file in the clear.
#include <QMap>
#include <QString>

#include <optional>

namespace platform {

class SecretStore {
public:
    using Attributes = QMap<QString, QString>; // "kind", "address", "port", "user"

    // Stores (or replaces) the secret under the attributes; an empty secret removes it.
    static void store(const Attributes& attributes, const QString& label, const QString& secret);
    static std::optional<QString> lookup(const Attributes& attributes);
    static void remove(const Attributes& attributes);

    // True while the Secret Service answers; false after it failed once (or there is no session bus).
    static bool keyringAvailable();
    // Tests: forget every secret held in memory and ask the Secret Service again (or never, with memoryOnly).
    static void resetForTesting(bool memoryOnly);
};

} // namespace platform
