// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "netfile/cloud/CloudSignIn.h"

#include "netfile/ksn_backends.h"
#include "platform/foundation/RunLoop.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Gives base64url text without padding, so the result can stand in a URL as it is. Every 3 random
// bytes become 4 characters: 48 bytes give 64, 24 give 32.
QByteArray randomText(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (int i = 0; i < bytes; ++i)
        raw[i] = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Escapes one value of a form body, so that a "/", "&" or "+" inside it cannot be read as syntax:
// "4/0A" becomes "4%2F0A".
std::string formValue(const std::string& v) {
    return QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
}

} // namespace

// m_alive holds a pointer to this object and is handed out only as a weak reference, through which
// the token thread's result finds out whether the object still exists.
CloudSignIn::CloudSignIn(Config config, Done done)
    : m_config(std::move(config)), m_done(std::move(done)), m_alive(std::make_shared<CloudSignIn*>(this)) {}

CloudSignIn::~CloudSignIn() {
    // Once this is reset, a token answer still on its way fails to lock its weak reference and is
    // dropped.
    m_alive.reset();
    cancel();
}

// The S256 challenge is the base64url form of the raw 32-byte digest, not of its hex text, and
// comes to 43 characters.
QString CloudSignIn::challengeOf(const QByteArray& verifier) {
    return QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Returns false without calling the completion, so the caller has to handle that case itself.
// After true, the outcome comes through the completion, unless cancel() or destruction drops it.
bool CloudSignIn::start() {
    m_server = new QTcpServer(this);
    // Loopback only: the code must not be offered to anyone else on the network.
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "sign-in: cannot listen on loopback\n");
        return false;
    }
    connect(m_server, &QTcpServer::newConnection, this, &CloudSignIn::onConnection);
    m_verifier = randomText(48); // 64 characters, within PKCE's 43..128
    m_state = QString::fromLatin1(randomText(24));
    // Port 0 let the system pick a free port, so the address can only be built after listen() has
    // succeeded. The token request must repeat this same string.
    m_redirect = QStringLiteral("http://127.0.0.1:%1/").arg(m_server->serverPort());

    QUrl url(QString::fromStdString(m_config.authorizeURL));
    // Starting from the URL's own query keeps any parameters already configured in the authorize
    // address.
    QUrlQuery q(url);
    q.addQueryItem(QStringLiteral("client_id"), QString::fromStdString(m_config.clientId));
    q.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    q.addQueryItem(QStringLiteral("redirect_uri"), m_redirect);
    q.addQueryItem(QStringLiteral("code_challenge"), challengeOf(m_verifier));
    q.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    q.addQueryItem(QStringLiteral("state"), m_state);
    if (!m_config.scope.empty()) q.addQueryItem(QStringLiteral("scope"), QString::fromStdString(m_config.scope));
    if (!m_config.loginHint.empty())
        q.addQueryItem(QStringLiteral("login_hint"), QString::fromStdString(m_config.loginHint));
    for (const QString& pair : QString::fromStdString(m_config.extraQuery).split(u'&', Qt::SkipEmptyParts)) {
        // Only the first "=" separates: "a=b=c" gives "a" with "b=c". Without one, left(-1)
        // returns the whole text, which becomes a key with an empty value.
        const int eq = pair.indexOf(u'=');
        q.addQueryItem(pair.left(eq), eq < 0 ? QString() : pair.mid(eq + 1));
    }
    // Every reserved character of the values stays escaped.
    QString query;
    // Values are fully decoded first and then encoded exactly once, so no escape is doubled. A
    // login hint "a+b@c" goes out as "a%2Bb%40c"; a bare "+" could be read as a space.
    for (const auto& [k, v] : q.queryItems(QUrl::FullyDecoded)) {
        if (!query.isEmpty()) query += u'&';
        query +=
            QString::fromLatin1(QUrl::toPercentEncoding(k)) + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(v));
    }
    url.setQuery(query, QUrl::StrictMode);
    m_authorize = url.toString(QUrl::FullyEncoded);

    const char* browser = std::getenv("KESTREL_BROWSER");
    // An unset or empty variable falls back to xdg-open. The value is taken whole as the program
    // name, so it cannot carry arguments.
    const QString program = browser && *browser ? QString::fromLocal8Bit(browser) : QStringLiteral("xdg-open");
    if (!QProcess::startDetached(program, {m_authorize})) {
        std::fprintf(stderr, "sign-in: cannot start the browser\n");
        cancel();
        return false;
    }
    // Ends the wait when the user never completes the page. Once a code has arrived m_finished is
    // set and this does nothing, even if the token request is still running.
    QTimer::singleShot(kWaitSeconds * 1000, this, [this] {
        if (!m_finished) finish({});
    });
    return true;
}

// Ends the sign-in silently: the completion is dropped, not called. A token request already
// running is not stopped, but its result then finds no completion. Calling it again is harmless.
void CloudSignIn::cancel() {
    m_finished = true;
    m_done = nullptr;
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
}

// Unlike cancel(), this reports the empty result to the completion. It has no effect once the
// redirect's code has been accepted.
void CloudSignIn::abort() {
    if (!m_finished) finish({});
}

void CloudSignIn::onConnection() {
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* s = m_server->nextPendingConnection();
        // The connection outlives the listener (closed once the redirect came), so the page still reaches the
        // browser; it goes when the browser closes it, or after a while.
        s->setParent(nullptr);
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QTimer::singleShot(30000, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequest(s); });
    }
}

