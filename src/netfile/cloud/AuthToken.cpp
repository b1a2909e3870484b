// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "netfile/cloud/AuthToken.h"

#include "netfile/cloud/CloudSignIn.h"
#include "netfile/ksn_backends.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SecretStore.h"
#include "platform/foundation/UserDefaults.h"

#include <QDateTime>
#include <QJsonObject>
#include <QUrl>
#include <curl/curl.h>

#include <cstdio>
#include <thread>

// ---- settings ----
namespace {

// Base addresses are joined with paths that begin with a slash, so "base//" has to become "base"
// to avoid doubled slashes.
std::string trimmedSlash(std::string s) {
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// A setting of blanks counts as unset, because value() trims before the test here.
std::string orDefault(const char* key, const std::string& fallback) {
    const std::string v = CloudSettings::value(key);
    return v.empty() ? fallback : v;
}

} // namespace

std::string CloudSettings::value(const char* key) {
    return platform::UserDefaults::standard().stringForKey(QString::fromLatin1(key)).trimmed().toStdString();
}
std::string CloudSettings::googleAuthorizeURL() {
    return orDefault(kGoogleAuthorizeURL, "https://accounts.google.com/o/oauth2/v2/auth");
}
std::string CloudSettings::googleAPIBase() {
    return trimmedSlash(orDefault(kGoogleAPIBase, "https://www.googleapis.com"));
}
// The fallback is built on googleAPIBase(), so a changed API base moves the token requests along
// with it unless the token address has a setting of its own. dropboxTokenURL follows the same rule
// with its base.
std::string CloudSettings::googleTokenURL() {
    return orDefault(kGoogleTokenURL, googleAPIBase() + "/oauth2/v4/token");
}
std::string CloudSettings::dropboxAuthorizeURL() {
    return orDefault(kDropboxAuthorizeURL, "https://www.dropbox.com/oauth2/authorize");
}
std::string CloudSettings::dropboxAPIBase() {
    return trimmedSlash(orDefault(kDropboxAPIBase, "https://api.dropboxapi.com"));
}
std::string CloudSettings::dropboxTokenURL() {
    return orDefault(kDropboxTokenURL, dropboxAPIBase() + "/oauth2/token");
}
std::string CloudSettings::dropboxContentBase() {
    return trimmedSlash(orDefault(kDropboxContentBase, "https://content.dropboxapi.com"));
}

// ---- "auth.plist": a keyed archive of nested mutable dictionaries ----
namespace {

const char* const kAuthFile = "auth.plist";
const char* const kAccess = "accesstoken";
const char* const kRefresh = "refreshtoken";
const char* const kCreate = "createtime";
// 4 MiB; decodeAuth treats anything longer as holding no accounts.
constexpr size_t kMaxAuthFile = 4u << 20;

std::string authPath() {
    return platform::internalDataPath() + "/" + kAuthFile;
}

// The keyring's name for a token.
std::string secretKind(int type) {
    // Together with the address plus "/access" or "/refresh" this text forms the keyring key, so
    // changing it would cut off the tokens already stored.
    return type == AuthToken::Google ? "cloud-googledrive" : "cloud-dropbox";
}

// Builds the archive from the inside out: each call adds an object and returns its index, and
// outer dictionaries refer to inner ones by that index.
struct Archiver {
    platform::KeyedArchiveWriter w;
    uint64_t add(plist_t node) { return w.add(node); }
    // A mutable dictionary whose keys and values are already archived objects.
    uint64_t dict(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
        plist_t d = nullptr;
        const uint64_t self = w.object("NSMutableDictionary", {"NSMutableDictionary", "NSDictionary", "NSObject"}, &d);
        // Keys and values are parallel arrays, so the entry at position i of one belongs to
        // position i of the other, and both must be appended together.
        plist_t keys = plist_new_array(), values = plist_new_array();
        for (const auto& [k, v] : pairs) {
            plist_array_append_item(keys, plist_new_uid(k));
            plist_array_append_item(values, plist_new_uid(v));
        }
        plist_dict_set_item(d, "NS.keys", keys);
        plist_dict_set_item(d, "NS.objects", values);
        return self;
    }
    std::string finish(uint64_t root) { return w.finish({{"root", root}}); }
};

// Strict reader: anything but the expected shape gives no accounts.
struct Unarchiver {
    // Borrowed from the parsed tree, which decodeAuth frees; nodes handed out by this reader die
    // with it.
    plist_t objects = nullptr;
    // Follows one reference into the objects array. Null stands for anything that is not a
    // reference or points past the end, so callers check a single result.
    plist_t at(plist_t uidNode) const {
        if (!uidNode || plist_get_node_type(uidNode) != PLIST_UID) return nullptr;
        uint64_t uid = 0;
        plist_get_uid_val(uidNode, &uid);
        // Compared in 64 bits before the cast below; a reference of 0x100000000 would otherwise be
        // narrowed to 0 and pick the first object.
        if (uid >= plist_array_get_size(objects)) return nullptr;
        return plist_array_get_item(objects, static_cast<uint32_t>(uid));
    }
    // A dictionary is recognised by its class, reached through the "$class" reference, and not by
    // its shape. The mutable and the plain class name are both accepted.
    bool isDict(plist_t obj) const {
        if (!obj || plist_get_node_type(obj) != PLIST_DICT) return false;
        plist_t cls = at(plist_dict_get_item(obj, "$class"));
        if (!cls || plist_get_node_type(cls) != PLIST_DICT) return false;
        plist_t name = plist_dict_get_item(cls, "$classname");
        if (!name || plist_get_node_type(name) != PLIST_STRING) return false;
        const std::string n = platform::plistStringOf(name);
        return n == "NSMutableDictionary" || n == "NSDictionary";
    }
    // The (key, value) objects of a dictionary; false when it is not one.
    bool pairs(plist_t obj, std::vector<std::pair<plist_t, plist_t>>& out) const {
        if (!isDict(obj)) return false;
        plist_t keys = plist_dict_get_item(obj, "NS.keys"), values = plist_dict_get_item(obj, "NS.objects");
        // Equal lengths are required because one index walks both arrays below.
        if (!keys || !values || plist_get_node_type(keys) != PLIST_ARRAY ||
            plist_get_node_type(values) != PLIST_ARRAY || plist_array_get_size(keys) != plist_array_get_size(values))
            return false;
        for (uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
            plist_t k = at(plist_array_get_item(keys, i)), v = at(plist_array_get_item(values, i));
            // One dangling reference refuses the whole dictionary. Earlier pairs are then already
            // in out, so a caller may use out only after a true result.
            if (!k || !v) return false;
            out.emplace_back(k, v);
        }
        return true;
    }
};

// One account as the file has it, before the keyring is consulted; load() merges the two into its
// own entries.
struct StoredEntry {
    std::string access, refresh;
    double createtime = 0;
};
using StoredAccounts = std::map<int, std::map<std::string, StoredEntry>>;

// Walks three nested dictionaries: service number to accounts, address to fields, field name to
// value. Damage at the root gives no accounts, while a bad service, account or field is skipped
// and its neighbours are kept.
StoredAccounts decodeAuth(const std::string& bytes) {
    StoredAccounts out;
    // Fewer than 8 bytes cannot hold even the header of a binary property list.
    if (bytes.size() < 8 || bytes.size() > kMaxAuthFile) return out;
    plist_t top = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &top);
    if (!top) return out;
    Unarchiver u;
    bool ok = plist_get_node_type(top) == PLIST_DICT;
    plist_t t = ok ? plist_dict_get_item(top, "$top") : nullptr;
    u.objects = ok ? plist_dict_get_item(top, "$objects") : nullptr;
    // The tests run left to right, so a node's type is asked only once it is known to exist.
    // References are resolved only when all of this holds, because at() relies on an objects
    // array.
    ok = ok && t && plist_get_node_type(t) == PLIST_DICT && u.objects && plist_get_node_type(u.objects) == PLIST_ARRAY;
    std::vector<std::pair<plist_t, plist_t>> services;
    if (ok && u.pairs(u.at(plist_dict_get_item(t, "root")), services)) {
        for (const auto& [k, v] : services) {
            if (plist_get_node_type(k) != PLIST_UINT) continue;
            uint64_t type = 0;
            plist_get_uint_val(k, &type);
            std::vector<std::pair<plist_t, plist_t>> accounts;
            // 0 and 1 are the known services; checking the range here also makes the later cast to
            // int lossless.
            if (type > 1 || !u.pairs(v, accounts)) continue;
            for (const auto& [ak, av] : accounts) {
                std::vector<std::pair<plist_t, plist_t>> fields;
                if (plist_get_node_type(ak) != PLIST_STRING || !u.pairs(av, fields)) continue;
                StoredEntry e;
                for (const auto& [fk, fv] : fields) {
                    if (plist_get_node_type(fk) != PLIST_STRING) continue;
                    const std::string name = platform::plistStringOf(fk);
                    if (plist_get_node_type(fv) == PLIST_STRING) {
                        if (name == kAccess) e.access = platform::plistStringOf(fv);
                        if (name == kRefresh) e.refresh = platform::plistStringOf(fv);
                    } else if (name == kCreate && plist_get_node_type(fv) == PLIST_REAL) {
                        plist_get_real_val(fv, &e.createtime);
                    } else if (name == kCreate && plist_get_node_type(fv) == PLIST_UINT) {
                        uint64_t whole = 0;
                        plist_get_uint_val(fv, &whole);
                        e.createtime = static_cast<double>(whole);
                    }
                }
                const std::string email = platform::plistStringOf(ak);
                // encodeAuth writes the address through c_str(), which would cut it at a zero byte
                // and save it under another key. Such addresses and empty ones are left out.
                if (!email.empty() && email.find('\0') == std::string::npos) out[static_cast<int>(type)][email] = e;
            }
        }
    }
    // The texts were copied into out, so the tree and the nodes borrowed from it can go now.
    plist_free(top);
    return out;
}

// The archive with every token field empty: the tokens are kept in the keyring.
std::string encodeAuth(const std::map<int, std::map<std::string, double>>& accounts,
                       const std::map<int, std::set<std::string>>& withRefresh) {
    // Writes the layout that decodeAuth reads, with the accounts given as creation times only, so
    // no token reaches this function.
    Archiver a;
    std::vector<std::pair<uint64_t, uint64_t>> services;
    for (const auto& [type, list] : accounts) {
        std::vector<std::pair<uint64_t, uint64_t>> entries;
        for (const auto& [email, created] : list) {
            std::vector<std::pair<uint64_t, uint64_t>> fields;
            // One empty string object per account serves both token fields, as fields refer to
            // objects by index.
            const uint64_t empty = a.add(plist_new_string(""));
            fields.emplace_back(a.add(plist_new_string(kAccess)), empty);
            const auto r = withRefresh.find(type);
            if (r != withRefresh.end() && r->second.count(email))
                fields.emplace_back(a.add(plist_new_string(kRefresh)), empty);
            // The compiler may evaluate the two add calls in either order; that is harmless
            // because each result is an index and not a position.
            fields.emplace_back(a.add(plist_new_string(kCreate)), a.add(plist_new_real(created)));
            const uint64_t key = a.add(plist_new_string(email.c_str()));
            entries.emplace_back(key, a.dict(fields));
        }
        const uint64_t key = a.add(plist_new_uint(static_cast<uint64_t>(type)));
        services.emplace_back(key, a.dict(entries));
    }
    // The outermost dictionary is added last, when the indices of the services are known, and
    // becomes the root.
    return a.finish(a.dict(services));
}

// Callers pass the account as it stands in a URL's user part, percent-encoded, whereas m_accounts
// is keyed by the plain address.
std::string plainAccount(const QString& account) {
    return ksn_percent_decode(account.toStdString());
}

// The account's e-mail address as the service states it; empty when it cannot be had.
std::string askEmail(int type, const std::string& token) {
    // The request blocks until the reply is there, so both sign-in paths call this from a worker
    // thread. Qt's JSON getters turn an absent field into an empty text, so an unexpected reply
    // ends as "cannot be had".
    const std::string bearer = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    if (type == AuthToken::Google) {
        const std::string url = CloudSettings::googleAPIBase() + "/drive/v3/about?fields=user";
        const QJsonObject o = curl_option_perform(url.c_str(), headers, nullptr, nullptr).object();
        return o.value(QStringLiteral("user"))
            .toObject()
            .value(QStringLiteral("emailAddress"))
            .toString()
            .toStdString();
    }
    // Dropbox takes JSON and this call has no arguments, so the body is the JSON text null, in
    // contrast to the null pointer that means no body in the Google request.
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string url = CloudSettings::dropboxAPIBase() + "/2/users/get_current_account";
    const QJsonObject o = curl_option_perform(url.c_str(), headers, "null", nullptr).object();
    return o.value(QStringLiteral("email")).toString().toStdString();
}

// Tokens can hold characters with a meaning in form data: "a+b/c=" becomes "a%2Bb%2Fc%3D". Sent
// raw, the plus would be read as a space.
std::string formValue(const std::string& v) {
    return QUrl::toPercentEncoding(QString::fromStdString(v)).toStdString();
}

} // namespace

