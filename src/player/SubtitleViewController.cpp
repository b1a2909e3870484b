// The core's headers before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"
#include "engine/media_info.h"

#include "player/SubtitleViewController.h"

#include "engine/KSMainPlayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "player/PlayerHost.h"

#include <algorithm>
#include <cstring>

namespace {
// Added or taken off by one press of a delay button. Half a second is exact in binary floating
// point, so a delay that starts at 0 returns to exactly 0 after as many steps back as forward.
constexpr float kDelayStep = 0.5f;
}

// ---------------------------------------------------------------------------------------------------------------
// Choice texts

SubtitleChoices SubtitleChoices::of(KSMainPlayer* player) {
    // A null player leaves just the default text, with both flags false and both lists empty, so
    // the counts are 0 and the first subtitle's text is "OFF" whatever the index.
    SubtitleChoices c;
    c.defaultText = platform::localized(QStringLiteral("Default"));
    if (!player) return c;
    if (KSSubtitleParser* parser = player->parser()) {
        c.hasParser = true;
        for (int i = 0; i < parser->languageCount(); ++i)
            c.external << parser->languageName(i);
    }
    if (ks_decoder_ctx* ctx = player->decoder()) {
        c.hasDecoder = true;
        const int streams = ctx->streamCount[KS_SUBTITLE].load();
        for (int n = 0; n < streams; ++n) {
            char lang[32] = {};
            const int index = ks_get_stream(ctx, KS_SUBTITLE, n);
            // A stream that can't be found or has no tag still adds an empty entry. Position n in
            // this list must stay equal to n in the decoder's subtitle order, because done() turns
            // a choice back into a stream with index minus L.
            c.embedded << (index >= 0 && ks_get_lang(ctx, index, lang) ? QString::fromUtf8(lang) : QString());
        }
    }
    return c;
}

// One index runs over two lists, external names first. With two external names and one embedded
// stream tagged "eng", index 1 gives "1:(E) NAME" and index 2 gives "2 : (I) eng", since 2 - 2 is
// embedded entry 0. The number shown is the zero-based index itself, and it is left out when there
// is just one choice. Without a decoder even an external index reads "OFF".
QString subtitle1ChoiceText(const SubtitleChoices& c, int index) {
    if (index < 0 || !c.hasDecoder) return QStringLiteral("OFF");
    const int L = static_cast<int>(c.external.size());
    const bool numbered = c.sub1Count() >= 2;
    if (index < L) {
        // The UTF-8 bytes need a named variable: constData() points into them and has to stay
        // valid until asprintf has read the text.
        const QByteArray name = c.external[index].toUtf8();
        return numbered ? QString::asprintf("%d:(E) %s", index, name.constData())
                        : QString::asprintf("(E) %s", name.constData());
    }
    // An index past both lists gives an empty text rather than "OFF", which is kept for negative
    // indexes and a missing decoder.
    if (index - L >= c.embedded.size()) return QString();
    const QString tag = c.embedded[index - L];
    const QByteArray name = (tag.isEmpty() ? c.defaultText : tag).toUtf8();
    return numbered ? QString::asprintf("%d : (I) %s", index, name.constData())
                    : QString::asprintf("(I) %s", name.constData());
}

// Unlike the first subtitle's text this one depends on the parser, not on the decoder. An index at
// or past the number of external names gives an empty text.
QString subtitle2ChoiceText(const SubtitleChoices& c, int index) {
    if (index < 0) return QStringLiteral("OFF");
    if (!c.hasParser || index >= c.external.size()) return QString();
    const QByteArray name = c.external[index].toUtf8();
    return c.sub2Count() < 2 ? QString::asprintf("(E) %s", name.constData())
                             : QString::asprintf("%d : (E) %s", index, name.constData());
}

// One decimal is always shown, so 1 becomes "1.0" and minus a half becomes "-0.5".
QString subtitleDelayText(float seconds) {
    return QString::asprintf("%2.1f", seconds);
}

// ---------------------------------------------------------------------------------------------------------------
// The popup

SubtitleViewController::SubtitleViewController(PlayerHost* parent)
    : PopupViewController(QStringLiteral("SubtitleViewController"), parent) {}

// Null when there is no host or the host has no playback object; callers have to test the result
// each time.
KSMainPlayer* SubtitleViewController::player() const {
    return parentHost() ? parentHost()->player() : nullptr;
}

