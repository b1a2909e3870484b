#pragma once
// Media information and thumbnail frames: work on a whole file rather than on a running playback.
//  - the stream questions (n-th stream of a kind, position within its kind, frame rate, language);
//  - tags, size and duration copied into the file's record;
//  - one video picture near a position as RGB24, guarded so that a file which took the process down while it was
//    decoded is never tried again.
#include <atomic>
#include <cstdint>
#include <string>

struct ks_decoder_ctx;

// The fields of a file's per-file record that this module writes.
struct ks_media_fields {
    char title[64] = {};
    char album[64] = {};
    char artist[64] = {};
    int32_t width = 0;
    int32_t height = 0;
    float duration = 0;
    float thumbnailTime = 0;
    int32_t openFailed = 0;
    int32_t crashed = 0;
    int32_t firstTry = 0;
};

// The per-file record store as the thumbnail path needs it. Both calls take and release the store's lock.
class ks_media_store {
public:
    virtual ~ks_media_store() = default;
    // Copies this module's fields of the record for `path`; false when the store has no record for it.
    virtual bool copyRecord(const char* path, ks_media_fields* out) = 0;
    // Stores these fields into the record (leaving its other fields as they are) and writes the record's file.
    virtual void writeRecord(const char* path, const ks_media_fields& fields) = 0;
};
// The store ks_get_thumbnail_frame_rgb uses (not owned); NULL: no records, so no thumbnails. The default is
// ks_record_store().
void ks_set_media_store(ks_media_store* store);
// The shell's per-file record store ("fileInfo.dat"); lock and write as FileInfo.h describes.
ks_media_store* ks_record_store();

// Copies "title", "album" and "artist" (when the container has metadata), the picture size and the duration in
// whole seconds.
void ks_gen_meta_geta(ks_decoder_ctx* ctx, ks_media_fields* record);

// A newly allocated (malloc) block of packed RGB24 rows, 3 × width bytes each, or NULL. The caller frees it.
// `cancel`, when given, may be set by another thread to abandon the search.
uint8_t* ks_get_thumbnail_frame_rgb(const char* path, void* handle, int* width, int* height,
                                    const std::atomic<int>* cancel, float position);
// The decoding part of the above without the record store: opens, seeks, decodes one picture and fills `record`
// (openFailed, thumbnailTime, tags, size, duration).
uint8_t* ks_decode_thumbnail_frame(const char* path, void* handle, int* width, int* height,
                                   const std::atomic<int>* cancel, float position, ks_media_fields* record);

// Stream index of the n-th stream of a kind (0 video, 1 audio, 2 subtitle), or -1.
int ks_get_stream(ks_decoder_ctx* ctx, int kind, int n);
// Position of a stream among the streams of its group (video, audio, subtitle, one group per other type), or -1.
int ks_get_stream_order(ks_decoder_ctx* ctx, int streamIndex);
double ks_get_fps(ks_decoder_ctx* ctx);
// Copies the stream's "language" tag into out (16 bytes, as strncpy does); NULL when absent.
char* ks_get_lang(ks_decoder_ctx* ctx, int streamIndex, char* out);

// The file's media information as JSON (engine-probe --info): tags, size, duration, frame rate and the streams.
std::string ks_media_info_json(ks_decoder_ctx* ctx);
// engine-probe --info FILE: prints the JSON to stdout; 0, or 1 when the file does not open.
int ks_probe_info(const char* path);
// engine-probe --thumb SECONDS OUT.jpg FILE: writes the thumbnail picture at SECONDS as JPEG; 0, or 1 on failure.
int ks_probe_thumb(const char* path, float seconds, const char* outJpeg);
// Writes packed RGB24 rows as a JPEG file; 0 or a negative code.
int ks_write_rgb_jpeg(const char* outPath, const uint8_t* rgb, int width, int height);