// ---- the store ----
AuthToken& AuthToken::sharedInstance() {
    // Never destroyed: token reads may still come from worker threads while the process ends.
    static AuthToken* store = new AuthToken;
    // The language initialises the static once even if several threads arrive together. The first
    // caller therefore waits for load(), with its file and keyring reads.
    return *store;
}

AuthToken::AuthToken() {
    load();
}

AuthToken::~AuthToken() = default;

// Reads m_clock without locking, because add, accessToken and refreshtoken call this while they
// hold m_lock, and a std::mutex must not be locked twice by one thread. The result is in seconds
// with a fraction: 1500 ms gives 1.5.
double AuthToken::now() const {
    if (m_clock) return m_clock();
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void AuthToken::setClockForTesting(std::function<double()> clock) {
    std::lock_guard<std::mutex> g(m_lock);
    m_clock = std::move(clock);
}

void AuthToken::reloadForTesting() {
    for (auto& s : m_signIn)
        s.reset();
    // Forgotten without being called, so a caller still waiting for Dropbox hears nothing from
    // this store after a reload.
    m_dropboxAuthCompletion = nullptr;
    load();
}

CloudSignIn* AuthToken::pendingSignIn(int type) const {
    // The range test keeps other service numbers from indexing outside the array. The pointer is
    // borrowed and lasts only while the flow stays in its slot or is held elsewhere.
    return type == 0 || type == 1 ? m_signIn[type].get() : nullptr;
}

void AuthToken::load() {
    std::string bytes;
    StoredAccounts stored;
    // The file is read and decoded before the lock is taken. If that fails, stored stays empty and
    // the accounts in memory are cleared all the same.
    if (platform::readWholeFile(authPath(), bytes, kMaxAuthFile + 1)) stored = decodeAuth(bytes);
    std::lock_guard<std::mutex> g(m_lock);
    m_accounts.clear();
    bool tokensInFile = false;
    for (const auto& [type, list] : stored) {
        for (const auto& [email, e] : list) {
            Entry& x = m_accounts[type][email];
            x.createtime = e.createtime;
            // The file says which accounts exist and the keyring supplies their tokens. A token
            // the keyring lacks becomes an empty text, which accessToken treats as stale.
            x.access = platform::SecretStore::lookup(secretKind(type), email + "/access").value_or("");
            x.refresh = platform::SecretStore::lookup(secretKind(type), email + "/refresh").value_or("");
            // A file that still holds tokens hands them to the keyring and is rewritten without them.
            if (!e.access.empty() || !e.refresh.empty()) {
                tokensInFile = true;
                // A token in the keyring wins over the one in the file, which only fills a gap.
                if (x.access.empty() && !e.access.empty()) {
                    x.access = e.access;
                    platform::SecretStore::store(secretKind(type), email + "/access", x.access);
                }
                if (x.refresh.empty() && !e.refresh.empty()) {
                    x.refresh = e.refresh;
                    platform::SecretStore::store(secretKind(type), email + "/refresh", x.refresh);
                }
            }
        }
    }
    // Also reached when the keyring already had both tokens, so that the file loses its copies.
    // The lock is held, hence saveLocked and not updateAuthDictionaryToFile.
    if (tokensInFile) saveLocked();
}

// The caller must hold m_lock, as add, logout, load and refreshtoken do. The file is rebuilt from
// all accounts on each call, so a change to one account rewrites the others too.
bool AuthToken::saveLocked() {
    std::map<int, std::map<std::string, double>> accounts;
    std::map<int, std::set<std::string>> withRefresh;
    for (const auto& [type, list] : m_accounts) {
        for (const auto& [email, e] : list) {
            accounts[type][email] = e.createtime;
            // Google entries get the refresh field even when no refresh token is known; a Dropbox
            // entry gets it only with a token.
            if (type == Google || !e.refresh.empty()) withRefresh[type].insert(email);
        }
    }
    const std::string bytes = encodeAuth(accounts, withRefresh);
    const std::string dir = platform::internalDataPath();
    if (!platform::makeDirectories(dir)) return false;
    // Only the user reads it; the sharing servers never serve the internal data folder.
    return platform::writeFileAtomically(authPath(), bytes, 0600);
}

bool AuthToken::updateAuthDictionaryToFile() {
    std::lock_guard<std::mutex> g(m_lock);
    return saveLocked();
}

std::map<int, std::map<QString, double>> AuthToken::accounts() {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy without tokens, so the caller can walk it while other threads change the
    // store.
    std::map<int, std::map<QString, double>> out;
    for (const auto& [type, list] : m_accounts)
        for (const auto& [email, e] : list)
            out[type][QString::fromStdString(email)] = e.createtime;
    return out;
}

bool AuthToken::isDropboxLogin() {
    std::lock_guard<std::mutex> g(m_lock);
    // Uses find because operator[] would create an empty service entry just by being asked.
    auto it = m_accounts.find(Dropbox);
    return it != m_accounts.end() && !it->second.empty();
}

bool AuthToken::isGoolgeLogin() {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_accounts.find(Google);
    return it != m_accounts.end() && !it->second.empty();
}

std::string AuthToken::firstAccount(int type) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_accounts.find(type);
    if (it == m_accounts.end() || it->second.empty()) return {};
    // The map is ordered by address, so the first account is the smallest address and not the
    // earliest sign-in: "a@x" comes before "b@x" whichever was added first. It is returned by
    // value because the entry may vanish once the lock is released.
    return it->second.begin()->first;
}