// Object names depend on the panel as well as on the row: the first row's previous button is
// "sub1Prev_single" in the single panel and "sub1Prev" in the dual one. viewDidLoad() finds the
// single panel's delay number by such a name, "sub1DelayText1", so a changed name stem must be
// changed there too.
int SubtitleViewController::buildRow(QWidget* panel, int y, int which, bool dual, QLabel** text, QLabel** delay) {
    const QString heading = platform::localized(QStringLiteral("Subtitle")) + QLatin1Char(' ') +
                            platform::localized(QStringLiteral("Settings"));
    const QByteArray suffix = dual ? QByteArray::number(which) : QByteArray("1");
    // The single panel's labels carry a "1" after their name, as its outlets do.
    auto name = [&](const char* stem) { return QByteArray(stem) + (dual ? QByteArray() : QByteArray("1")); };
    auto* title = makeLabel(dual ? (which == 1 ? "subTitle1" : "subTitle2") : "subTitle1", heading, panel, 13);
    title->setGeometry(12, y, 276, 20);
    const QByteArray prefix = "sub" + QByteArray::number(which);
    auto* prev = makeButton((prefix + "Prev" + (dual ? "" : "_single")).constData(), QStringLiteral("\u25C0"), panel);
    prev->setGeometry(12, y + 24, 40, 34);
    auto* choice = makeLabel(name((prefix + "NameLabel").constData()).constData(), QString(), panel, 15);
    choice->setAlignment(Qt::AlignCenter);
    choice->setGeometry(56, y + 24, 188, 34);
    auto* next = makeButton((prefix + "Next" + (dual ? "" : "_single")).constData(), QStringLiteral("\u25B6"), panel);
    next->setGeometry(248, y + 24, 40, 34);
    auto* delayCaption =
        makeLabel(name((prefix + "DelayLabel").constData()).constData(), platform::localized("Delay"), panel, 13);
    delayCaption->setGeometry(12, y + 64, 60, 34);
    auto* minus = makeButton((prefix + "DelaySubtract" + (dual ? "" : "_single")).constData(),
                             QStringLiteral("\u22120.5"), panel);
    minus->setGeometry(72, y + 64, 56, 34);
    auto* value = makeLabel(name((prefix + "DelayText").constData()).constData(), QString(), panel, 15);
    value->setAlignment(Qt::AlignCenter);
    value->setGeometry(130, y + 64, 48, 34);
    auto* plus = makeButton((prefix + "DelayAdd" + (dual ? "" : "_single")).constData(), QStringLiteral("+0.5"), panel);
    plus->setGeometry(180, y + 64, 56, 34);
    auto* reset = makeButton((prefix + "DelayReset" + (dual ? "" : "_single")).constData(),
                             platform::localized(QStringLiteral("Reset")), panel);
    reset->setGeometry(238, y + 64, 50, 34);
    if (which == 1) {
        connect(prev, &QPushButton::clicked, this, [this] { sub1Prev(); });
        connect(next, &QPushButton::clicked, this, [this] { sub1Next(); });
        connect(minus, &QPushButton::clicked, this, [this] { sub1DelaySubtract(); });
        connect(plus, &QPushButton::clicked, this, [this] { sub1DelayAdd(); });
        connect(reset, &QPushButton::clicked, this, [this] { sub1DelayReset(); });
    } else {
        connect(prev, &QPushButton::clicked, this, [this] { sub2Prev(); });
        connect(next, &QPushButton::clicked, this, [this] { sub2Next(); });
        connect(minus, &QPushButton::clicked, this, [this] { sub2DelaySubtract(); });
        connect(plus, &QPushButton::clicked, this, [this] { sub2DelayAdd(); });
        connect(reset, &QPushButton::clicked, this, [this] { sub2DelayReset(); });
    }
    *text = choice;
    *delay = value;
    // These members take the fixed "Delay" caption. The label with the changing number goes back
    // to the caller through the delay argument.
    if (which == 1 && !dual) m_sub1DelayText1 = delayCaption;
    if (which == 1 && dual) m_sub1DelayText = delayCaption;
    if (which == 2) m_sub2DelayText = delayCaption;
    // The lowest controls end at y + 98, which leaves a gap of 6 before the next row. In the dual
    // panel the rows start at 8 and 112 and the second returns 216, just inside the panel's height
    // of 220.
    return y + 104;
}

