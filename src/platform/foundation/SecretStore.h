#pragma once
// Secrets (passwords, tokens) kept in the desktop's Secret Service through libsecret, each found by a kind and a
// name. Without a reachable keyring (no session bus, no secret service, a locked or refused store) secrets live in
// this process's memory for the run only, and nothing is written anywhere.
#include <optional>
#include <string>

namespace platform {

class SecretStore {
public:
    // Stores (or replaces) the secret of kind/name.
    static void store(const std::string& kind, const std::string& name, const std::string& secret);
    // The secret of kind/name; nullopt when none is stored.
    static std::optional<std::string> lookup(const std::string& kind, const std::string& name);
    static void remove(const std::string& kind, const std::string& name);
    // Whether the keyring took the last store (false: secrets live in memory).
    static bool keyringAvailable();
    // Forgets the secrets held in memory and asks the keyring again next time (tests).
    static void resetForTesting();
};

} // namespace platform