QString AuthToken::dropboxKeychainPercent() {
    // Encoded so that the address can stand as the user part of a URL; accessToken and
    // refreshtoken decode it again.
    return QString::fromStdString(ksn_percent_encode(firstAccount(Dropbox), false));
}

QString AuthToken::googleKeychainPercent() {
    return QString::fromStdString(ksn_percent_encode(firstAccount(Google), false));
}

// Signs an account in or replaces its entry whole, with a new creation time. The account is the
// plain address here, unlike in accessToken. Unknown services and empty addresses are ignored.
void AuthToken::add(const QString& account, int type, const QString& accessToken, const QString& refreshToken) {
    if (type != Google && type != Dropbox) return;
    const std::string email = account.toStdString();
    if (email.empty()) return;
    std::lock_guard<std::mutex> g(m_lock);
    Entry e;
    e.access = accessToken.toStdString();
    e.refresh = refreshToken.toStdString();
    e.createtime = now();
    m_accounts[type][email] = e;
    platform::SecretStore::store(secretKind(type), email + "/access", e.access);
    // Without a new refresh token the old one is removed, or the next load() would pair it with
    // this access token.
    if (!e.refresh.empty())
        platform::SecretStore::store(secretKind(type), email + "/refresh", e.refresh);
    else
        platform::SecretStore::remove(secretKind(type), email + "/refresh");
    saveLocked();
}

