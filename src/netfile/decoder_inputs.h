#pragma once
// How the playback core reaches network sources: FTP files through the FTP stream reader, HTTP(S) by URL through
// FFmpeg itself, and every other source of the network-file layer (SMB, SFTP, FTPS, Documents) through a ksn_ file
// on the core's "[google]" custom input.
#include <cstdint>
#include <string>

// Registers the two custom inputs with the playback core (once per process; later calls do nothing).
void ksn_register_decoder_inputs();

struct ksn_decoder_source {
    std::string path;       // what ks_init_decoder opens
    void* handle = nullptr; // its custom-input handle (owned by the core once opened), or NULL
};

// Prepares a URL for ks_init_decoder. `length` is the listed size (0: asked from the server); `passive` and
// `encoding` are the FTP connection's (also taken from the URL's "passive" and "encoding" query keys). False when
// the URL cannot be served.
bool ksn_open_decoder_source(const std::string& url, int64_t length, int32_t passive, int32_t encoding,
                             ksn_decoder_source* out);
// Frees a prepared handle that was not handed to the core.
void ksn_close_decoder_source(ksn_decoder_source* source);

// The size of a remote file as the server states it (one request, no body); -1 when unknown.
int64_t ksn_remote_size(const std::string& url);