// Builds both panels over the same spot, before the number of choices is known; viewDidLoad() then
// shows one of them and points the shared text and delay members at its labels.
QWidget* SubtitleViewController::buildContent(QWidget* view) {
    const bool pad = platform::Device::current().isPad();
    auto* panel = new QWidget(view);
    panel->setGeometry(0, pad ? 90 : 60, 300, 220);
    m_singleSubView = new QWidget(panel);
    m_singleSubView->setObjectName(QStringLiteral("singleSubView"));
    m_singleSubView->setGeometry(0, 0, 300, 116);
    QLabel* text = nullptr;
    QLabel* delay = nullptr;
    buildRow(m_singleSubView, 8, 1, false, &text, &delay);
    m_sub1NameLabel1 = text;
    m_sub1DelayNum = delay; // re-pointed to the chosen panel on opening
    m_dualSubView = new QWidget(panel);
    m_dualSubView->setObjectName(QStringLiteral("dualSubView"));
    m_dualSubView->setGeometry(0, 0, 300, 220);
    const int y = buildRow(m_dualSubView, 8, 1, true, &text, &delay);
    m_sub1NameLabel = text;
    QLabel* sub1DelayDual = delay;
    buildRow(m_dualSubView, y, 2, true, &text, &delay);
    m_sub2NameLabel = text;
    m_sub2DelayNum = delay;
    m_sub1Text = m_sub1NameLabel1;
    // Keep the dual panel's first delay label reachable for the chosen-panel switch.
    sub1DelayDual->setProperty("dualDelay", true);
    return panel;
}

// Needs the panels from buildContent(). The choices are read once here and kept, so indexes,
// limits and texts refer to the same lists until the popup closes.
void SubtitleViewController::viewDidLoad() {
    KSMainPlayer* p = player();
    m_choices = SubtitleChoices::of(p);
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    const int S = static_cast<int>(m_choices.embedded.size());
    const int L = static_cast<int>(m_choices.external.size());
    if (ctx) {
        if (FileInfo* info = CreateFileInfoWithLock(ctx->path, p->isBrowserPlay() ? 1 : 0)) {
            // The record is copied so that the lock can be released at once instead of being held
            // while the popup is open. The release belongs to the non-null case only.
            std::memcpy(&m_savedFileInfo, info, sizeof(FileInfo));
            m_haveRecord = true;
            ReleaseFileInfoWithUnlock();
        }
    } else {
        // Without a decoder the single panel and its buttons get no mouse events.
        m_singleSubView->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    }
    m_extSubtitle = m_choices.hasParser ? std::min(L, 2) : 0;
    // Two rows appear when two subtitles could be shown together: two external languages, or one
    // external and at least one embedded stream. One external language alone, or embedded streams
    // alone, get the single panel, because the second subtitle can't be an embedded stream.
    m_dual = m_extSubtitle > 1 || (m_extSubtitle == 1 && S > 0);
    m_singleSubView->setVisible(!m_dual);
    m_dualSubView->setVisible(m_dual);
    QLabel* dualDelay1 = nullptr;
    for (QLabel* l : m_dualSubView->findChildren<QLabel*>())
        if (l->property("dualDelay").toBool()) dualDelay1 = l;
    if (m_dual) {
        m_sub1Text = m_sub1NameLabel;
        m_sub2Text = m_sub2NameLabel;
        m_sub1DelayNum = dualDelay1;
    } else {
        m_sub1Text = m_sub1NameLabel1;
        // In the single panel the second subtitle has no labels. Clearing these pointers keeps
        // showContent() and setDelay() from writing to the hidden dual panel.
        m_sub2Text = nullptr;
        m_sub1DelayNum = m_singleSubView->findChild<QLabel*>(QStringLiteral("sub1DelayText1"));
        m_sub2DelayNum = nullptr;
    }
    // Limits on opening: every choice counts (a third external language stays a valid choice).
    if (p) {
        // An index kept from elsewhere may exceed this file's choices. With L = 2 and S = 1 a
        // first index of 5 becomes 2 and a second index of 5 becomes 1; with no choices at all
        // both limits are -1, which is off.
        if (p->sub1Index() >= S + L - 1) p->setSub1Index(S + L - 1);
        if (p->sub2Index() >= L) p->setSub2Index(L - 1);
        if (m_sub1DelayNum) m_sub1DelayNum->setText(subtitleDelayText(p->sub1Delay()));
        if (m_sub2DelayNum) m_sub2DelayNum->setText(subtitleDelayText(p->sub2Delay()));
    }
    showContent();
}

QString SubtitleViewController::getSub1Text() const {
    KSMainPlayer* p = player();
    return subtitle1ChoiceText(m_choices, p ? p->sub1Index() : -1);
}

QString SubtitleViewController::getSub2Text() const {
    KSMainPlayer* p = player();
    return subtitle2ChoiceText(m_choices, p ? p->sub2Index() : -1);
}

void SubtitleViewController::showContent() {
    if (m_sub1Text) m_sub1Text->setText(getSub1Text());
    if (m_sub2Text) m_sub2Text->setText(getSub2Text());
}

