#pragma once
// The network-file layer: one way to reach a file or a folder listing by URL, whatever the source (SMB, FTP, FTPS,
// SFTP, HTTP(S)/WebDAV, cloud drives, playlists, the Documents folder). Free functions over plain records:
//   ksn_session  one connection by URL, reference counted, with its own operation worker (ksn_thread.h);
//   ksn_file     an open file with a read-ahead thread over a back-end's function table;
//   back-ends    curl (ksn_curl.h), SMB (ksn_smb.h), local Documents (ksn_local.h).
// Functions return NULL, a count or a negative ksn_error; nothing is thrown. Passwords travel inside URLs and are
// never logged.
#include "netfile/ksn_thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---- protocol table ----
using ksn_protocol_type = int32_t;
enum : int32_t {
    KSN_SMB = 0, KSN_SFTP = 1, KSN_FTPS = 2, KSN_FTP = 3, KSN_HTTPS = 4, KSN_HTTP = 5, KSN_GD = 6, KSN_DB = 7,
    KSN_UPNP = 8, KSN_FILE = 9, KSN_POD = 10, KSN_PHOTO = 11, KSN_ASSETPHOTO = 12, KSN_ASSETPHOTOBURST = 13,
    KSN_ASSETCAMERA = 14, KSN_IPOD = 15, KSN_SLASH = 16, KSN_FFIO = 17, KSN_NETACCOUNT = 18, KSN_UNKNOWN = 19
};
ksn_protocol_type find_protocol_type(const char* url);
ksn_protocol_type get_protocol(const std::string& url);
const char* get_str_protocol(int index);

// ---- errors ----
using ksn_error = int32_t;
enum : int32_t {
    KSN_OK = 0,
    KSN_ERR_CONNECT = -1,   // cannot connect (also an unknown host), or the URL cannot be served
    KSN_ERR_LOGIN = -2,     // login refused
    KSN_ERR_OPEN = -3,      // open or size failed (also a server that cannot resume where it must)
    KSN_ERR_NOT_FOUND = -4, // no such file or folder
    KSN_ERR_TLS = -5,       // the server's certificate or SSH host key was refused
};

// ---- URL parts ----
constexpr size_t KSN_URL_MAX = 4096; // every text field below holds at most 4,095 bytes
// Splits scheme "://" [domain ";"] [user [":" password] "@"] host [":" port] ["/" path] ["?" query] into the
// caller's 4,096-byte buffers (each emptied first; the path keeps its leading "/"). Returns 0, or -1 when a part
// would not fit (every buffer is then empty).
int parse_url(const char* url, char* scheme, char* host, char* path, char* user, char* password, char* port,
              char* domain, char* query);
int parse_path_only(const char* url, char* path);

struct ksn_url_parts {
    std::string scheme, host, path, user, password, port, domain, query;
};
bool parse_url_parts(const std::string& url, ksn_url_parts* out);

// URL components: texts as they stand in a URL (percent-encoded).
struct ksn_url_components {
    std::string scheme, user, password, host, path, query;
    int port = 0;
    std::string string() const;         // the whole URL again
    std::string decodedPath() const;    // path with percent escapes removed
};
ksn_url_components url2Component(const char* url);

char get_token(const char* text, char* token, const char* separators);
int get_option_value(const char* query, const char* key, char* value);
std::string ksn_percent_decode(const std::string& s);
// Percent-encodes every byte but the unreserved ones (and "/" when keepSlash).
std::string ksn_percent_encode(const std::string& s, bool keepSlash);

// ---- records ----
struct ksn_connect_info {
    ksn_protocol_type type = KSN_UNKNOWN;
    std::string user, password; // as written in the URL (percent-encoded)
    uint16_t port = 0;
    std::string file_url;
    std::string path;
    uint32_t address = 0; // IPv4, network order, for a dotted host
    std::string host, domain;
    int32_t encoding = 0;
    int32_t passive = 0;
};

struct ksn_file_item {
    int32_t type = 0; // 1 file, 2 folder
    std::string name;
    std::string url;
    int64_t ctime = 0, mtime = 0, atime = 0, wtime = 0;
    int64_t size = 0;
};
using ksn_dir_fn = ksn_file_item* (*)(void* handle, const char* folderUrl, int32_t* count);
// Arrays of items come from `new ksn_file_item[n]`.
void ksn_free_file_item(ksn_file_item* items);

class KSFileItem;
struct ksn_session;
struct ksn_dir_result {
    int32_t count = 0;
    const char* url = nullptr;
    const std::vector<std::shared_ptr<KSFileItem>>* items = nullptr; // NULL when there are no entries
    ksn_session* session = nullptr;
};

