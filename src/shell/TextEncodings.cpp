// The text-encoding helpers of the FTP listings: the encoding table of the settings' FTP encoding index
// (TranslateEncodingValue, declared in SettingValue.h) and the converter (ftpToUTF8, declared in ExtChecker.h). They
// live apart from the settings store and ExtChecker so that the network-file layer, which uses them for every FTP
// listing, does not take in the settings files, the device profile and the image code.
#include "shell/ExtChecker.h"
#include "shell/SettingValue.h"

#include "platform/foundation/Iconv.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kEncodingCharsets[kTranslateEncodingCount] = {
    "UTF-8",       "EUC-JP",      "EUC-CN",       "EUC-TW",       "EUC-KR",      "ISO-8859-1",
    "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",  "ISO-8859-7",
    "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10",  "ISO-8859-11",  "ISO-8859-13", "ISO-8859-14",
    "ISO-8859-15", "ISO-8859-16", "windows-1250", "windows-1251",
};

} // namespace

const char* TranslateEncodingValue(int32_t index) {
    // The index comes from the settings file: anything outside the table reads as UTF-8.
    if (index <= 0 || index >= kTranslateEncodingCount) return kEncodingCharsets[0];
    return kEncodingCharsets[index];
}

char* ftpToUTF8(const char* from, const char* to, const char* input, int32_t length, int discard) {
    if (!from || !to || (!input && length > 0) || length < 0) return nullptr;
    platform::Iconv converter(to, from, discard != 0);
    if (!converter.isValid()) return nullptr;
    // The converter grows its output: a single-byte charset can need three UTF-8 bytes per input byte (Thai, "€").
    std::string out;
    // A character cut off at the end fails the conversion even when invalid input is discarded.
    if (!converter.convert(input, static_cast<size_t>(length), out) || converter.endedIncomplete()) return nullptr;
    char* buffer = static_cast<char*>(std::calloc(out.size() + 1, 1));
    if (!buffer) return nullptr;
    std::memcpy(buffer, out.data(), out.size());
    return buffer;
}
