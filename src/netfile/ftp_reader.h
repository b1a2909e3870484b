#pragma once
// The playback core's FTP source: a worker thread copies the file from an FTP transfer into a 6 MiB ring that keeps
// the last 2,457,600 bytes behind the reading position for short backward seeks; the decoder reads, seeks and asks
// the size through the ks_*_net_stream adapters. Flags are polled every 100 ms.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

struct FTPObject; // the running transfer

struct ftp_ring {
    std::atomic<int64_t> read{0};  // bytes consumed since base
    std::atomic<int64_t> write{0}; // bytes received since base
    int64_t size = 6291456;
    uint8_t* data = nullptr;
};

struct ftp_reader {
    int32_t encoding = 0; // index of the encoding table (the server's file-name charset)
    std::atomic<int64_t> base{0};
    int64_t length = 0;
    ftp_ring ring;
    char url[4096] = {};
    FTPObject* object = nullptr;
    std::mutex mutex; // guards the transfer and the ring's write side
    // Guards base and the ring's counters as one position: a new transfer resets them while the decoder may be
    // taking bytes or seeking inside the ring. Taken after `mutex`, never the other way round.
    std::mutex position;
    std::thread thread;
    std::atomic<int32_t> valid{0};
    std::atomic<int32_t> ended{0};
    std::atomic<int32_t> access{0};
    int32_t passive = 0;        // 1 active, otherwise passive
    std::atomic<int64_t> endAt{-1}; // file position where a transfer ended cleanly (the real end), -1 while unknown
    int failures = 0;           // transfers in a row that failed before bringing a byte
};

constexpr int64_t kFtpKeepBehind = 2457600;
constexpr int32_t kFtpExitCode = -1414092869; // the decoder's "exit" error

ftp_reader* init_ftp(const char* host, int32_t port, const char* user, const char* password, const char* path,
                     int64_t length, int32_t passive, int32_t encoding);
void download_begin_ftp(ftp_reader* r, int64_t position);
void seek_ftp(ftp_reader* r, int64_t position, int force);
int64_t seek_ftp_whence(ftp_reader* r, int64_t offset, int whence);
int64_t length_ftp(ftp_reader* r);
int eof_ftp(ftp_reader* r);
int64_t recv_eof_ftp(ftp_reader* r);
int is_valid_ftp(ftp_reader* r);
void will_release_ftp(ftp_reader* r);
void set_access_ftp(ftp_reader* r, int flag);
uint8_t* queue_write_ptr(ftp_reader* r, int64_t* count);
int32_t queue_read_avaiable(ftp_reader* r);
// With `position` held.
void queue_read(ftp_reader* r, uint8_t* dst, int64_t count);
// The whole file followed by four zero bytes (free it), or NULL; `count`, when given, gets the byte count.
uint8_t* download_and_release_ftp(ftp_reader* r, int64_t* count = nullptr);
// The same fetch as bytes: those that arrived (empty when none did); the reader is released.
std::vector<uint8_t> download_and_release_ftp_bytes(ftp_reader* r);
void release_ftp(ftp_reader* r);
void extract_url_scheme(const char* url, char* host, int hostLimit, char* path, int pathLimit, int* port);
// Percent-encodes a user name or password in place (the buffer holds at least 1,024 bytes); false when the encoded
// text would not fit.
bool url_encoding(char* text);

ftp_reader* ks_init_net_stream(ftp_reader* r);
void ks_release_net_stream(ftp_reader* r);
int ks_read_net_stream(ftp_reader* r, uint8_t* dst, int count);
int64_t ks_seek_net_stream(ftp_reader* r, int64_t offset, int whence);