void CloudSignIn::reply(QTcpSocket* socket, int status, const QString& text) {
    const QByteArray body =
        ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Kestrel</title></head><body><p>" +
         text.toHtmlEscaped() + "</p></body></html>")
            .toUtf8();
    // Content-Length must count the UTF-8 bytes of the body, not its characters, which is why the
    // body is encoded first.
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n";
    socket->write(head + body);
    // Closes only after the pending bytes have been written, so the page is not cut short.
    socket->disconnectFromHost();
}

// Classifies the bytes received so far without touching the socket or the sign-in. For "GET
// /?code=ab&state=xy HTTP/1.1" the target is the second word; with state "xy" the result is Code,
// carrying "ab".
CloudSignIn::Redirect CloudSignIn::readRedirect(const QByteArray& received, const QString& state) {
    Redirect r;
    if (received.size() > kMaxRequest) {
        r.kind = Redirect::TooLarge;
        return r;
    }
    if (received.indexOf("\r\n\r\n") < 0) return r; // the rest of the head is on its way
    const QList<QByteArray> line = received.left(received.indexOf("\r\n")).split(' ');
    if (line.size() < 2 || line[0] != "GET") {
        r.kind = Redirect::NotGet;
        return r;
    }
    const QUrl target(QString::fromLatin1(line[1]));
    const QUrlQuery q(target.query(QUrl::FullyEncoded));
    const bool hasCode = q.hasQueryItem(QStringLiteral("code"));
    const bool hasError = q.hasQueryItem(QStringLiteral("error"));
    if ((!hasCode && !hasError) || target.path() != QLatin1String("/")) {
        r.kind = Redirect::NotTheRedirect;
        return r;
    }
    // The state is compared before the error is looked at, so an error answer belonging to another
    // sign-in cannot end this one.
    if (q.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state) {
        r.kind = Redirect::OtherSignIn;
        return r;
    }
    if (hasError) {
        r.kind = Redirect::Refused;
        return r;
    }
    r.kind = Redirect::Code;
    r.code = q.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toStdString();
    return r;
}

void CloudSignIn::onRequest(QTcpSocket* socket) {
    // Peeking leaves a partial head in the buffer, so the next readyRead sees the request from its
    // start. The one extra byte is what lets readRedirect tell a request over the limit from one
    // exactly at it.
    const Redirect r = readRedirect(socket->peek(kMaxRequest + 1), m_state);
    switch (r.kind) {
    case Redirect::Incomplete:
        return;
    case Redirect::TooLarge:
        socket->abort();
        return;
    case Redirect::NotGet:
        socket->readAll();
        reply(socket, 405, QStringLiteral("Not here."));
        return;
    default:
        break;
    }
    socket->readAll();
    // Connections accepted earlier can still send requests after the listener closes. The
    // m_finished test keeps a repeated redirect from exchanging the code a second time.
    if (m_finished || r.kind == Redirect::NotTheRedirect) {
        // Anything else the browser asks for (an icon) is not the redirect; the sign-in goes on waiting.
        reply(socket, 404, QStringLiteral("Not here."));
        return;
    }
    if (r.kind == Redirect::OtherSignIn) {
        // A redirect this sign-in did not start: refused, and the sign-in goes on waiting for its own.
        reply(socket, 400, QStringLiteral("This sign-in was not started here."));
        return;
    }
    if (r.kind == Redirect::Refused) {
        reply(socket, 200, QStringLiteral("The sign-in was not completed. You can close this window."));
        finish({});
        return;
    }
    reply(socket, 200, QStringLiteral("Signed in to Kestrel. You can close this window."));
    // Set before the exchange so that neither the timeout nor abort() reports a failure while the
    // tokens are being fetched. m_done stays in place for finish().
    m_finished = true;
    if (m_server) m_server->close();
    exchange(r.code);
}

// Trades the code for tokens on a detached thread, so the blocking request does not hold up the
// main thread. The verifier sent here is the text whose hash went out as the challenge.
void CloudSignIn::exchange(const std::string& code) {
    std::string body = "grant_type=authorization_code&code=" + formValue(code) +
                       "&redirect_uri=" + formValue(m_redirect.toStdString()) +
                       "&client_id=" + formValue(m_config.clientId) +
                       "&code_verifier=" + formValue(m_verifier.toStdString());
    if (!m_config.clientSecret.empty()) body += "&client_secret=" + formValue(m_config.clientSecret);
    const std::string url = m_config.tokenURL;
    std::weak_ptr<CloudSignIn*> alive = m_alive;
    // The thread works on copies and never follows the weak reference itself; it is locked only in
    // the block dispatched to the main thread.
    std::thread([alive, url, body] {
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        const QJsonObject o = curl_option_perform(url.c_str(), headers, body.c_str(), nullptr).object();
        QVariantMap tokens;
        const QString access = o.value(QStringLiteral("access_token")).toString();
        // Without an access token the map stays empty, which is how a failed request reaches the
        // completion.
        if (!access.isEmpty()) {
            tokens[QStringLiteral("accessToken")] = access;
            const QString refresh = o.value(QStringLiteral("refresh_token")).toString();
            if (!refresh.isEmpty()) tokens[QStringLiteral("refreshToken")] = refresh;
        } else {
            std::fprintf(stderr, "sign-in: the token request was refused\n");
        }
        platform::dispatchMain([alive, tokens] {
            if (auto p = alive.lock()) (*p)->finish(tokens);
        });
    }).detach();
}

void CloudSignIn::finish(const QVariantMap& tokens) {
    // Taking the completion out of the member first means it runs at most once. It is called last,
    // after the listener is gone, so no member is used once it has run.
    Done done = std::move(m_done);
    m_done = nullptr;
    m_finished = true;
    if (m_server) {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    if (done) done(tokens);
}