struct ksn_session {
    ksn_connect_info* info = nullptr;
    char url[KSN_URL_MAX] = {};
    void* handle = nullptr;
    std::atomic<int32_t> error{0};
    ksn_thread* worker = nullptr;
    ksn_dir_fn dir = nullptr;
    std::atomic<int32_t> refs{0};
    std::atomic<int32_t> direct{0};
    std::atomic<int32_t> ending{0};
};

using ksn_connect_callback = void (*)(void* user, ksn_error error);
using ksn_dir_callback = void (*)(void* user, ksn_dir_result* result);

ksn_session* ksn_create_session(const char* url);
void ksn_retain_session(ksn_session* s);
void ksn_release_session(ksn_session* s);
void ksn_connect_(ksn_session* s, void* user, ksn_connect_callback cb);
void ksn_dir_(ksn_session* s, const char* folderUrl, void* user, ksn_dir_callback cb);
ksn_error ksn_last_error(ksn_session* s);
// Waits until every released session has been freed on its worker (at most timeoutMs); the number still alive.
// Programs call it before they exit, so no worker is still closing a connection while the process ends.
int ksn_wait_sessions_freed(int timeoutMs);

// ---- files (read-ahead access) ----
enum : int32_t { KSN_READ = 1, KSN_WRITE = 2, KSN_APPEND = 4, KSN_DIRECT = 0x10 };
constexpr int KSN_SEEK_SIZE = 0x10000;  // the decoder's size query
constexpr int KSN_SEEK_FORCE = 0x20000; // the decoder's force bit

struct ksn_data_queue {
    uint8_t* data = nullptr;
    std::atomic<int64_t> read{0};
    std::atomic<int64_t> write{0};
    int32_t size = 0;
};
ksn_data_queue* ksn_init_data_queue(int32_t size);
void ksn_free_data_queue(ksn_data_queue* q);
int64_t ksn_data_queue_free_size(const ksn_data_queue* q);
int64_t ksn_data_queue_filled_size(const ksn_data_queue* q);
void ksn_write_data_queue(ksn_data_queue* q, const uint8_t* src, int64_t count);
void ksn_read_data_queue(ksn_data_queue* q, uint8_t* dst, int64_t count);
void ksn_data_queue_reset(ksn_data_queue* q, int64_t position);
int64_t ksn_queue_read_count(const ksn_data_queue* q);
int64_t ksn_queue_write_count(const ksn_data_queue* q);

// A back-end's file functions (the reader passes its back-end record to each).
struct ksn_backend_fns {
    int64_t (*fread)(void* file, uint8_t* dst, int32_t count) = nullptr;
    int64_t (*fwrite)(void* file, const uint8_t* src, int32_t count) = nullptr;
    int64_t (*fseek)(void* file, int64_t offset, int32_t whence) = nullptr;
    int64_t (*fsize)(void* file) = nullptr;
    void (*fclose)(void* file) = nullptr; // also frees the record
    void (*cancel)(void* file) = nullptr;
};

struct ksn_async_file_tag;
struct ksn_file {
    ksn_session* session = nullptr;
    void* backend_file = nullptr;
    ksn_async_file_tag* reader = nullptr;
    int32_t flags = 0;
};

ksn_file* ksn_fopen_(const char* url, int32_t flags, ksn_session* session);
int64_t ksn_fsize(ksn_file* f);
int64_t ksn_fread(ksn_file* f, void* dst, int64_t count);
int64_t ksn_fseek(ksn_file* f, int64_t offset, int32_t whence);
int64_t ksn_ff_seek(ksn_file* f, int64_t offset, int32_t whence);
int64_t ksn_fwrite(ksn_file* f, const void* src, int64_t length);
void ksn_cancel(ksn_file* f);
void ksn_fclose(ksn_file* f);

// ---- helpers shared by the subsystem ----
void nfree(void** p);
char* nstrcpy(char** dst, const char* text);
char* stracpy(const char* text);
int numline(const char* text);
int sgets(char* line, const char* text);
std::string GetDocumentPath();
std::string localPath(const std::string& name);
bool isURLSymlink(const std::string& url);
bool isURLPlayList(const std::string& url);
bool isSubtitleFormat(const std::string& name);
void* ks_upnp_open();
void ks_upnp_close(void* handle);
ksn_file_item* ks_upnp_dir(void* handle, const char* folderUrl, int32_t* count);
struct KSNetLib {
    static int getStatus() { return 5; }
};

// Trusted CA certificates for TLS peers (PEM file); empty = the system store. KESTREL_CA_FILE sets it at start.
void ksn_set_ca_file(const std::string& path);
std::string ksn_ca_file();
// The SSH known-hosts file (default: known_hosts in the internal data folder).
std::string ksn_known_hosts_file();
