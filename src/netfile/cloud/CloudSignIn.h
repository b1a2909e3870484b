#pragma once
// One sign-in to a cloud service: OAuth 2 authorisation code with PKCE. It listens on a loopback port, opens the
// service's authorise page in the user's browser with that port as the redirect, takes the code the browser brings
// back (checking the state it sent), trades it for tokens at the token address and asks the service for the
// account's e-mail address. Main thread; the network requests run on a thread of their own.
//
// The browser is `xdg-open`, or the program named by KESTREL_BROWSER (given the address as its one argument).
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>

class QTcpServer;
class QTcpSocket;

class CloudSignIn : public QObject {
    Q_OBJECT
public:
    struct Config {
        int type = 0; // 0 Google Drive, 1 Dropbox
        std::string clientId, clientSecret, authorizeURL, tokenURL;
        std::string scope;      // empty: none asked for
        std::string loginHint;  // empty: none
        std::string extraQuery; // further authorise parameters ("a=b&c=d")
    };
    // The outcome: "accessToken" and "refreshToken" (when the service gave one), or an empty map.
    using Done = std::function<void(const QVariantMap& tokens)>;

    CloudSignIn(Config config, Done done);
    ~CloudSignIn() override;

    // Listens and opens the browser; false (and no callback) when nothing could be started.
    bool start();
    // Ends the sign-in without a callback.
    void cancel();
    // Ends a sign-in still waiting for the browser as failed (its callback gets an empty map).
    void abort();

    // The redirect address the browser is sent back to ("http://127.0.0.1:PORT/"), once started.
    QString redirectURI() const { return m_redirect; }
    // The authorise page address given to the browser, once started.
    QString authorizeURL() const { return m_authorize; }

    // RFC 7636 S256 challenge of a verifier (base64url of its SHA-256, no padding).
    static QString challengeOf(const QByteArray& verifier);

    // What the bytes received so far on the redirect listener are, for a sign-in that sent `state`.
    struct Redirect {
        enum Kind {
            Incomplete,     // the request's head is still on its way
            TooLarge,       // more than a request may be: the connection is dropped
            NotGet,         // another method: 405
            NotTheRedirect, // another path, or neither a code nor an error (an icon the browser asks for): 404
            OtherSignIn,    // a redirect with another state: 400, the sign-in goes on waiting
            Refused,        // the service's error redirect: the sign-in ends without tokens
            Code,           // the authorisation code, to trade for tokens
        } kind = Incomplete;
        std::string code;
    };
    static Redirect readRedirect(const QByteArray& received, const QString& state);
    static constexpr int kMaxRequest = 16 * 1024;

    static constexpr int kWaitSeconds = 600; // the browser has this long to come back

private:
    void onConnection();
    void onRequest(QTcpSocket* socket);
    void exchange(const std::string& code);
    void finish(const QVariantMap& tokens);
    static void reply(QTcpSocket* socket, int status, const QString& text);

    Config m_config;
    Done m_done;
    QTcpServer* m_server = nullptr;
    QByteArray m_verifier;
    QString m_state, m_redirect, m_authorize;
    bool m_finished = false;
    // Alive while this object is: a late network result finds it gone.
    std::shared_ptr<CloudSignIn*> m_alive;
};
