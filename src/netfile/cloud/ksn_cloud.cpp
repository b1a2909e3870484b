// The Google Drive ("gd") and Dropbox ("db") back-ends: folder listings through the services' JSON APIs, following
// every page, and Dropbox's temporary download links. Each request carries the account's access token from the token
// store; a request refused for an expired token is made once more after a refresh.
// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "netfile/cloud/AuthToken.h"
#include "netfile/cloud/ksn_cloud.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <vector>

struct ksn_googledrv_session {
    std::string account;     // the URL's user, percent escapes removed
    std::string raw_account; // the URL's user as written
    std::atomic<int32_t> error{0};
};

struct ksn_dropbox_session {
    std::string raw_account;
    std::string account;
    std::atomic<int32_t> error{0};
};

namespace {

constexpr int kMaxPages = 2000; // a service that keeps offering pages is not followed for ever
const char* const kFolderMime = "application/vnd.google-apps.folder";

std::string bearer(const QString& token) {
    return "Authorization: Bearer " + token.toStdString();
}

// A JSON string literal; every byte above ASCII is written as \u escapes (HTTP header values must be ASCII).
std::string jsonString(const std::string& text) {
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    std::string out = "\"";
    char buf[8];
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u == u'"' || u == u'\\') {
            out += '\\';
            out += static_cast<char>(u);
        } else if (u < 0x20 || u > 0x7e) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        } else {
            out += static_cast<char>(u);
        }
    }
    return out + "\"";
}

// The "gd"/"db" URL of an entry: the account as user, an empty host, the given path.
std::string cloudUrl(const char* scheme, const std::string& rawAccount, const std::string& path) {
    return std::string(scheme) + "://" + rawAccount + "@" + path;
}

bool googleAuthRefused(const QJsonObject& o) {
    const QJsonValue e = o.value(QStringLiteral("error"));
    return e.isObject() && e.toObject().value(QStringLiteral("code")).toInt() == 401;
}

bool dropboxAuthRefused(const QJsonObject& o) {
    const QString summary = o.value(QStringLiteral("error_summary")).toString();
    return summary.startsWith(QLatin1String("expired_access_token")) ||
           summary.startsWith(QLatin1String("invalid_access_token"));
}

QJsonObject googleGet(ksn_googledrv_session* h, const std::string& url) {
    const QString account = QString::fromStdString(h->raw_account);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QString token = AuthToken::sharedInstance().accessToken(account, AuthToken::Google);
        if (token.isEmpty()) return {};
        curl_slist* headers = curl_slist_append(nullptr, bearer(token).c_str());
        const QJsonDocument d = curl_option_perform(url.c_str(), headers, nullptr, nullptr);
        if (!d.isObject() || d.object().contains(QStringLiteral("error"))) {
            // The token is refreshed for the next try; an expired one is tried once more at once.
            AuthToken::sharedInstance().refreshtoken(account, AuthToken::Google);
            if (d.isObject() && googleAuthRefused(d.object()) && attempt == 0) continue;
            return {};
        }
        return d.object();
    }
    return {};
}

QJsonObject dropboxPost(const std::string& account, const std::string& endpoint, const std::string& body) {
    const QString who = QString::fromStdString(account);
    const std::string url = CloudSettings::dropboxAPIBase() + endpoint;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const QString token = AuthToken::sharedInstance().accessToken(who, AuthToken::Dropbox);
        if (token.isEmpty()) return {};
        curl_slist* headers = curl_slist_append(nullptr, bearer(token).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json; charset=UTF-8");
        const QJsonDocument d = curl_option_perform(url.c_str(), headers, body.c_str(), nullptr);
        if (d.isObject() && dropboxAuthRefused(d.object()) && attempt == 0) {
            AuthToken::sharedInstance().refreshtoken(who, AuthToken::Dropbox);
            continue;
        }
        return d.isObject() ? d.object() : QJsonObject();
    }
    return {};
}

// A size a service states, as decimal text or a JSON number: a byte count from 0 up, whatever the reply holds
// (a fraction, a negative number, one too large for 64 bits or no number at all).
int64_t sizeOf(const QJsonValue& v) {
    if (v.isString()) {
        bool ok = false;
        const qlonglong n = v.toString().toLongLong(&ok);
        return ok && n > 0 ? n : 0;
    }
    const double d = v.toDouble();
    if (!(d > 0)) return 0;
    return d < 9.2e18 ? static_cast<int64_t>(d) : INT64_MAX;
}

