/*
 * Connects the playback core to the player and the shell through ksPlayerServices() hooks and
 * ks_set_* calls. Two adapter classes stand in between: one turns the core's subtitle requests
 * into SubtitleParser calls, the other turns its caption requests into CaptionView calls,
 * converting return codes, flags and strings on the way. The core obtains them through factory
 * lambdas, and a new adapter with its own parser or caption is made per call.
 * installEngineServices sets all of this up, so it has to run before the core first asks for a
 * hook.
 */
#include "player/EngineServices.h"

#include "engine/ks_decoder.h"
#include "engine/media_info.h"

// After the core's headers: Qt defines "slots" as a macro.
#include "engine/KSPlayerServices.h"
#include "engine/SystemPlayerServices.h"
#include "platform/foundation/Device.h"
#include "platform/ui/IdleTimer.h"
#include "player/ASSParser.h"
#include "player/CaptionView.h"
#include "player/SubtitleParser.h"
#include "shell/RecommendReview.h"
#include "shell/TabScreens.h"
#include "shell/UIDeviceHardware.h"

#include <QPointer>
#include <QThread>
#include <algorithm>
#include <cstring>

// Parses into a local ASSDialogue first and then copies out what the caller asked for. start and
// end may be null, but without a usable text buffer the function returns before it writes the
// times.
void playerAssParser(const char* dialogue, float* start, float* end, char* text, int textSize) {
    if (!text || textSize <= 0) return;
    ASSDialogue d;
    ASSParser(dialogue, &d);
    if (start) *start = d.start;
    if (end) *end = d.end;
    // One byte is kept for the terminator: a 10-byte text with textSize 8 gives n = min(10, 7) =
    // 7, and text[7] becomes 0. With textSize 1 the result is an empty string.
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
        // The file name has to be set before the open test, and parsing runs only if that test
        // returned exactly 1. Other codes count as failure.
        return m_parser.openFileTestWithExtensionChange() == 1 && m_parser.parsing() == 1;
    }
    bool parseMemory(const QString& name, const QByteArray& data) override {
        return m_parser.parsingFromMem(name, data, static_cast<int>(data.size())) == 1;
    }
    void setFPS(double fps) override { m_parser.setFPS(fps); }
    bool tooLarge() const override { return m_parser.tooLarge(); }
    void setCancelFlag(const std::atomic<bool>* flag) override { m_parser.setCancelFlag(flag); }
    int languageCount() const override { return m_parser.getLanguageCount(); }
    QString languageName(int language) const override {
        const SubtitleLanguage* l = m_parser.getLanguage(language);
        // strnlen stops at the size of the name field, so a name that fills it without a
        // terminator is not read past its end. An unknown language gives an empty string.
        return l ? QString::fromUtf8(l->name, static_cast<int>(strnlen(l->name, sizeof l->name))) : QString();
    }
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

// The playback object's caption views: outlined text with colour runs, and bitmap cues of embedded streams.
class PlayerCaptionView : public KSCaptionView {
public:
    PlayerCaptionView(QWidget* host, int invert) : m_caption(CaptionView::allocCaptionView(host, invert != 0)) {
        // A widget may be touched only from its own thread, so the name is set only if the caption
        // lives on the calling one.
        if (m_caption && m_caption->thread() == QThread::currentThread())
            m_caption->view()->setObjectName(invert ? QStringLiteral("captionView1") : QStringLiteral("captionView0"));
    }
    // The QPointer turns null if the caption was destroyed earlier, and deleting null does
    // nothing, so there is no double delete.
    ~PlayerCaptionView() override { delete m_caption.data(); }
    QWidget* view() override { return m_caption ? m_caption->view() : nullptr; }
    void setText(const QString& text) override {
        if (!m_caption) return;
        m_caption->view()->raise(); // above a picture surface made after it
        m_caption->setText(text);
    }
    void clearSubtitle() override {
        if (m_caption) m_caption->clearSubtitle();
    }
    void setPosition(int position) override {
        if (m_caption) m_caption->setPosition(static_cast<float>(position));
    }
    void setInvert(bool invert) override {
        if (m_caption) m_caption->setInvert(invert ? 1 : 0);
    }
    void initMode(int outline, float size, int color) override {
        if (m_caption) m_caption->initMode(outline, size, color);
    }
    void drawSubtitle(float t) override {
        if (!m_caption) return;
        m_caption->view()->raise();
        m_caption->drawSubtitle(t);
    }
    void setFlip(bool horizontal, bool vertical) override {
        if (m_caption) m_caption->setFlip(horizontal, vertical);
    }
    CaptionView* caption() const { return m_caption; }

private:
    QPointer<CaptionView> m_caption;
};

} // namespace

void installEngineServices() {
    // The lambda returns a bare pointer and keeps no copy, so the object's lifetime is up to the
    // caller.
    ksPlayerServices().createSubtitleParser = [] { return new PlayerSubtitleParser(); };
    ksPlayerServices().createCaptionView = [](QWidget* host, int invert) -> KSCaptionView* {
        return new PlayerCaptionView(host, invert);
    };
    installSystemPlayerServices();
    ks_set_low_memory_system(UIDeviceHardware::lowMemorySystem());
    ks_set_system_version(platform::Device::current().systemVersionFloat());
    ks_set_media_store(ks_record_store());
    ks_set_ass_parser(playerAssParser);
    // This hook points the other way: the shell gets a function that reaches into the core.
    shell::ScreenFactories::shared().setDecoderThreads = [](int threads) { ks_set_decoder_threads(threads); };
    // What the review prompt counts: how long a file played, and whether it had DTS audio.
    ksPlayerServices().setPlayingTime = [](float seconds) { shell::RecommendReview::setPlayingTime(seconds); };
    ksPlayerServices().setDTS = [](bool dts) { shell::RecommendReview::setDTS(dts ? 1 : 0); };
    // While a file plays the screen stays lit.
    ksPlayerServices().idleTimerDisable = [](bool disabled) { platform::IdleTimer::shared().setDisabled(disabled); };
}