// Signs out all accounts of one service in the keyring, in memory and in the file; no request goes
// to the service. A refresh running meanwhile does not bring an account back, since refreshtoken
// looks it up again after its request.
void AuthToken::logout(int type) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_accounts.find(type);
    if (it != m_accounts.end()) {
        for (const auto& [email, e] : it->second) {
            platform::SecretStore::remove(secretKind(type), email + "/access");
            platform::SecretStore::remove(secretKind(type), email + "/refresh");
        }
        m_accounts.erase(it);
    }
    saveLocked();
}

void AuthToken::dropboxLogout() {
    logout(Dropbox);
}

void AuthToken::googleLogout() {
    logout(Google);
}

// Returns a token fit for use, refreshing it first when it is old, and may therefore block on the
// network. An unknown account gives an empty text. The loop makes at most one refresh of its own
// and then returns whatever is stored.
QString AuthToken::accessToken(const QString& account, int type) {
    const std::string email = plainAccount(account);
    std::unique_lock<std::mutex> lk(m_lock);
    const auto key = std::make_pair(type, email);
    bool waited = false;
    for (;;) {
        // Looked up anew on each pass: while the lock is released for a wait or a refresh, another
        // thread may sign the account out and leave old iterators dangling.
        auto s = m_accounts.find(type);
        if (s == m_accounts.end()) return {};
        auto e = s->second.find(email);
        if (e == s->second.end()) return {};
        if (m_refreshing.count(key)) {
            // Another thread is refreshing this token: its outcome serves here as well.
            m_refreshDone.wait(lk);
            // The wait has no condition, so it may also end when another account's refresh is
            // done. Going round again tests m_refreshing for this key and waits once more if
            // needed.
            waited = true;
            continue;
        }
        // For Google a refresh is tried even without a stored refresh token; a Dropbox account
        // without one keeps its access token whatever its age.
        const bool canRefresh = type == Google || !e->second.refresh.empty();
        // An empty token is stale at any age. Otherwise it is stale once more than kFreshSeconds
        // have passed since createtime.
        const bool stale = e->second.access.empty() || e->second.createtime + kFreshSeconds < now();
        if (waited || !canRefresh || !stale) return QString::fromStdString(e->second.access);
        // refreshtoken takes m_lock itself and waits for the network, so holding the lock here
        // would deadlock.
        lk.unlock();
        refreshtoken(account, type);
        lk.lock();
        // Ends the loop after a failed refresh: the token is then empty, which still counts as
        // stale, and without this flag the request would be repeated without end.
        waited = true;
    }
}

