/*
 * Connects the playback core to the network layer by wrapping FTP readers and ksn_ files in
 * callbacks that take a plain void pointer. Registration hands both callback tables and the
 * player's service hooks to the core. Opening a source then picks the route by protocol: an FTP
 * reader, a bare HTTP(S) address, or an opened ksn_ file behind a prefixed path. That path also
 * tells the close function which kind of handle it holds, so path and handle must stay together.
 */
#include "netfile/decoder_inputs.h"

// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"
#include "netfile/ftp_reader.h"
#include "netfile/ksn.h"
#include "netfile/ksn_backends.h"

#include "engine/KSPlayerServices.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

void ftpStart(void* h) {
    ks_init_net_stream(static_cast<ftp_reader*>(h));
}
int ftpRead(void* h, uint8_t* b, int n) {
    return ks_read_net_stream(static_cast<ftp_reader*>(h), b, n);
}
int64_t ftpSeek(void* h, int64_t o, int w) {
    return ks_seek_net_stream(static_cast<ftp_reader*>(h), o, w);
}
void ftpClose(void* h) {
    ks_release_net_stream(static_cast<ftp_reader*>(h));
}
// Clears the reader's valid flag and frees nothing: a waiting read ends, but the handle still has
// to be closed.
void ftpCancel(void* h) {
    will_release_ftp(static_cast<ftp_reader*>(h));
}
int ftpValid(void* h) {
    return is_valid_ftp(static_cast<ftp_reader*>(h));
}

int fileRead(void* h, uint8_t* b, int n) {
    const int64_t got = ksn_fread(static_cast<ksn_file*>(h), b, n);
    return got < 0 ? -1 : static_cast<int>(got);
}
int64_t fileSeek(void* h, int64_t o, int w) {
    return ksn_ff_seek(static_cast<ksn_file*>(h), o, w);
}
void fileClose(void* h) {
    ksn_fclose(static_cast<ksn_file*>(h));
}
void fileCancel(void* h) {
    ksn_cancel(static_cast<ksn_file*>(h));
}
int fileValid(void* h) {
    return ksn_fsize(static_cast<ksn_file*>(h)) >= 0 ? 1 : 0;
}

// curl takes a returned count other than the delivered one as a write error, so the bytes are
// claimed in full.
size_t discard(char*, size_t size, size_t nmemb, void*) {
    return size * nmemb;
}

// The playback object's network hooks.
void installPlayerServices() {
    KSPlayerServices& s = ksPlayerServices();
    s.init_ftp = [](const char* host, int port, const char* user, const char* password, const char* path,
                    int64_t length, int passive, int encoding) -> void* {
        ftp_reader* r = init_ftp(host, port, user, password, path, length, passive, encoding);
        // The reader needs the size to know where the file ends; a listing that gave none is asked of the server.
        if (r && r->length <= 0) r->length = std::max<int64_t>(0, ksn_remote_size(r->url));
        return r;
    };
    s.download_and_release_ftp = [](void* ftp, QByteArray* data) {
        int64_t count = 0;
        uint8_t* bytes = download_and_release_ftp(static_cast<ftp_reader*>(ftp), &count);
        if (!bytes) return false;
        *data = QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(count));
        std::free(bytes);
        return true;
    };
    s.ksn_fopen_ = [](const char* url) -> void* {
        ksn_file* f = ksn_fopen_(url, KSN_READ, nullptr);
        // A negative size means the open failed; the handle is closed all the same.
        if (ksn_fsize(f) < 0) {
            ksn_fclose(f);
            return nullptr;
        }
        return f;
    };
    s.ksn_read_all = [](void* file, QByteArray* data) {
        auto* f = static_cast<ksn_file*>(file);
        const int64_t size = ksn_fsize(f);
        bool ok = size >= 0 && size < (int64_t(1) << 31);
        if (ok) {
            data->resize(static_cast<qsizetype>(size));
            int64_t got = 0;
            // One read may bring less than asked, so this goes on until the size is reached or a
            // read gives nothing.
            while (got < size) {
                const int64_t n = ksn_fread(f, data->data() + got, size - got);
                if (n <= 0) break;
                got += n;
            }
            // A short read leaves just the received bytes in data and reports false.
            data->truncate(static_cast<qsizetype>(got));
            ok = got == size;
        }
        // The file is closed on success and failure alike, so the caller must not use it again.
        ksn_fclose(f);
        return ok;
    };
}

} // namespace

