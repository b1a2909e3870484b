#include "player/EngineServices.h"

#include "engine/ks_decoder.h"
#include "engine/media_info.h"

// After the core's headers: Qt defines "slots" as a macro.
#include "engine/KSPlayerServices.h"
#include "engine/SystemPlayerServices.h"
#include "platform/foundation/Device.h"
#include "player/ASSParser.h"
#include "player/SubtitleParser.h"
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

namespace {

// The playback object's view of the player's subtitle parser.
class PlayerSubtitleParser : public KSSubtitleParser {
public:
    bool openLocal(const QString& path) override {
        m_parser.setFilename(path);
        return m_parser.openFileTestWithExtensionChange() == 1 && m_parser.parsing() == 1;
    }
    bool parseMemory(const QString& name, const QByteArray& data) override {
        return m_parser.parsingFromMem(name, data, static_cast<int>(data.size())) == 1;
    }
    void setFPS(double fps) override { m_parser.setFPS(fps); }
    int languageCount() const override { return m_parser.getLanguageCount(); }
    float getTimeInfo(int language) override { return m_parser.getTimeInfo(language); }
    QString getText(int language) override { return m_parser.getText(language); }
    void seek(float time) override { m_parser.seek(time); }
    void setCurrentLanguage(int language) override { m_parser.setCurrentLanguage(language); }
    void setDelay(int language, float delay) override { m_parser.setDelay(language, delay); }
    std::string getSubtitleToPip(float start, float duration) override {
        return m_parser.getSubtitleToPip(start, duration).toStdString();
    }

private:
    SubtitleParser m_parser;
};

} // namespace

void installEngineServices() {
    ksPlayerServices().createSubtitleParser = [] { return new PlayerSubtitleParser(); };
    installSystemPlayerServices();
    ks_set_low_memory_system(UIDeviceHardware::lowMemorySystem());
    ks_set_system_version(platform::Device::current().systemVersionFloat());
    ks_set_media_store(ks_record_store());
    ks_set_ass_parser(playerAssParser);
    shell::ScreenFactories::shared().setDecoderThreads = [](int threads) { ks_set_decoder_threads(threads); };
}