// Works in three steps: claim the key under the lock, ask the service without it, then store the
// outcome under the lock and wake the waiters. There is no return value; callers read the result
// from m_accounts.
void AuthToken::refreshtoken(const QString& account, int type) {
    const std::string email = plainAccount(account);
    const auto key = std::make_pair(type, email);
    std::string refresh;
    {
        std::unique_lock<std::mutex> lk(m_lock);
        // Two threads asking for the same account send one request. The second waits and returns,
        // as the first has already stored the outcome.
        if (m_refreshing.count(key)) {
            m_refreshDone.wait(lk, [&] { return !m_refreshing.count(key); });
            return;
        }
        auto s = m_accounts.find(type);
        if (s == m_accounts.end() || !s->second.count(email)) return;
        // Copied, because the entry may be changed or erased while the lock is released for the
        // request.
        refresh = s->second[email].refresh;
        // From here on each path has to reach the erase and notify_all below; a return in between
        // would leave waiters blocked on this key.
        m_refreshing.insert(key);
    }
    std::string url, body;
    if (type == Google) {
        url = CloudSettings::googleTokenURL();
        body = "client_id=" + formValue(CloudSettings::googleClientID()) + "&refresh_token=" + formValue(refresh) +
               "&grant_type=refresh_token";
        const std::string secret = CloudSettings::googleClientSecret();
        // Left out when none is set, so that no empty client_secret field is sent. The Dropbox
        // request carries only the app key.
        if (!secret.empty()) body += "&client_secret=" + formValue(secret);
    } else {
        url = CloudSettings::dropboxTokenURL();
        body = "grant_type=refresh_token&refresh_token=" + formValue(refresh) +
               "&client_id=" + formValue(CloudSettings::dropboxAppKey());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    const QJsonObject reply = curl_option_perform(url.c_str(), headers, body.c_str(), nullptr).object();
    // Fields absent from the reply come out as empty texts, so a reply without a token needs no
    // case of its own.
    const std::string access = reply.value(QStringLiteral("access_token")).toString().toStdString();
    const std::string rotated = reply.value(QStringLiteral("refresh_token")).toString().toStdString();
    // "invalid_grant" is the OAuth error for a refresh token that has expired or been withdrawn.
    // Other errors keep the account and its refresh token, so a later read can try again.
    const bool revoked = reply.value(QStringLiteral("error")).toString() == QLatin1String("invalid_grant");

    std::lock_guard<std::mutex> g(m_lock);
    // Released before the account is looked up, so the key is freed even when the account was
    // signed out during the request. In that case the reply is dropped.
    m_refreshing.erase(key);
    auto s = m_accounts.find(type);
    if (s != m_accounts.end() && s->second.count(email)) {
        if (revoked) {
            // The service no longer honours this account's grant: the account is signed out.
            std::fprintf(stderr, "cloud: the sign-in of an account was revoked; signed out\n");
            platform::SecretStore::remove(secretKind(type), email + "/access");
            platform::SecretStore::remove(secretKind(type), email + "/refresh");
            s->second.erase(email);
            // An emptied service entry goes as well, which leaves s invalid; nothing after this
            // line uses it.
            if (s->second.empty()) m_accounts.erase(s);
        } else {
            Entry& e = s->second[email];
            e.access = access; // no token in the reply: none stored, the next read asks again
            e.createtime = now();
            // The keyring follows the entry in memory; otherwise the next load() would bring back
            // the token that has just been replaced.
            if (access.empty())
                platform::SecretStore::remove(secretKind(type), email + "/access");
            else
                platform::SecretStore::store(secretKind(type), email + "/access", access);
            // A service may hand out a new refresh token with the access token. When the reply has
            // none, the old one stays in use.
            if (!rotated.empty() && rotated != e.refresh) {
                e.refresh = rotated;
                platform::SecretStore::store(secretKind(type), email + "/refresh", rotated);
            }
        }
        saveLocked();
    }
    // Wakes all waiters, since they share one condition variable but may wait for different
    // accounts; waking a single one could pick a thread whose key is still busy.
    m_refreshDone.notify_all();
}

// ---- sign-in ----
QString AuthToken::missingSettings(int type) const {
    // Returns an empty text when the sign-in can start, otherwise the localized message with the
    // names of the unset settings put in place of "%@".
    QStringList missing;
    if (type == Google) {
        if (CloudSettings::googleClientID().empty()) missing << QString::fromLatin1(CloudSettings::kGoogleClientID);
        // Both addresses have defaults, so this applies only when the API base setting consists of
        // slashes alone, which trimmedSlash reduces to nothing.
        if (CloudSettings::googleAuthorizeURL().empty() || CloudSettings::googleAPIBase().empty())
            missing << QString::fromLatin1(CloudSettings::kGoogleAPIBase);
    } else if (type == Dropbox) {
        if (CloudSettings::dropboxAppKey().empty()) missing << QString::fromLatin1(CloudSettings::kDropboxAppKey);
    }
    if (missing.isEmpty()) return {};
    return platform::localized(QStringLiteral("CloudSettingMissing")).replace(QStringLiteral("%@"), missing.join(", "));
}

void AuthToken::dropboxLogin(Completion completion) {
    login(QString(), Dropbox, std::move(completion));
}

void AuthToken::googleLogin(Completion completion) {
    login(QString(), Google, std::move(completion));
}

// Checks the settings, replaces a waiting sign-in, then starts a new flow whose answer arrives in
// done. m_signIn and m_dropboxAuthCompletion are used without m_lock, so sign-in calls must all
// come from one thread, the main one, to which the results are posted.
void AuthToken::login(const QString& hint, int type, Completion completion) {
    if (type != Google && type != Dropbox) return;
    // Posts the failure instead of calling the completion directly, so login() returns before its
    // caller hears of it. The lambda holds its own copy, which leaves completion usable below.
    auto fail = [completion] {
        if (completion) platform::dispatchMain([completion] { completion({}); });
    };
    const QString missing = missingSettings(type);
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "cloud: %s\n", missing.toUtf8().constData());
        fail();
        return;
    }
    if (m_signIn[type]) m_signIn[type]->abort(); // a new sign-in replaces one still waiting, which fails
    CloudSignIn::Config c;
    c.type = type;
    c.loginHint = hint.toStdString();
    if (type == Google) {
        c.clientId = CloudSettings::googleClientID();
        c.clientSecret = CloudSettings::googleClientSecret();
        c.authorizeURL = CloudSettings::googleAuthorizeURL();
        c.tokenURL = CloudSettings::googleTokenURL();
        c.scope = "https://www.googleapis.com/auth/drive";
        // Offline access makes Google issue a refresh token. The consent prompt is requested
        // because Google otherwise tends to send that token only on the first approval.
        c.extraQuery = "access_type=offline&prompt=consent";
    } else {
        c.clientId = CloudSettings::dropboxAppKey();
        c.authorizeURL = CloudSettings::dropboxAuthorizeURL();
        c.tokenURL = CloudSettings::dropboxTokenURL();
        // Asks Dropbox for a refresh token next to the short-lived access token.
        c.extraQuery = "token_access_type=offline";
        // Dropbox answers go through responseDrobBox, which takes the completion from this member.
        // Stored before the abort above, it could be taken by the answer of the sign-in being
        // replaced.
        m_dropboxAuthCompletion = completion;
    }
    std::shared_ptr<CloudSignIn> flow;
    auto done = [this, type, completion](const QVariantMap& tokens) {
        if (type == Dropbox) {
            responseDrobBox(tokens);
            return;
        }
        // An empty map means that the sign-in failed or was aborted.
        if (tokens.isEmpty()) {
            if (completion) completion({});
            return;
        }
        const std::string access = tokens.value(QStringLiteral("accessToken")).toString().toStdString();
        // askEmail blocks, so it runs on its own thread, and the result is posted back to the main
        // one. The thread is detached and keeps a bare this, which holds because the shared store
        // is never destroyed.
        std::thread([this, tokens, access, completion] {
            const std::string email = askEmail(Google, access);
            platform::dispatchMain([this, tokens, email, completion] {
                if (email.empty()) {
                    if (completion) completion({});
                    return;
                }
                QVariantMap result = tokens;
                result[QStringLiteral("email")] = QString::fromStdString(email);
                // A Google result thus has the "refreshToken" key even when the service sent none.
                if (!result.contains(QStringLiteral("refreshToken")))
                    result[QStringLiteral("refreshToken")] = QString();
                // The account is added before the completion runs, so the completion can already
                // read its token from the store.
                add(QString::fromStdString(email), Google, result.value(QStringLiteral("accessToken")).toString(),
                    result.value(QStringLiteral("refreshToken")).toString());
                if (completion) completion(result);
            });
        }).detach();
    };
    flow = std::make_shared<CloudSignIn>(c, done);
    // Stored before start(), so that pendingSignIn and a later abort can reach the flow from the
    // beginning.
    m_signIn[type] = flow;
    if (!flow->start()) {
        // Clears the slot so that no dead flow is aborted later. The local pointer keeps the
        // object alive until login() returns, and fail reports through its own copy of the
        // completion.
        m_signIn[type].reset();
        if (type == Dropbox) m_dropboxAuthCompletion = nullptr;
        fail();
    }
}

