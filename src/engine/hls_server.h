#pragma once
// The loopback HLS server of hybrid mode: it turns the open file into an HLS stream on the fly for the system player.
// A segment table is cut from the video stream's index; "a.m3u8" (master), "b.m3u8" (media) and "subtitle.m3u8"
// are served on the segment port, and each MPEG-TS segment is re-muxed from the file straight into the connection.
// WebVTT segments come from the subtitle port. Every time in the stream is half the file's time; the system-player
// view compensates with its time-scale factor 2.
//
// While it reads the file for the pictures it feeds the core's selected audio stream to the core (which plays the
// sound) and its selected subtitle stream to the cue ring. One stream exists at a time; the functions work on
// process-wide state. Both listeners bind to 127.0.0.1 only, the address every URL of the stream names; every path
// starts with the stream's own random name (so only the player handed the URL reaches the media), and every segment
// number read from a request is checked against the table before use. Connections are answered side by side (one
// segment is made at a time), and what idle or slow clients may hold is bounded (see hls_server.cpp).
#include <cstddef>
#include <string>

struct ks_decoder_ctx;
class KSSubtitleParser;

constexpr int kHlsSegmentPort = 9874;
constexpr int kHlsSubtitlePort = 9875;

// Starts the server for the decoder context (or, without one, for the file named by `name`, which the server then
// opens itself). 1 on success; 0 when the file has no usable video index or a port cannot be bound (said on the
// console), after which the caller falls back to software mode.
int initsocket(const char* name, void* handle, ks_decoder_ctx* ctx);
// Stops both listeners and waits (at most 5 s) for the segment thread to end.
void releasesocket();
void SetSubtitleParser(KSSubtitleParser* parser);
// The system player's current time in file seconds (every display tick).
void set_current_playback_time(float seconds);
// Maps a player seek to a reset of segment making; answers the target segment's start in file seconds.
float set_seek(int* reset, float current, float target);
int get_segment(float seconds);
// Where a player's seek to `seconds` (file seconds) shows its first picture: the start of the segment holding that
// time, its key picture, rounded up to the next millisecond of the stream's time (a seek a fraction before it would
// land in the segment before). The time itself when no stream is served.
double hls_segment_start(double seconds);
void PauseSegThread();
void ResumeSegThread();

// Ports: the product listens on 9874/9875. KESTREL_HLS_PORT (read by initsocket) or hls_set_port moves the segment
// port; the subtitle port is the next one. 0 takes two free ports chosen by the system (tests running side by side).
void hls_set_port(int segmentPort);
int hls_segment_port(); // the bound ports while serving
int hls_subtitle_port();
// The segments sent are kept, up to this many bytes in all (48 MiB), for a player that fetches them again; a segment
// larger than that is read from the file again. Answers the size before.
size_t hls_set_segment_cache_size(size_t bytes);
// "http://127.0.0.1:PORT/SESSION/name" for the running server: the address it listens on, never a name that may
// lead elsewhere.
std::string hls_url(const char* name);
// "/SESSION": the random name (32 hex digits, new for each stream) that every path of the running stream starts
// with; a request for any other path is answered 404 and changes nothing.
std::string hls_session_path();

// ---- the request line (pure; also the fuzz entry) ----
enum hls_request_kind {
    HLS_REQ_NONE = 0,      // no path or protocol: closed without an answer
    HLS_REQ_BAD = 1,       // 400
    HLS_REQ_NOT_FOUND = 2, // 404
    HLS_REQ_MASTER,
    HLS_REQ_MEDIA,
    HLS_REQ_SUBTITLES,
    HLS_REQ_TS,
    HLS_REQ_VTT,
};
struct hls_request {
    int kind = HLS_REQ_NONE;
    int segment = -1;
};
// Parses the first request line (without or with its CR LF); segment numbers must lie in [0, segments).
hls_request hls_parse_request(const char* line, size_t length, const char* prefix, int segments);

// ---- the stream's table and texts (valid while serving) ----
int hls_segment_count();
double hls_segment_duration(int k);
int hls_max_duration();
std::string hls_master_playlist();
std::string hls_media_playlist();
std::string hls_subtitle_playlist();
