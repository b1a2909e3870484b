#include "player/EngineServices.h"

#include "engine/ks_decoder.h"
#include "engine/media_info.h"
#include "platform/foundation/Device.h"
#include "player/ASSParser.h"
#include "shell/TabScreens.h"
#include "shell/UIDeviceHardware.h"

#include <algorithm>
#include <cstring>

void playerAssParser(const char* dialogue, float* start, float* end, char* text, int textSize) {
    if (!text || textSize <= 0) return;
    ASSDialogue d;
    ASSParser(dialogue, &d);
    if (start) *start = d.start;
    if (end) *end = d.end;
    const size_t n = std::min(std::strlen(d.text), static_cast<size_t>(textSize - 1));
    std::memcpy(text, d.text, n);
    text[n] = 0;
}

void installEngineServices() {
    ks_set_low_memory_system(UIDeviceHardware::lowMemorySystem());
    ks_set_system_version(platform::Device::current().systemVersionFloat());
    ks_set_media_store(ks_record_store());
    ks_set_ass_parser(playerAssParser);
    shell::ScreenFactories::shared().setDecoderThreads = [](int threads) { ks_set_decoder_threads(threads); };
}
