#pragma once
// The process-wide store of the cloud accounts signed in to (0 Google Drive, 1 Dropbox): per account (its e-mail
// address) the access token, the refresh token and when the access token was stored; the sign-in of both services
// (OAuth 2 authorisation code with PKCE through the user's browser and a loopback redirect); the sign-out.
//
// "auth.plist" in the internal data folder keeps the accounts in its keyed-archive layout, with the token fields
// left empty and mode 0600; the tokens themselves go to the keyring (platform::SecretStore), or stay in memory for
// the run when there is none. Token reads may come from any thread; a stale Google token is refreshed once however
// many threads ask for it at the same time.
#include <QString>
#include <QVariantMap>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class CloudSignIn;

// Where the two services are reached, and the application's identity at each: user defaults (defaults.ini).
// The client id and the app key have no value of their own; the addresses default to the services' public ones.
struct CloudSettings {
    static constexpr const char* kGoogleClientID = "CloudGoogleClientID";
    static constexpr const char* kGoogleClientSecret = "CloudGoogleClientSecret"; // optional
    static constexpr const char* kGoogleAuthorizeURL = "CloudGoogleAuthorizeURL";
    static constexpr const char* kGoogleTokenURL = "CloudGoogleTokenURL";
    static constexpr const char* kGoogleAPIBase = "CloudGoogleAPIBase";
    static constexpr const char* kDropboxAppKey = "CloudDropboxAppKey";
    static constexpr const char* kDropboxAuthorizeURL = "CloudDropboxAuthorizeURL";
    static constexpr const char* kDropboxTokenURL = "CloudDropboxTokenURL";
    static constexpr const char* kDropboxAPIBase = "CloudDropboxAPIBase";
    static constexpr const char* kDropboxContentBase = "CloudDropboxContentBase";

    static std::string value(const char* key);
    static std::string googleClientID() { return value(kGoogleClientID); }
    static std::string googleClientSecret() { return value(kGoogleClientSecret); }
    static std::string googleAuthorizeURL();
    static std::string googleTokenURL(); // default: the API base + "/oauth2/v4/token"
    static std::string googleAPIBase();  // "https://host" without a trailing "/"
    static std::string dropboxAppKey() { return value(kDropboxAppKey); }
    static std::string dropboxAuthorizeURL();
    static std::string dropboxTokenURL(); // default: the API base + "/oauth2/token"
    static std::string dropboxAPIBase();
    static std::string dropboxContentBase();
};

class AuthToken {
public:
    enum Type { Google = 0, Dropbox = 1 };

    static AuthToken& sharedInstance();

    bool isDropboxLogin();
    bool isGoolgeLogin();
    // The sign-in result: "email" and "accessToken" (Google also "refreshToken"), or an empty map on failure,
    // cancel, or missing settings. Completions run on the main thread.
    using Completion = std::function<void(const QVariantMap& result)>;
    void dropboxLogin(Completion completion);
    void googleLogin(Completion completion);
    void login(const QString& hint, int type, Completion completion);
    // The localized text naming the settings a sign-in of the service lacks; empty when it can start.
    QString missingSettings(int type) const;
    // The Dropbox sign-in's outcome: its access (and refresh) token, or an empty map when it failed.
    void responseDrobBox(const QVariantMap& result);
    void dropboxLogout();
    void googleLogout();
    // The first account of the service, percent-encoded (empty when none): the user of its "db:///" and "gd:///"
    // URLs.
    QString dropboxKeychainPercent();
    QString googleKeychainPercent();

    // Replaces the account's entry with these tokens, stored now, and saves.
    void add(const QString& account, int type, const QString& accessToken, const QString& refreshToken);
    // The access token of the account (percent escapes removed first); a Google token (and a Dropbox one that can
    // be refreshed) older than 3,000 seconds, or missing, is refreshed first. Empty when there is none.
    QString accessToken(const QString& account, int type);
    // The token request for the account, on the calling thread. An "invalid_grant" answer signs the account out.
    void refreshtoken(const QString& account, int type);
    bool updateAuthDictionaryToFile();

    // The accounts as "auth.plist" holds them: service -> e-mail -> {"accesstoken", "refreshtoken", "createtime"}
    // (token fields empty: the tokens are in the keyring).
    std::map<int, std::map<QString, double>> accounts();
    // Seconds since 1970; tests replace the clock.
    double now() const;
    void setClockForTesting(std::function<double()> clock);
    // Forgets everything in memory and reads "auth.plist" and the keyring again (tests, a new Documents root).
    void reloadForTesting();
    // Sign-in in progress of the service, if any (tests).
    CloudSignIn* pendingSignIn(int type) const;

    static constexpr double kFreshSeconds = 3000;

private:
    AuthToken();
    ~AuthToken();
    struct Entry {
        std::string access, refresh;
        double createtime = 0;
    };
    void load();
    bool saveLocked();
    std::string firstAccount(int type);
    void logout(int type);

    mutable std::mutex m_lock; // guards the accounts, the refresh set and the clock
    std::condition_variable m_refreshDone;
    std::set<std::pair<int, std::string>> m_refreshing;
    std::map<int, std::map<std::string, Entry>> m_accounts; // authDictionary
    std::function<double()> m_clock;
    std::shared_ptr<CloudSignIn> m_signIn[2];
    Completion m_dropboxAuthCompletion;
};
