#pragma once
// E-AC-3 and AC-3 decoding off FFmpeg's generic audio path, behind two interfaces:
//  - the system decoder (init/put/get_dolby_sample): one record per stream, rebuilt after a route change or a
//    failed render;
//  - the decoder kit (create/put/get_dolby_samples): one instance that, once opened, stays open for the process.
// The kit is used only after creating a system decoder failed. Both stand on FFmpeg's ac3/eac3 decoders (with a
// framer in front, as slices need not end on frame boundaries) and yield 16-bit stereo PCM at 48000 Hz.
#include <cstdint>

struct ks_decoder_ctx;
struct ks_pcm_scratch;
struct AVPacket;

constexpr int kDolbyInputBytes = 8192;
constexpr int kDolbyOutputBytes = 65536;
constexpr int kDolbySliceBytes = 4096;

// The system decoder record.
struct dolby_system_decoder {
    uint8_t* input = nullptr;  // kDolbyInputBytes, one slice of coded data
    uint8_t* output = nullptr; // kDolbyOutputBytes of rendered PCM
    void* queue = nullptr;     // the FFmpeg decoding chain standing in for the offline render queue
    int packetSize = 0;
    int channels = 0;
    int isEac3 = 0;
    uint32_t channelLayoutTag = 0; // 0x950002 stereo, 0xA00008 eight channels, else 0x9B0006
    int outputBytes = 0;           // PCM waiting in `output`
    int renderFailed = 0;
};

// ---- system decoder ----
// Returns the current system decoder (creating it when needed), or NULL while the kit is in use.
void* init_dolby_decoder(int isEac3, int packetSize, int channels);
void release_dolby_decoder(void* record);
// Hands one slice (at most kDolbyInputBytes) to the decoder; 0, or -1 when it could not be enqueued.
int put_dolby_sample(void* record, const uint8_t* data, int length);
// PCM rendered from what was put since the last call; NULL (length 0) on a failed render, which also asks for the
// decoder to be rebuilt. A slice that ends inside a frame gives a valid pointer and length 0.
const uint8_t* get_dolby_sample(void* record, int* length);
int isUsingDolbyLibrary();
void setRouteChanged();

// ---- decoder kit ----
void* create_dolby_decoder();
void destroy_dolby_decoder();
// Takes coded bytes up to the end of the next whole frame; 0, or a negative error.
int put_dolby_samples(const uint8_t* data, int length, unsigned* consumed, int* status);
// Decodes the frame taken by put_dolby_samples; its PCM (length = frames × 4), or NULL with length 0.
const uint8_t* get_dolby_samples(int* length);
void setAudioPostProcessing(int on);
void setHeadPhone(int flag);

// ---- the audio thread's packet walk ----
// Decodes one coded packet in slices of at most 4096 bytes, appending the PCM to `out`; returns the bytes appended.
// Opens the decoder on first use and keeps it in ctx->eac3Decoder.
int decode_dolby_packet(ks_decoder_ctx* ctx, int isEac3, int channels, const AVPacket* pkt, ks_pcm_scratch* out);

// The post-processing setting of the runtime record (default off).
void dolby_set_use_dolby_mobile(int on);
// Makes the next packets use the kit (1) or the system decoder (0); for tests, as the kit otherwise only takes
// over after the system decoder failed.
void dolby_set_use_library(int on);
// Post-processing and output-endpoint values last applied to the kit instance (-1 none).
void dolby_kit_parameters(int* postProcessing, int* endpoint);
