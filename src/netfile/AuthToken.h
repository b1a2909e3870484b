#pragma once
// The process-wide store of the cloud accounts signed in to (0 Google Drive, 1 Dropbox): per account its tokens,
// the sign-in of both services and the sign-out. (Until the cloud drives exist it holds no account.)
#include <QString>
#include <QVariantMap>
#include <functional>

class AuthToken {
public:
    static AuthToken& sharedInstance();

    bool isDropboxLogin();
    bool isGoolgeLogin();
    // The sign-in result: "email" and "accessToken" (Google also "refreshToken"), or an empty map on failure.
    using Completion = std::function<void(const QVariantMap& result)>;
    void dropboxLogin(Completion completion);
    void googleLogin(Completion completion);
    void dropboxLogout();
    void googleLogout();
    // The first account of the service (empty when none): the user of its "db:///" or "gd:///" URLs.
    QString dropboxKeychainPercent();
    QString googleKeychainPercent();
};