void AuthToken::responseDrobBox(const QVariantMap& result) {
    // Taken out of the member first, so one answer uses it up and a second answer finds none. A
    // moved-from std::function has an unspecified state, hence the explicit reset on the next
    // line.
    Completion completion = std::move(m_dropboxAuthCompletion);
    m_dropboxAuthCompletion = nullptr;
    // Posts to the main thread, also when it is already running there, so the completion is never
    // called from inside this method.
    auto answer = [completion](const QVariantMap& r) {
        if (completion) platform::dispatchMain([completion, r] { completion(r); });
    };
    const std::string access = result.value(QStringLiteral("accessToken")).toString().toStdString();
    if (access.empty()) {
        answer({});
        return;
    }
    const QString refresh = result.value(QStringLiteral("refreshToken")).toString();
    // Follows the Google path: the address is asked for on a worker thread, and the store is
    // changed on the main one.
    std::thread([this, access, refresh, answer] {
        const std::string email = askEmail(Dropbox, access);
        platform::dispatchMain([this, access, refresh, email, answer] {
            if (email.empty()) {
                answer({});
                return;
            }
            // The refresh token goes into the store only; the map passed to the completion has
            // just the address and the access token.
            add(QString::fromStdString(email), Dropbox, QString::fromStdString(access), refresh);
            QVariantMap r;
            r[QStringLiteral("email")] = QString::fromStdString(email);
            r[QStringLiteral("accessToken")] = QString::fromStdString(access);
            answer(r);
        });
    }).detach();
}