void ksn_register_decoder_inputs() {
    static std::once_flag once;
    std::call_once(once, [] {
        ks_custom_input ftp;
        ftp.start = ftpStart;
        ftp.read = ftpRead;
        ftp.seek = ftpSeek;
        ftp.close = ftpClose;
        ftp.cancel = ftpCancel;
        ftp.valid = ftpValid;
        ks_set_ftp_stream_input(ftp);
        ks_custom_input file;
        file.read = fileRead;
        file.seek = fileSeek;
        file.close = fileClose;
        file.cancel = fileCancel;
        file.valid = fileValid;
        ks_set_net_file_input(file);
        installPlayerServices();
    });
}

int64_t ksn_remote_size(const std::string& url) {
    CURL* e = curl_easy_init();
    if (!e) return -1;
    std::string u = url;
    // Outside HTTP(S) the query holds options for this program, so a.mkv?passive=1 is asked for as
    // a.mkv.
    if (find_protocol_type(u.c_str()) != KSN_HTTP && find_protocol_type(u.c_str()) != KSN_HTTPS) {
        const size_t q = u.find('?');
        if (q != std::string::npos) u.resize(q);
    }
    curl_easy_setopt(e, CURLOPT_URL, u.c_str());
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    // Without this an HTTP error page would count as success and its length as the file's.
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    ksn_curl_secure(e);
    curl_off_t length = -1;
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_cleanup(e);
    return length;
}

bool ksn_open_decoder_source(const std::string& url, int64_t length, int32_t passive, int32_t encoding,
                             ksn_decoder_source* out) {
    ksn_register_decoder_inputs();
    *out = ksn_decoder_source{};
    const int type = find_protocol_type(url.c_str());
    ksn_url_parts p;
    if (!parse_url_parts(url, &p)) return false;
    char value[KSN_URL_MAX];
    // A key in the URL's query wins over the argument of the same name.
    if (!p.query.empty() && get_option_value(p.query.c_str(), "passive", value)) passive = std::atoi(value);
    if (!p.query.empty() && get_option_value(p.query.c_str(), "encoding", value)) encoding = std::atoi(value);
    switch (type) {
    case KSN_FTP: {
        if (length <= 0) length = ksn_remote_size(url);
        // The FTP reader's end and seek checks rest on the size, so a file without one is refused.
        if (length <= 0) return false;
        char host[256] = {}, path[KSN_URL_MAX] = {};
        int port = 21;
        // The host part without the user information, which goes to the reader separately.
        std::string bare = "ftp://" + p.host + (p.port.empty() ? "" : ":" + p.port) + p.path;
        extract_url_scheme(bare.c_str(), host, sizeof host, path, sizeof path, &port);
        // init_ftp escapes these parts itself, so they go in decoded; a %20 left in place would be
        // escaped a second time.
        ftp_reader* r = init_ftp(host, port, ksn_percent_decode(p.user).c_str(), ksn_percent_decode(p.password).c_str(),
                                 ksn_percent_decode(path).c_str(), length, passive, encoding);
        if (!is_valid_ftp(r)) {
            // Even an invalid reader owns a thread and a ring, so it has to be released.
            release_ftp(r);
            return false;
        }
        out->path = url; // the core starts the transfer when it opens the source
        out->handle = r;
        return true;
    }
    case KSN_HTTP:
    case KSN_HTTPS:
        // No handle is set, so closing this source does nothing.
        out->path = url;
        return true;
    case KSN_UNKNOWN:
    case KSN_FFIO:
        return false;
    default: {
        ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
        if (ksn_fsize(f) < 0) {
            ksn_fclose(f);
            return false;
        }
        out->path = "[google]" + url;
        out->handle = f;
        return true;
    }
    }
}

void ksn_close_decoder_source(ksn_decoder_source* s) {
    if (!s || !s->handle) return;
    // An FTP source keeps its URL as the path, while a ksn_ file's path starts with [google], even
    // for ftps. The test decides the cast, so a changed path would free the handle as the wrong
    // type.
    if (s->path.rfind("ftp:", 0) == 0)
        release_ftp(static_cast<ftp_reader*>(s->handle));
    else
        ksn_fclose(static_cast<ksn_file*>(s->handle));
    s->handle = nullptr;
}