// Stepping down from 0 reaches -1, shown as "OFF", and stops there without wrapping round. The
// player's index changes at once, but a switch of embedded stream waits for done().
void SubtitleViewController::sub1Prev() {
    if (KSMainPlayer* p = player(); p && p->sub1Index() >= 0) p->setSub1Index(p->sub1Index() - 1);
    showContent();
}

// Stops at the last choice. With no choices the test is -1 < -1, so the subtitle stays off.
void SubtitleViewController::sub1Next() {
    if (KSMainPlayer* p = player(); p && p->sub1Index() < getSub1Count() - 1) p->setSub1Index(p->sub1Index() + 1);
    showContent();
}

void SubtitleViewController::sub2Prev() {
    if (KSMainPlayer* p = player(); p && p->sub2Index() >= 0) p->setSub2Index(p->sub2Index() - 1);
    showContent();
}

void SubtitleViewController::sub2Next() {
    if (KSMainPlayer* p = player(); p && p->sub2Index() < getSub2Count() - 1) p->setSub2Index(p->sub2Index() + 1);
    showContent();
}

// A reset ignores the step. The new delay goes to the player at once and has no limit in either
// direction. Without a player the label keeps its text.
void SubtitleViewController::setDelay(int which, float step, bool reset) {
    KSMainPlayer* p = player();
    if (!p) return;
    float d = which == 1 ? p->sub1Delay() : p->sub2Delay();
    d = reset ? 0.0f : d + step;
    if (which == 1)
        p->setSub1Delay(d);
    else
        p->setSub2Delay(d);
    QLabel* label = which == 1 ? m_sub1DelayNum : m_sub2DelayNum;
    if (label) label->setText(subtitleDelayText(d));
    // What is on screen was placed with the old delay, so it is cleared after the new one is set.
    p->clearSubtitle();
}

void SubtitleViewController::sub1DelayAdd() {
    setDelay(1, kDelayStep, false);
}
void SubtitleViewController::sub1DelaySubtract() {
    setDelay(1, -kDelayStep, false);
}
void SubtitleViewController::sub1DelayReset() {
    setDelay(1, 0, true);
}
void SubtitleViewController::sub2DelayAdd() {
    setDelay(2, kDelayStep, false);
}
void SubtitleViewController::sub2DelaySubtract() {
    setDelay(2, -kDelayStep, false);
}
void SubtitleViewController::sub2DelayReset() {
    setDelay(2, 0, true);
}

// A second call during closing returns before it can seek or write the record again.
void SubtitleViewController::done() {
    if (isClosing()) return;
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    if (p && ctx) {
        m_savedFileInfo.sub1index = p->sub1Index();
        m_savedFileInfo.sub2index = p->sub2Index();
        m_savedFileInfo.sub1delay = p->sub1Delay();
        m_savedFileInfo.sub2delay = p->sub2Delay();
        // External or embedded is decided by the full external count, so a third external language is never taken
        // for an embedded stream.
        const int L = static_cast<int>(m_choices.external.size());
        const int s1 = p->sub1Index();
        if (s1 >= L) {
            // Converts the choice back to a decoder stream: with L = 2, choice 3 is embedded
            // stream 1. The result may be negative, and then the stream is left as it was.
            const int h = ks_get_stream(ctx, KS_SUBTITLE, s1 - L);
            // Keeping the stream already selected must not interrupt playback, so the flush and
            // the seek happen only on a real change.
            if (h >= 0 && h != ctx->selectedStream[KS_SUBTITLE].load()) {
                ctx->selectedStream[KS_SUBTITLE] = h;
                ctx->pendingStream[KS_SUBTITLE] = h;
                p->flushBufferIfNeeded(-1.0f);
                // Seeks to half a second before the current position, but not below 0, after the
                // new stream is set, so that reading resumes with it.
                p->seek(std::max(0.0f, p->currentPlaybackTime() - 0.5f));
            }
        }
        p->captionSelectionChanged();
        if (m_haveRecord) {
            // The record is fetched again and only the four subtitle fields are replaced, so other
            // fields changed while the popup was open survive. It has to be written before the
            // lock is released. If no record was found on opening, none is touched here.
            if (FileInfo* info = CreateFileInfoWithLock(ctx->path, p->isBrowserPlay() ? 1 : 0)) {
                info->sub1index = m_savedFileInfo.sub1index;
                info->sub2index = m_savedFileInfo.sub2index;
                info->sub1delay = m_savedFileInfo.sub1delay;
                info->sub2delay = m_savedFileInfo.sub2delay;
                WriteSingleFileInfo(info);
                ReleaseFileInfoWithUnlock();
            }
        }
    }
    // Runs even without a player or decoder; otherwise the popup couldn't be dismissed in that
    // state.
    PopupViewController::done();
}