ksn_file_item* toArray(std::vector<ksn_file_item>& items, int32_t* count) {
    *count = static_cast<int32_t>(items.size());
    if (items.empty()) return nullptr;
    auto* out = new ksn_file_item[items.size()];
    for (size_t i = 0; i < items.size(); ++i)
        out[i] = std::move(items[i]);
    return out;
}

} // namespace

// ---- Google Drive ----
ksn_googledrv_session* ksn_googledrv_initialize(const char* user) {
    auto* h = new ksn_googledrv_session;
    h->raw_account = user ? user : "";
    h->account = ksn_percent_decode(h->raw_account);
    return h;
}

void ksn_googledrv_release(ksn_googledrv_session* h) {
    delete h;
}

ksn_error ksn_googledrv_last_error(ksn_googledrv_session* h) {
    return h ? h->error.load() : KSN_ERR_CONNECT;
}

ksn_file_item* ksn_googledrv_dir(void* handle, const char* folderUrl, int32_t* count) {
    *count = 0;
    auto* h = static_cast<ksn_googledrv_session*>(handle);
    if (!h || !folderUrl) return nullptr;
    const ksn_url_components c = url2Component(folderUrl);
    std::string id = c.path.size() > 1 ? ksn_percent_decode(c.path.substr(1)) : std::string("root");
    // The id is a literal inside the query's quotes.
    std::string quoted;
    for (char ch : id) {
        if (ch == '\'' || ch == '\\') quoted += '\\';
        quoted += ch;
    }
    const std::string query = "q=" + ksn_percent_encode("'" + quoted + "' in parents and trashed = false", false) +
                              "&fields=" + ksn_percent_encode("nextPageToken,files(id,name,size,mimeType)", false) +
                              "&pageSize=1000";
    const std::string base = CloudSettings::googleAPIBase() + "/drive/v3/files?" + query;
    std::vector<ksn_file_item> items;
    std::string pageToken;
    for (int page = 0; page < kMaxPages; ++page) {
        const std::string url = pageToken.empty() ? base : base + "&pageToken=" + ksn_percent_encode(pageToken, false);
        const QJsonObject o = googleGet(h, url);
        const QJsonValue files = o.value(QStringLiteral("files"));
        if (!files.isArray()) {
            // A folder is listed whole or not at all.
            h->error.store(KSN_ERR_OPEN);
            return nullptr;
        }
        for (const QJsonValue& v : files.toArray()) {
            const QJsonObject f = v.toObject();
            const std::string fid = f.value(QStringLiteral("id")).toString().toStdString();
            if (fid.empty()) continue;
            ksn_file_item it;
            it.url = cloudUrl("gd", h->raw_account, "/" + ksn_percent_encode(fid, false));
            it.name = f.value(QStringLiteral("name")).toString().toStdString();
            if (f.value(QStringLiteral("mimeType")).toString() == QLatin1String(kFolderMime)) {
                it.type = 2;
            } else {
                it.type = 1;
                // Drive states sizes as decimal text.
                it.size = sizeOf(f.value(QStringLiteral("size")));
            }
            items.push_back(std::move(it));
        }
        pageToken = o.value(QStringLiteral("nextPageToken")).toString().toStdString();
        if (pageToken.empty()) break;
    }
    h->error.store(KSN_OK);
    return toArray(items, count);
}

// ---- Dropbox ----
ksn_dropbox_session* ksn_dropbox_initialize(const char* user) {
    auto* h = new ksn_dropbox_session;
    h->raw_account = user ? user : "";
    h->account = ksn_percent_decode(h->raw_account);
    return h;
}

void ksn_dropbox_release(ksn_dropbox_session* h) {
    delete h;
}

ksn_error ksn_dropbox_last_error(ksn_dropbox_session* h) {
    return h ? h->error.load() : KSN_ERR_CONNECT;
}

