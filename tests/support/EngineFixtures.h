#pragma once
// Small media files made with the ffmpeg CLI at test time, and helpers to compare decodes.
#include <string>
#include <utility>
#include <vector>

struct ks_decoder_ctx;

namespace testsupport {

// Opens a file or an address and starts it the way the player does, with exact decoding. One decoder thread: the
// frame-threaded decode is covered by the comparisons with ffmpeg, and this keeps ThreadSanitizer runs free of reports
// from inside libavcodec's own (uninstrumented) frame-thread hand-off. NULL when it cannot be opened.
ks_decoder_ctx* startExact(const std::string& source);

// Runs `ffmpeg -y -loglevel error <args> <dir>/<name>`; returns the path, or "" when ffmpeg failed.
std::string makeMedia(const std::string& dir, const std::string& name, const std::string& args);

// Quotes a path for the shell.
std::string shellQuote(const std::string& s);

// The (size, hash) columns of the lines of stream `stream` in framemd5 output.
std::vector<std::pair<std::string, std::string>> framemd5Entries(const std::string& text, int stream);

// Reads a whole file as 16-bit samples.
std::vector<int16_t> readPcm16(const std::string& path);

// Writes a subtitle-only MKV with one DVD bitmap track: a 64 × 32 picture per entry of `startsMs`, each shown
// 1.5 s. Picture i has transparent 8-pixel column bands in a pattern shifted by i.
bool writeDvdSubtitleMkv(const std::string& path, const std::vector<int>& startsMs);

// Signal-to-noise ratio in dB of `test` against `reference` over their common length (1000 when identical).
double snrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test);

} // namespace testsupport
