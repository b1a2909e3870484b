#pragma once
// The back-ends' entry points, as the session and the file layer call them.
#include "netfile/ksn.h"

#include <QJsonDocument>
#include <QString>

#include <string>
#include <vector>

struct curl_slist;

// ---- curl: SFTP, FTPS, FTP, HTTPS, HTTP (and every type without a back-end of its own) ----
struct ksn_curl_session;
ksn_curl_session* ksn_curl_initialize(int32_t type, const char* host, const char* user, const char* password,
                                      int32_t port, int32_t unused0, int32_t unused4);
void ksn_curl_release(ksn_curl_session* handle);
// The FTP text encoding (index of the encoding table) listing names are converted from.
void ksn_curl_set_encoding(ksn_curl_session* handle, int32_t encoding);
ksn_error ksn_curl_last_error(ksn_curl_session* handle);
void* ksn_curl_fopen_alloc();
void ksn_curl_fopen(ksn_curl_session* handle, void* file, const char* url, int32_t flags);
int64_t ksn_curl_fread(void* file, uint8_t* dst, int32_t count);
int64_t ksn_curl_fseek(void* file, int64_t offset, int32_t whence);
int64_t ksn_curl_fsize(void* file);
void ksn_curl_fclose(void* file);
void ksn_curl_cancel(void* file);
ksn_file_item* ksn_curl_dir(void* handle, const char* folderUrl, int32_t* count);
// One blocking request whose reply is JSON; a null document when nothing or no JSON came. Frees `headers`.
QJsonDocument curl_option_perform(const char* url, curl_slist* headers, const char* body, const char* method);
// Parsers of listing replies (also used by the tests on canned replies).
ksn_file_item* ksn_parse_propfind(const std::string& xml, const std::string& folderUrl, int32_t* count);
ksn_file_item* ksn_parse_ftp_list(const std::string& text, const std::string& folderUrl, int32_t encoding,
                                  int32_t* count);
// Applies the layer's TLS, SSH host-key and time-out policy to an easy handle.
void ksn_curl_secure(void* easy);

// ---- SMB ----
struct ksn_smb_session;
// `path`: the session URL's path (percent-encoded); when it names a share, the login is made there.
ksn_smb_session* ksn_smb_initialize(uint32_t address, const char* domain, const char* host, const char* user,
                                    const char* password, int32_t port, const char* path = nullptr);
void ksn_smb_release(ksn_smb_session* handle);
ksn_error ksn_smb_last_error(ksn_smb_session* handle);
ksn_file_item* ksn_smb_dir(void* handle, const char* folderUrl, int32_t* count);
void* ksn_smb_fopen_alloc();
void ksn_smb_fopen(ksn_smb_session* handle, void* file, const char* url, int32_t flags);
int64_t ksn_smb_fread(void* file, uint8_t* dst, int32_t count);
int64_t ksn_smb_write(void* file, const uint8_t* src, int32_t count);
int64_t ksn_smb_fseek(void* file, int64_t offset, int32_t whence);
int64_t ksn_smb_fsize(void* file);
void ksn_smb_fclose(void* file);
void ksn_smb_cancel(void* file);
// Path inside the share ("\"-joined) of a "/share/a/b" path; the share goes to `share`. Empty share when the path
// names none; false when the share name would not fit its 256-byte field.
bool smb_path_convert(const std::string& path, std::string* share, std::string* inner);
int64_t ksn_filetime_to_unix(uint64_t filetime);
// Fills one listing entry: a share of the server's share list (`share`, with no `stat`), or an entry found in the
// folder `path` (percent-encoded, ending in "/") as the library's `stat` describes it. `folder`: the listing URL's
// components. False for an entry that is not listed: "." and "..", or one without a name.
struct libsmb_file_info;
bool set_file_item(ksn_file_item* item, const libsmb_file_info* stat, const char* share,
                   const ksn_url_components& folder, const std::string& path);

// ---- local Documents ----
void* ksn_local_initialize();
void ksn_local_release(void* handle);
ksn_file_item* ksn_local_dir(void* handle, const char* folderUrl, int32_t* count);
void* ksn_local_fopen_alloc();
void ksn_local_fopen(void* handle, void* file, const char* url, int32_t flags);
int64_t ksn_local_fread(void* file, uint8_t* dst, int32_t count);
int64_t ksn_local_fwrite(void* file, const uint8_t* src, int32_t count);
int64_t ksn_local_fseek(void* file, int64_t offset, int32_t whence);
int64_t ksn_local_fsize(void* file);
void ksn_local_fclose(void* file);
void ksn_local_cancel(void* file);
// The absolute path of a "file" URL's path under Documents; empty when it would leave Documents.
std::string ksn_local_resolve(const std::string& decodedPath);

// ---- Google Drive ("gd") and Dropbox ("db") ----
// Their back-end lives in the cloud library (netfile/cloud), with the token store, the keyring and the sign-in, so
// that a program reading from the other sources loads none of that. Programs linking the cloud library have its
// table installed before main; without it a "gd"/"db" session fails to connect and a file fails to open.
struct ksn_cloud_backend {
    void* (*initialize)(int32_t type, const char* user);
    void (*release)(int32_t type, void* handle);
    ksn_error (*last_error)(int32_t type, void* handle);
    ksn_file_item* (*dir[2])(void* handle, const char* folderUrl, int32_t* count); // [0] gd, [1] db
    // The address and headers (token included) of a file's download, for a streaming transfer.
    std::string (*transfer_url)(const std::string& url, int type, std::vector<std::string>* headers);
};
void ksn_set_cloud_backend(const ksn_cloud_backend* backend);
const ksn_cloud_backend* ksn_get_cloud_backend();

// ---- playlists ("netaccount") ----
// The listing of a playlist file, in the archive library (netfile/archive) with the keyed archives it reads. Programs
// linking that library have it installed before main; without it a "netaccount" listing is empty.
ksn_file_item* ksn_playlist_dir(void* handle, const char* folderUrl, int32_t* count);
using ksn_dir_function = ksn_file_item* (*)(void* handle, const char* folderUrl, int32_t* count);
void ksn_set_playlist_dir(ksn_dir_function dir);