ksn_file_item* ksn_dropbox_dir(void* handle, const char* folderUrl, int32_t* count) {
    *count = 0;
    auto* h = static_cast<ksn_dropbox_session*>(handle);
    if (!h || !folderUrl) return nullptr;
    const ksn_url_components c = url2Component(folderUrl);
    std::string path = c.decodedPath();
    if (path == "/") path.clear(); // the root is the empty path
    std::vector<ksn_file_item> items;
    QJsonObject o = dropboxPost(h->raw_account, "/2/files/list_folder", "{\"path\": " + jsonString(path) + "}");
    for (int page = 0; page < kMaxPages; ++page) {
        const QJsonValue entries = o.value(QStringLiteral("entries"));
        if (!entries.isArray()) {
            h->error.store(
                o.value(QStringLiteral("error_summary")).toString().startsWith(QLatin1String("path/not_found"))
                    ? KSN_ERR_NOT_FOUND
                    : KSN_ERR_OPEN);
            return nullptr;
        }
        for (const QJsonValue& v : entries.toArray()) {
            const QJsonObject e = v.toObject();
            const QString tag = e.value(QStringLiteral(".tag")).toString();
            if (tag != QLatin1String("file") && tag != QLatin1String("folder")) continue; // deleted entries
            const std::string lower = e.value(QStringLiteral("path_lower")).toString().toStdString();
            if (lower.empty()) continue;
            ksn_file_item it;
            it.url = cloudUrl("db", h->raw_account, ksn_percent_encode(lower, true));
            it.name = e.value(QStringLiteral("name")).toString().toStdString();
            it.type = tag == QLatin1String("folder") ? 2 : 1;
            if (it.type == 1) it.size = sizeOf(e.value(QStringLiteral("size")));
            items.push_back(std::move(it));
        }
        if (!o.value(QStringLiteral("has_more")).toBool()) break;
        const std::string cursor = o.value(QStringLiteral("cursor")).toString().toStdString();
        if (cursor.empty()) break;
        o = dropboxPost(h->raw_account, "/2/files/list_folder/continue", "{\"cursor\": " + jsonString(cursor) + "}");
    }
    h->error.store(KSN_OK);
    return toArray(items, count);
}

QString ksn_dropbox_get_link(ksn_dropbox_session*, const char* fileUrl) {
    if (!fileUrl) return {};
    const ksn_url_components c = url2Component(fileUrl);
    const QJsonObject o =
        dropboxPost(c.user, "/2/files/get_temporary_link", "{\"path\": " + jsonString(c.decodedPath()) + "}");
    return o.value(QStringLiteral("link")).toString();
}

// ---- streaming reads (the curl back-end's transfer of a "gd"/"db" file) ----
std::string ksn_cloud_transfer_url(const std::string& url, int type, std::vector<std::string>* headers) {
    const ksn_url_components c = url2Component(url.c_str());
    headers->clear();
    if (type == KSN_DB) {
        const QString token =
            AuthToken::sharedInstance().accessToken(QString::fromStdString(c.user), AuthToken::Dropbox);
        headers->push_back(bearer(token));
        headers->push_back("Dropbox-API-Arg: {\"path\": " + jsonString(c.decodedPath()) + "}");
        return CloudSettings::dropboxContentBase() + "/2/files/download";
    }
    const QString token = AuthToken::sharedInstance().accessToken(QString::fromStdString(c.user), AuthToken::Google);
    headers->push_back(bearer(token));
    return CloudSettings::googleAPIBase() + "/drive/v3/files" + c.path + "?alt=media";
}

// ---- the session layer's table ----
namespace {

void* cloudInitialize(int32_t type, const char* user) {
    return type == KSN_DB ? static_cast<void*>(ksn_dropbox_initialize(user))
                          : static_cast<void*>(ksn_googledrv_initialize(user));
}

void cloudRelease(int32_t type, void* handle) {
    if (type == KSN_DB)
        ksn_dropbox_release(static_cast<ksn_dropbox_session*>(handle));
    else
        ksn_googledrv_release(static_cast<ksn_googledrv_session*>(handle));
}

ksn_error cloudLastError(int32_t type, void* handle) {
    return type == KSN_DB ? ksn_dropbox_last_error(static_cast<ksn_dropbox_session*>(handle))
                          : ksn_googledrv_last_error(static_cast<ksn_googledrv_session*>(handle));
}

constexpr ksn_cloud_backend kCloudBackend{
    cloudInitialize, cloudRelease, cloudLastError, {ksn_googledrv_dir, ksn_dropbox_dir}, ksn_cloud_transfer_url};

[[maybe_unused]] const bool kCloudInstalled = [] {
    ksn_set_cloud_backend(&kCloudBackend);
    return true;
}();

} // namespace

// The cloud library's link option names this symbol, so every program linking the library keeps this file and with
// it the table above.
extern "C" {
extern const int ksn_cloud_backend_linked;
const int ksn_cloud_backend_linked = 1;
}
