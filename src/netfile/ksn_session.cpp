// Sessions, the protocol table, URL parsing and the small helpers of the network-file layer.
#include "netfile/KSFileItem.h"
#include "netfile/ksn.h"
#include "netfile/ksn_backends.h"
#include "platform/foundation/Paths.h"

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <chrono>
#include <mutex>

namespace {

// The index of an entry is its ksn_protocol_type value, so the order must match that enumeration
// and the table must reach KSN_UNKNOWN. The first matching prefix wins, which is why "https"
// stands before "http" and "ftps" before "ftp".
const char* const kProtocols[] = {"smb",  "sftp",        "ftps",        "ftp",  "https",           "http", "gd",
                                  "db",   "upnp",        "file",        "pod",  "photo",           "assetphoto",
                                  "assetphotoburst", "assetcamera", "ipod-library", "/", "FFIO", "netaccount", "??"};

// Guards g_caFile and g_caLoaded; g_liveLock guards g_live.
std::mutex g_caLock;
std::mutex g_liveLock;
std::condition_variable g_liveChanged;
int g_live = 0; // sessions not yet freed
std::string g_caFile;
bool g_caLoaded = false;

void ignoreSigpipe() {
    // A write to a socket the peer closed must fail with EPIPE, not end the process.
    static std::once_flag once;
    // The signal setting belongs to the whole process, so one call is enough however many sessions
    // are created.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

} // namespace

ksn_protocol_type find_protocol_type(const char* url) {
    if (!url) return KSN_UNKNOWN;
    for (int i = 0; i < KSN_UNKNOWN; ++i)
        if (std::strncmp(url, kProtocols[i], std::strlen(kProtocols[i])) == 0) return i;
    return KSN_UNKNOWN;
}

ksn_protocol_type get_protocol(const std::string& url) {
    return find_protocol_type(url.c_str());
}

const char* get_str_protocol(int index) {
    return index >= 0 && index <= KSN_UNKNOWN ? kProtocols[index] : kProtocols[KSN_UNKNOWN];
}

// ---- URL parsing ----
bool parse_url_parts(const std::string& url, ksn_url_parts* o) {
    *o = ksn_url_parts{};
    // Text without a colon is not an error: it succeeds with every part empty, so callers cannot
    // take true to mean that a scheme or host was found.
    const size_t colon = url.find(':');
    if (colon == std::string::npos) return true;
    o->scheme = url.substr(0, colon);
    std::string rest = colon + 3 <= url.size() ? url.substr(colon + 3) : std::string();
    // Each part must be shorter than KSN_URL_MAX, because parse_url copies it with its terminator
    // into a caller's buffer of that size.
    auto fits = [&] {
        for (const std::string* s : {&o->scheme, &o->host, &o->path, &o->user, &o->password, &o->port, &o->domain,
                                     &o->query})
            if (s->size() >= KSN_URL_MAX) return false;
        return true;
    };
    if (find_protocol_type(url.c_str()) == KSN_UPNP) {
        const size_t slash = rest.find('/');
        o->host = rest.substr(0, slash);
        if (slash != std::string::npos) o->path = "/" + rest.substr(slash + 1);
        return fits();
    }
    const size_t semi = rest.find(';');
    if (semi != std::string::npos) {
        o->domain = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
    }
    const size_t at = rest.find('@');
    if (at != std::string::npos) {
        const std::string userinfo = rest.substr(0, at);
        if (userinfo.size() > 255) {
            *o = ksn_url_parts{};
            return false;
        }
        // The first colon splits, so a password may contain further ones: "bob:a:b" gives user
        // "bob" and password "a:b".
        const size_t c = userinfo.find(':');
        o->user = userinfo.substr(0, c);
        if (c != std::string::npos) o->password = userinfo.substr(c + 1);
        rest = rest.substr(at + 1);
    }
    // From here i marks the delimiter that ends the part just read, or npos when the URL is used
    // up. Each later step runs only if i stands on its own delimiter, so port, path and query may
    // each be absent.
    size_t i = rest.find_first_of("/:?");
    o->host = rest.substr(0, i);
    if (i != std::string::npos && rest[i] == ':') {
        const size_t e = rest.find_first_of("/?", i + 1);
        o->port = rest.substr(i + 1, e == std::string::npos ? std::string::npos : e - i - 1);
        i = e;
    }
    if (i != std::string::npos && rest[i] == '/') {
        const size_t q = rest.find('?', i);
        o->path = "/" + rest.substr(i + 1, q == std::string::npos ? std::string::npos : q - i - 1);
        i = q;
    }
    if (i != std::string::npos && rest[i] == '?') o->query = rest.substr(i + 1);
    if (!fits()) {
        *o = ksn_url_parts{};
        return false;
    }
    return true;
}

// The C form of parse_url_parts. Any output may be null; the others must hold KSN_URL_MAX bytes.
// They are emptied first, so they are valid strings even after a failure. Returns 0 for success
// and for a null URL, and -1 for a URL that is too long or is refused.
int parse_url(const char* url, char* scheme, char* host, char* path, char* user, char* password, char* port,
              char* domain, char* query) {
    char* outs[] = {scheme, host, path, user, password, port, domain, query};
    for (char* b : outs)
        if (b) b[0] = 0;
    if (!url) return 0;
    ksn_url_parts p;
    if (std::strlen(url) >= KSN_URL_MAX || !parse_url_parts(url, &p)) return -1;
    // Must list the parts in the same order as outs, since the copy pairs them by index.
    const std::string* ins[] = {&p.scheme, &p.host, &p.path, &p.user, &p.password, &p.port, &p.domain, &p.query};
    for (int i = 0; i < 8; ++i)
        if (outs[i]) std::memcpy(outs[i], ins[i]->c_str(), ins[i]->size() + 1);
    return 0;
}

int parse_path_only(const char* url, char* path) {
    return parse_url(url, nullptr, nullptr, path, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string ksn_percent_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must be present, otherwise the "%" is kept as text: "a%20b" becomes "a
        // b", while "100%" and "%zz" come back unchanged. The casts matter because isxdigit is
        // undefined for negative char values.
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9". A "%" is escaped too, so the input must not be
// encoded already: "%20" would become "%2520". keepSlash suits a whole path; without it a slash
// inside a single name becomes "%2F".
std::string ksn_percent_encode(const std::string& s, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would
    // index outside hex.
    for (unsigned char c : s) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Joins the parts as they are and escapes nothing, so they must already be in URL form. Empty
// parts lose their separator too, and port 0 counts as no port. A password without a user still
// gets its ":" and "@".
std::string ksn_url_components::string() const {
    std::string s;
    if (!scheme.empty()) s += scheme + "://";
    if (!user.empty() || !password.empty()) {
        s += user;
        if (!password.empty()) s += ":" + password;
        s += "@";
    }
    s += host;
    if (port) s += ":" + std::to_string(port);
    s += path;
    if (!query.empty()) s += "?" + query;
    return s;
}

std::string ksn_url_components::decodedPath() const {
    return ksn_percent_decode(path);
}

namespace {

bool isHexDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// What a query may carry as it stands (unreserved, sub-delims, ":", "@", "/", "?"); every other byte is escaped. A
// "%" that already begins an escape stays, so a query written escaped is not escaped a second time.
std::string escapeQuery(const std::string& query) {
    std::string out;
    for (size_t i = 0; i < query.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(query[i]);
        // "a b%20c%" becomes "a%20b%20c%25": the space is escaped, the finished escape is kept,
        // and the last "%" is escaped because no two digits follow it.
        const bool escape = ch == '%' && i + 2 < query.size() && isHexDigit(query[i + 1]) && isHexDigit(query[i + 2]);
        // The test for 0 is needed because strchr also finds the terminator of its string, which
        // would let a zero byte through unescaped.
        if (isUnreserved(ch) || (ch != 0 && std::strchr("!$&'()*+,;=:@/?", ch) != nullptr) || escape)
            out += static_cast<char>(ch);
        else
            out += ksn_percent_encode(std::string(1, static_cast<char>(ch)), false);
    }
    return out;
}

} // namespace

// Null or a URL that parse_url_parts refuses gives empty components, not an error. The host and
// query are escaped here, but the path is passed on as written; decodedPath gives its plain form.
ksn_url_components url2Component(const char* url) {
    ksn_url_components c;
    ksn_url_parts p;
    if (!url || !parse_url_parts(url, &p)) return c;
    c.scheme = p.scheme;
    c.user = p.user;
    c.password = p.password;
    // The host keeps what a host may carry; anything else is escaped.
    for (unsigned char ch : p.host) {
        if (isUnreserved(ch) || ch == '[' || ch == ']' || ch == '!' || ch == '$' || ch == '&' || ch == '\'' ||
            ch == '(' || ch == ')' || ch == '*' || ch == '+' || ch == ',' || ch == ';' || ch == '=' || ch == ':' ||
            ch == '%')
            c.host += static_cast<char>(ch);
        else
            c.host += ksn_percent_encode(std::string(1, static_cast<char>(ch)), false);
    }
    c.path = p.path;
    // Anything that does not start with a number also becomes 0, the value string() treats as no
    // port.
    c.port = p.port.empty() ? 0 : std::atoi(p.port.c_str());
    c.query = escapeQuery(p.query);
    return c;
}

// Copies the text before the first separator into token and returns that separator, so the caller
// knows where it stopped: "a,b" with "," gives "a" and returns ",". Without a separator the whole
// text is copied and 0 is returned. token needs room for all of text and its terminator.
char get_token(const char* text, char* token, const char* separators) {
    size_t i = 0;
    for (; text[i]; ++i) {
        if (std::strchr(separators, text[i])) {
            std::memcpy(token, text, i);
            token[i] = 0;
            return text[i];
        }
    }
    std::memcpy(token, text, i + 1);
    return 0;
}

// Returns the length of the key when found, so an empty value still counts as present, and 0 when
// not, leaving value untouched. value must hold KSN_URL_MAX bytes. For "encoding=4&passive=1" and
// "encoding" it copies "4" and returns 8.
int get_option_value(const char* query, const char* key, char* value) {
    if (!query || !key || !*key) return 0;
    const char* p = std::strstr(query, key);
    if (!p) return 0;
    const int keyLength = static_cast<int>(std::strlen(key));
    p += keyLength;
    if (*p) ++p; // the "="
    size_t n = 0;
    while (p[n] && p[n] != '&' && n < KSN_URL_MAX - 1)
        ++n;
    std::memcpy(value, p, n);
    value[n] = 0;
    return keyLength;
}

// ---- helpers ----
void nfree(void** p) {
    // Frees with std::free, so the pointer must come from malloc or from stracpy, not from new. It
    // is cleared afterwards, which makes a second call harmless.
    if (p && *p) {
        std::free(*p);
        *p = nullptr;
    }
}

char* stracpy(const char* text) {
    return text ? strdup(text) : nullptr;
}

// Replaces the string that dst owns. A null text leaves it as it is; a null dst makes this a plain
// stracpy whose result the caller owns. The old string is freed before the copy is made, so text
// must not point into it.
char* nstrcpy(char** dst, const char* text) {
    if (!text) return dst ? *dst : nullptr;
    if (!dst) return stracpy(text);
    std::free(*dst);
    *dst = stracpy(text);
    return *dst;
}

int numline(const char* text) {
    int n = 0;
    for (; text && *text; ++text)
        if (*text == '\n') ++n;
    return n;
}

// Copies one line without its newline and returns how far to advance: "ab\ncd" gives "ab" and 3,
// so text + 3 starts the next line. A last line without a newline is not copied and gives 0. line
// needs room for the longest line and its terminator.
int sgets(char* line, const char* text) {
    const char* nl = std::strchr(text, '\n');
    if (!nl) return 0;
    const size_t n = static_cast<size_t>(nl - text);
    std::memcpy(line, text, n);
    line[n] = 0;
    return static_cast<int>(n) + 1;
}

std::string GetDocumentPath() {
    return platform::documentsPath();
}

std::string localPath(const std::string& name) {
    return GetDocumentPath() + "/" + name;
}

bool isURLSymlink(const std::string&) {
    return false;
}
bool isURLPlayList(const std::string&) {
    return false;
}
bool isSubtitleFormat(const std::string&) {
    return false;
}
void* ks_upnp_open() {
    return nullptr;
}
void ks_upnp_close(void*) {}
ksn_file_item* ks_upnp_dir(void*, const char*, int32_t* count) {
    if (count) *count = 0;
    return nullptr;
}

void ksn_free_file_item(ksn_file_item* items) {
    delete[] items;
}

void ksn_set_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_caLock);
    g_caFile = path;
    // Also stops ksn_ca_file from reading the environment later, so a path set here wins, even an
    // empty one.
    g_caLoaded = true;
}

std::string ksn_ca_file() {
    std::lock_guard<std::mutex> g(g_caLock);
    // The environment is consulted once, on the first call with no path set; later changes to the
    // variable have no effect.
    if (!g_caLoaded) {
        if (const char* env = std::getenv("KESTREL_CA_FILE")) g_caFile = env;
        g_caLoaded = true;
    }
    return g_caFile;
}

std::string ksn_known_hosts_file() {
    return platform::internalDataPath() + "/known_hosts";
}

// ---- sessions ----
ksn_session* ksn_create_session(const char* url) {
    ignoreSigpipe();
    auto* s = new ksn_session;
    {
        std::lock_guard<std::mutex> g(g_liveLock);
        ++g_live;
    }
    s->worker = ksn_create_thread();
    s->refs.store(1);
    s->info = new ksn_connect_info;
    ksn_url_parts p;
    // A URL that does not fit the session's field cannot be served at all.
    if (!url || std::strlen(url) >= KSN_URL_MAX || !parse_url_parts(url, &p)) {
        s->info->type = KSN_UNKNOWN;
        return s;
    }
    std::memcpy(s->url, url, std::strlen(url) + 1);
    ksn_connect_info* in = s->info;
    in->type = find_protocol_type(url);
    in->user = p.user;
    in->password = p.password;
    in->path = p.path;
    in->host = p.host;
    in->domain = p.domain;
    in_addr a{};
    // Only a dotted IPv4 host fills the address, in network byte order; a host name leaves it at
    // its default.
    if (inet_pton(AF_INET, p.host.c_str(), &a) == 1) in->address = a.s_addr;
    const long port = std::strtol(p.port.c_str(), nullptr, 10);
    // A missing, non-numeric or out-of-range port, such as 0 or 70000, leaves the field at its
    // default.
    if (port > 0 && port < 65536) in->port = static_cast<uint16_t>(port);
    if (!p.query.empty()) {
        char value[KSN_URL_MAX];
        if (get_option_value(p.query.c_str(), "encoding", value)) in->encoding = std::atoi(value);
        if (get_option_value(p.query.c_str(), "passive", value)) in->passive = std::atoi(value);
    }
    return s;
}

void ksn_retain_session(ksn_session* s) {
    if (s) s->refs.fetch_add(1);
}

namespace {

// Back-ends that live in other libraries install themselves here before main.
std::atomic<const ksn_cloud_backend*> g_cloudBackend{nullptr};
// Read by op_connect when a KSN_NETACCOUNT session connects, so changing it does not affect
// sessions that have already taken it.
std::atomic<ksn_dir_function> g_playlistDir{nullptr};

// Frees the handle with the back-end that made it, so these cases must match those in op_connect.
// The handle may be null when the session never connected.
void op_release(void* arg) {
    auto* s = static_cast<ksn_session*>(arg);
    if (s->refs.load() > 0) return;
    switch (s->info->type) {
    case KSN_SMB:
        ksn_smb_release(static_cast<ksn_smb_session*>(s->handle));
        break;
    case KSN_UPNP:
        ks_upnp_close(s->handle);
        break;
    case KSN_FILE:
        ksn_local_release(s->handle);
        break;
    case KSN_GD:
    case KSN_DB:
        if (const ksn_cloud_backend* cloud = ksn_get_cloud_backend(); cloud && s->handle)
            cloud->release(s->info->type, s->handle);
        break;
    case KSN_SFTP: case KSN_FTPS: case KSN_FTP: case KSN_HTTPS: case KSN_HTTP: case KSN_ASSETPHOTO:
    case KSN_ASSETPHOTOBURST: case KSN_ASSETCAMERA: case KSN_IPOD: case KSN_SLASH:
        ksn_curl_release(static_cast<ksn_curl_session*>(s->handle));
        break;
    default:
        break;
    }
    delete s->info;
    delete s;
    // Counted down only after the deletes, so a waiter that sees zero knows the sessions' memory
    // is gone.
    std::lock_guard<std::mutex> g(g_liveLock);
    --g_live;
    g_liveChanged.notify_all();
}

void op_connect(ksn_session* s, void* user, ksn_connect_callback cb) {
    // A session that already has a handle returns without calling cb. Types that keep no handle,
    // such as KSN_NETACCOUNT, run through again on each call.
    if (s->handle) return;
    const ksn_connect_info* in = s->info;
    switch (in->type) {
    case KSN_SMB:
        s->handle = ksn_smb_initialize(in->address, in->domain.c_str(), in->host.c_str(), in->user.c_str(),
                                       in->password.c_str(), in->port, in->path.c_str());
        s->dir = ksn_smb_dir;
        break;
    case KSN_SFTP: case KSN_FTPS: case KSN_FTP: case KSN_HTTPS: case KSN_HTTP: case KSN_ASSETPHOTO:
    case KSN_ASSETPHOTOBURST: case KSN_ASSETCAMERA: case KSN_IPOD: case KSN_SLASH:
        s->handle = ksn_curl_initialize(in->type, in->host.c_str(), in->user.c_str(), in->password.c_str(), in->port,
                                        0, 4);
        ksn_curl_set_encoding(static_cast<ksn_curl_session*>(s->handle), in->encoding);
        s->dir = ksn_curl_dir;
        break;
    case KSN_GD:
    case KSN_DB:
        if (const ksn_cloud_backend* cloud = ksn_get_cloud_backend()) {
            s->handle = cloud->initialize(in->type, in->user.c_str());
            // The comparison picks the entry: 0 for KSN_GD, 1 for KSN_DB.
            s->dir = cloud->dir[in->type == KSN_DB];
        } else {
            s->error.store(KSN_ERR_CONNECT);
        }
        break;
    case KSN_UPNP:
        s->handle = ks_upnp_open();
        s->dir = ks_upnp_dir;
        break;
    case KSN_FILE:
        s->handle = ksn_local_initialize();
        s->dir = ksn_local_dir;
        break;
    case KSN_NETACCOUNT:
        s->dir = g_playlistDir.load();
        break;
    // These have neither a handle nor a listing function. Connecting them is no error, and op_dir
    // returns at once for them.
    case KSN_POD: case KSN_PHOTO: case KSN_FFIO:
        break;
    default:
        s->error.store(KSN_ERR_CONNECT);
        break;
    }
    const ksn_error e = ksn_last_error(s);
    if (cb) cb(user, e);
}

void op_dir(ksn_session* s, void* user, const std::string& url, ksn_dir_callback cb) {
    if (!s->dir) return;
    ksn_dir_result r;
    ksn_file_item* raw = s->dir(s->handle, url.c_str(), &r.count);
    // The last reference may have gone while the listing ran. The result is then dropped without a
    // callback, but the array must still be freed.
    if (s->ending.load()) {
        ksn_free_file_item(raw);
        return;
    }
    // The records' texts move into the items, one record at a time: a long listing is never held twice.
    std::vector<std::shared_ptr<KSFileItem>> items;
    if (raw && r.count > 0) {
        items.reserve(static_cast<size_t>(r.count));
        for (int32_t i = 0; i < r.count; ++i) {
            items.push_back(KSFileItem::fileItem(std::move(raw[i])));
            items.back()->index = i;
        }
    }
    ksn_free_file_item(raw);
    if (items.empty()) r.count = 0;
    // The result points at locals of this function, so the callback must not keep r, its list or
    // its url after it returns. It may copy the shared pointers to keep the items.
    r.items = items.empty() ? nullptr : &items;
    r.url = url.c_str();
    r.session = s;
    if (cb) cb(user, &r);
}

} // namespace

void ksn_set_playlist_dir(ksn_dir_function dir) {
    g_playlistDir.store(dir);
}

void ksn_set_cloud_backend(const ksn_cloud_backend* backend) {
    g_cloudBackend.store(backend);
}

const ksn_cloud_backend* ksn_get_cloud_backend() {
    return g_cloudBackend.load();
}

void ksn_release_session(ksn_session* s) {
    if (!s) return;
    // fetch_sub returns the count before the subtraction, so exactly one caller sees it reach 0.
    // ending is set before the worker is told to end, so that a listing in progress drops its
    // result. The caller must not touch s after giving up its reference.
    if (s->refs.fetch_sub(1) - 1 == 0) {
        s->ending.store(1);
        ksn_end_thread(s->worker, op_release, s);
    }
}

void ksn_connect_(ksn_session* s, void* user, ksn_connect_callback cb) {
    if (!s) return;
    ksn_add_op(s->worker, [s, user, cb] { op_connect(s, user, cb); });
}

void ksn_dir_(ksn_session* s, const char* folderUrl, void* user, ksn_dir_callback cb) {
    if (!s) return;
    // The URL is copied because the caller's text may be gone when the operation runs. user is
    // kept as a bare pointer and must stay valid until then.
    std::string url = folderUrl ? folderUrl : "";
    ksn_add_op(s->worker, [s, user, url, cb] { op_dir(s, user, url, cb); });
}

ksn_error ksn_last_error(ksn_session* s) {
    if (!s) return KSN_ERR_CONNECT;
    const int t = s->info->type;
    // Relies on the types from KSN_SFTP to KSN_HTTP being consecutive. Without a handle, and for
    // types not named here, the stored error is returned as it stands.
    if (t >= KSN_SFTP && t <= KSN_HTTP && s->handle)
        s->error.store(ksn_curl_last_error(static_cast<ksn_curl_session*>(s->handle)));
    else if (t == KSN_SMB && s->handle)
        s->error.store(ksn_smb_last_error(static_cast<ksn_smb_session*>(s->handle)));
    else if ((t == KSN_GD || t == KSN_DB) && s->handle)
        s->error.store(ksn_get_cloud_backend()->last_error(t, s->handle));
    return s->error.load();
}

// Returns 0 when the sessions are gone, or the number still alive when the time runs out.
int ksn_wait_sessions_freed(int timeoutMs) {
    std::unique_lock<std::mutex> g(g_liveLock);
    g_liveChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return g_live == 0; });
    const int live = g_live;
    // Joining must not happen under g_liveLock, because a worker needs that lock to finish
    // op_release.
    g.unlock();
    if (live == 0) ksn_join_finished_workers();
    return live;
}
