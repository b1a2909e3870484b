/*
 * Runs a player's row of transport buttons: their pictures, the two button sets and hold-to-seek.
 * One array serves both the five video buttons and the tablet's six music buttons, so a change of
 * mode deletes one set before it makes the other. Playback commands go to whichever main view is
 * live at that moment, while the play state and the picture names are kept here. Holding rewind or
 * forward starts a single worker thread that queues slider calls on the main thread until a flag
 * is raised; the bar shares a small atomic state with it and joins it before going away.
 */
#include "player/PlayCtrlView.h"

#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Graphics.h"
#include "player/KestrelMainView.h"
#include "player/PopupViewController.h"

#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <chrono>

namespace {

// A stand-in picture for a button whose bundle picture is missing: transport shapes, else a short word.
QPixmap glyph(const QString& name, QSize size) {
    // At least 8 pixels, so that even a tiny or empty button gets a pixmap that can be painted on.
    const int side = std::max(8, std::min(size.width(), size.height()));
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // Shapes are laid out on a grid of 8 by 8 units and scale with the button. The pause bars span
    // 2.6 to 3.6 and 4.4 to 5.4, which centres the pair on 4.
    const double u = side / 8.0;
    // Fills a triangle inside the given box, its point at the middle of the right or left side.
    auto tri = [&](double x, double y, double w, double h, bool right) {
        QPainterPath path;
        if (right) {
            path.moveTo(x, y);
            path.lineTo(x + w, y + h / 2);
            path.lineTo(x, y + h);
        } else {
            path.moveTo(x + w, y);
            path.lineTo(x, y + h / 2);
            path.lineTo(x + w, y + h);
        }
        path.closeSubpath();
        p.drawPath(path);
    };
    // Has to be tested before the shorter "button_3_play", which matches this name too. The 1
    // stands for playing, so the picture offers a pause; the 0 picture falls through to the
    // triangle.
    if (name.contains(QLatin1String("button_3_play1"))) {
        p.drawRect(QRectF(2.6 * u, 2.4 * u, u, 3.2 * u));
        p.drawRect(QRectF(4.4 * u, 2.4 * u, u, 3.2 * u));
    } else if (name.contains(QLatin1String("button_3_play"))) {
        tri(2.8 * u, 2.2 * u, 3 * u, 3.6 * u, true);
    } else if (name.contains(QLatin1String("button_1_back"))) {
        p.drawRect(QRectF(2.2 * u, 2.6 * u, 0.6 * u, 2.8 * u));
        tri(2.8 * u, 2.6 * u, 3 * u, 2.8 * u, false);
    } else if (name.contains(QLatin1String("button_5_next"))) {
        tri(2.2 * u, 2.6 * u, 3 * u, 2.8 * u, true);
        p.drawRect(QRectF(5.2 * u, 2.6 * u, 0.6 * u, 2.8 * u));
    } else if (name.contains(QLatin1String("button_2_rewind"))) {
        tri(1.8 * u, 2.8 * u, 2.2 * u, 2.4 * u, false);
        tri(4.0 * u, 2.8 * u, 2.2 * u, 2.4 * u, false);
    } else if (name.contains(QLatin1String("button_4_forward"))) {
        tri(1.8 * u, 2.8 * u, 2.2 * u, 2.4 * u, true);
        tri(4.0 * u, 2.8 * u, 2.2 * u, 2.4 * u, true);
    } else {
        QString word = name;
        static const std::pair<const char*, const char*> words[] = {
            {"repeat0", "rep"},     {"repeat1", "rep\u2009all"}, {"repeat2", "rep\u20091"}, {"shuffle0", "shuf"},
            {"shuffle1", "SHUF"},   {"speed", "speed"},          {"lock0", "lock"},          {"lock1", "LOCK"},
            {"vol_button_0", "x1"}, {"vol_button_2", "x2"},      {"vol_button_4", "x4"},     {"volume", "vol"},
            {"tvout", "TV"},        {"resize", "fit"},           {"list0", "list"},          {"list1", "LIST"},
            {"close", "\u00d7"},    {"menu", "\u2261"},          {"icon_1", "color"},        {"icon_2", "sub"},
            {"icon_3", "info"},     {"icon_4", "speed"},         {"5multi", "pip"},
        };
        // The first key found in the name wins. A name that matches none is drawn whole.
        for (const auto& [key, text] : words)
            if (name.contains(QLatin1String(key))) {
                word = QString::fromUtf8(text);
                break;
            }
        p.setPen(Qt::white);
        QFont f = p.font();
        // Words of one or two characters get half the side, longer ones 0.28 of it: on a side of
        // 43 that is 21 or 12 pixels.
        f.setPixelSize(std::max(8, static_cast<int>(side * (word.size() <= 2 ? 0.5 : 0.28))));
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 0, side, side), Qt::AlignCenter, word);
    }
    return pm;
}

// The distance passed to the slider on each step of a hold, negated when rewinding.
constexpr int kHoldStepSeconds = 10;

} // namespace

QString deviceImageSuffix() {
    return platform::Device::current().isPad() ? QStringLiteral("_ipad") : QStringLiteral("_iphone");
}

void setPlayerButtonImage(QAbstractButton* button, const QString& name) {
    if (!button) return;
    // The name is remembered on the button so that layoutSubviews can set the same picture again
    // once the size has changed.
    button->setProperty("imageName", name);
    const QPixmap pm = platform::imageNamed(name);
    const QSize box = button->size().isEmpty() ? QSize(43, 43) : button->size();
    const int side = std::max(8, std::min(box.width(), box.height()));
    if (pm.isNull()) {
        // A stand-in is drawn once per name and size: the screen's layout passes set the same pictures again. (Kept
        // for the process: pixmaps must not outlive the application object in static destructors.)
        static auto* drawn = new QHash<QPair<QString, int>, QPixmap>;
        // The side is enough of a key, as the drawing depends on the box only through its shorter
        // side. A new entry starts as a null pixmap, which is what triggers the drawing.
        QPixmap& stand = (*drawn)[qMakePair(name, side)];
        if (stand.isNull()) stand = glyph(name, box);
        button->setIcon(QIcon(stand));
    } else {
        button->setIcon(QIcon(pm));
    }
    button->setIconSize(QSize(side, side));
}

PlayCtrlView::PlayCtrlView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("controlPannel"));
    makeButtons();
}

PlayCtrlView::~PlayCtrlView() {
    // The thread is joined before the members go: destroying a std::thread that is still joinable
    // ends the process.
    releaseWithThread();
    // The label is a child widget and dies with the bar, so the screen is told to drop its pointer
    // first.
    if (m_speedLabel && m_parent) m_parent->setSpeedLabelView(nullptr);
}

void PlayCtrlView::setRootController(KestrelMainView* parent) {
    m_parent = parent;
    m_isPlay = 1;
    if (parent) parent->setPlayCtrlUI(this);
}

void PlayCtrlView::playStatusChanged(int playing) {
    // Takes over a state decided elsewhere and only updates the picture. Unlike play(), it sends
    // nothing back to the screen.
    m_isPlay = playing;
    setPlayerButtonImage(m_playButton, getPlayButtonName(playing));
}

QString PlayCtrlView::getPlayButtonName(int playing) {
    return QStringLiteral("005_player_bottom_button_3_play%1").arg(playing) + deviceImageSuffix();
}

QPushButton* PlayCtrlView::createButton(void (PlayCtrlView::*action)(), const QString& name, const QRect& frame) {
    auto* b = new QPushButton(this);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    // Geometry comes before the picture, because the icon's size is taken from the button's.
    b->setGeometry(frame);
    setPlayerButtonImage(b, name + deviceImageSuffix());
    // repeat() and shuffle() count their modes in this property, so a newly made button starts at
    // 0.
    b->setProperty("tag", 0);
    // Actions run on press, not on click. Hold-to-seek relies on this: the seek starts when the
    // button goes down and ends on its released signal.
    connect(b, &QPushButton::pressed, this, action);
    // A child added to a parent that is already visible stays hidden until it is shown.
    b->show();
    return b;
}

void PlayCtrlView::removeButtons() {
    for (auto& b : m_button) {
        delete b;
        b = nullptr;
    }
    delete m_sectionLine;
    m_sectionLine = nullptr;
    // These three point into the array just emptied and would dangle otherwise. The speed label is
    // left alone here: makeButtons deletes it and the music set uses it again.
    m_playButton = m_musicLoopButton = m_musicShuffleButton = nullptr;
}

void PlayCtrlView::makeButtons() {
    // layoutSubviews calls this on every pass, so it has to do nothing once a set exists. To force
    // a new set, m_initialized must be cleared first, as setMusicMode does.
    if (m_initialized) return;
    if (m_speedLabel) {
        // The screen lets go of the label before it is deleted.
        if (m_parent) m_parent->setSpeedLabelView(nullptr);
        delete m_speedLabel;
        m_speedLabel = nullptr;
    }
    const int side = platform::Device::current().isPad() ? 60 : 43;
    const QRect r(0, 0, side, side);
    m_button[0] = createButton(&PlayCtrlView::prev, QStringLiteral("005_player_bottom_button_1_back"), r);
    m_button[1] = createButton(&PlayCtrlView::rewind, QStringLiteral("005_player_bottom_button_2_rewind"), r);
    m_button[2] = createButton(&PlayCtrlView::play, QStringLiteral("005_player_bottom_button_3_play1"), r);
    m_button[3] = createButton(&PlayCtrlView::forward, QStringLiteral("005_player_bottom_button_4_forward"), r);
    m_button[4] = createButton(&PlayCtrlView::next, QStringLiteral("005_player_bottom_button_5_next"), r);
    // Released inside or outside the button.
    connect(m_button[1], &QPushButton::released, this, &PlayCtrlView::rewind_up);
    connect(m_button[3], &QPushButton::released, this, &PlayCtrlView::forward_up);
    m_button[1]->setObjectName(QStringLiteral("rewindButton"));
    m_button[3]->setObjectName(QStringLiteral("forwardButton"));
    m_button[0]->setObjectName(QStringLiteral("prevButton"));
    m_button[4]->setObjectName(QStringLiteral("nextButton"));
    m_playButton = m_button[2];
    m_playButton->setObjectName(QStringLiteral("playButton"));
    m_sectionLine = new QWidget(this);
    m_sectionLine->setGeometry(0, 0, 10, 10);
    m_sectionLine->setStyleSheet(QStringLiteral("background: rgba(255,255,255,128);"));
    m_sectionLine->hide();
    m_initialized = 1;
}

void PlayCtrlView::makeButtoniPadMusic() {
    const QRect r(0, 0, 61, 61);
    // Fills all six slots without looking at what they hold, so the old set must have been removed
    // before.
    m_button[0] = createButton(&PlayCtrlView::repeat, QStringLiteral("005_musicplayer_bottom_mode_repeat0"), r);
    m_button[1] = createButton(&PlayCtrlView::shuffle, QStringLiteral("005_musicplayer_bottom_mode_shuffle0"), r);
    m_button[2] = createButton(&PlayCtrlView::speedPopup, QStringLiteral("005_musicplayer_bottom_mode_speed_edit"), r);
    if (!m_speedLabel) {
        m_speedLabel = new QLabel(QStringLiteral("1.00X"), this);
        m_speedLabel->setObjectName(QStringLiteral("speedLabel3"));
        m_speedLabel->resize(61, 61);
        QFont f = m_speedLabel->font();
        f.setPixelSize(10);
        f.setBold(true);
        m_speedLabel->setFont(f);
        m_speedLabel->setAlignment(Qt::AlignCenter);
        m_speedLabel->setStyleSheet(QStringLiteral("color: white;"));
        // The label lies within the speed button's area; letting the mouse through keeps the whole
        // button pressable.
        m_speedLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_speedLabel->lower();
        if (m_parent) m_parent->setSpeedLabelView(m_speedLabel);
    }
    // Made after the bar was shown, so it must be shown itself.
    m_speedLabel->show();
    m_button[3] = createButton(&PlayCtrlView::prev, QStringLiteral("005_player_bottom_button_1_back"), r);
    m_button[4] = createButton(&PlayCtrlView::play, QStringLiteral("005_player_bottom_button_3_play1"), r);
    m_button[5] = createButton(&PlayCtrlView::next, QStringLiteral("005_player_bottom_button_5_next"), r);
    m_button[0]->setObjectName(QStringLiteral("repeatButton"));
    m_button[1]->setObjectName(QStringLiteral("shuffleButton"));
    m_button[2]->setObjectName(QStringLiteral("speedPopupButton"));
    m_button[3]->setObjectName(QStringLiteral("prevButton"));
    m_button[5]->setObjectName(QStringLiteral("nextButton"));
    m_musicLoopButton = m_button[0];
    m_musicShuffleButton = m_button[1];
    m_playButton = m_button[4];
    m_playButton->setObjectName(QStringLiteral("playButton"));
    m_sectionLine = new QWidget(this);
    m_sectionLine->setStyleSheet(QStringLiteral("background: rgba(255,255,255,128);"));
    m_initialized = 1;
}

void PlayCtrlView::setMusicMode(int musicMode) {
    if (!platform::Device::current().isPad()) return;
    if (musicMode == 0 && m_musicMode == 0 && m_initialized && m_playButton) {
        // The video buttons are there already (made with the bar, or by a change before): the same buttons again
        // would only be made anew, which a new player screen did twice in the turn that shows it.
        playStatusChanged(m_isPlay);
        layoutSubviews();
        return;
    }
    // Cleared before the rebuild, or makeButtons would return at once and leave the bar empty. The
    // mode is set before the layout below, which chooses its arrangement by it.
    m_initialized = 0;
    m_musicMode = musicMode;
    removeButtons();
    if (musicMode == 1) {
        makeButtoniPadMusic();
        // repeat() moves on from the current tag, so starting at 0 makes music mode open with tag
        // 1, and the screen's loop setting is changed to match.
        m_musicLoopButton->setProperty("tag", 0);
        repeat();
    } else {
        makeButtons();
    }
    // New play buttons are made with the playing picture; this puts back the real state.
    playStatusChanged(m_isPlay);
    layoutSubviews();
}

void PlayCtrlView::resizeEvent(QResizeEvent*) {
    layoutSubviews();
}

void PlayCtrlView::layoutSubviews() {
    makeButtons();
    const int W = width(), H = height();
    if (platform::Device::current().isPad() && m_musicMode) {
        // The narrow measures add up to 3 * 52.333 + 3 * 60 = 337, the wide ones to 3 * 61.333 + 3
        // * 62.333 = 371. A bar of exactly 337 therefore takes the narrow set.
        const double f = W > 337 ? 61.333 : 52.333;
        const double g = W > 337 ? 62.333 : 60;
        auto place = [](QWidget* w, double x, double y, double ww, double hh) {
            if (w) w->setGeometry(qRound(x), qRound(y), qRound(ww), qRound(hh));
        };
        place(m_button[0], 0, 0, f, 61);
        place(m_button[1], f, 0, f, 61);
        // Raised by 4 to leave room for the speed text, which starts at 28.
        place(m_button[2], 2 * f, -4, f, 61);
        place(m_speedLabel, 2 * f, 28, f, 20);
        if (m_sectionLine) {
            place(m_sectionLine, 3 * f, 8, 1, 45);
            m_sectionLine->show();
        }
        for (int i = 3; i < 6; ++i)
            place(m_button[i], 3 * f + (i - 3) * g, 0, g, 61);
    } else {
        // Five equal columns inside a margin of 1: a width of 322 gives 64 each, starting at 1,
        // 65, 129, 193 and 257. Each position is rounded from the exact value, so rounding errors
        // do not add up.
        const double s = (W - 2) / 5.0;
        for (int i = 0; i < 5; ++i)
            if (m_button[i]) m_button[i]->setGeometry(qRound(1 + i * s), 1, qRound(s), std::max(0, H - 2));
        if (!platform::Device::current().isPad()) {
            // On phones rewind and forward are moved 8 outwards, away from the play button. The
            // loop above has just reset their positions, so repeated passes do not push them
            // further.
            if (m_button[1]) m_button[1]->move(m_button[1]->x() - 8, m_button[1]->y());
            if (m_button[3]) m_button[3]->move(m_button[3]->x() + 8, m_button[3]->y());
        }
    }
    // Icon sizes follow the button sizes, so the pictures are set again after every layout. The
    // video set leaves the sixth slot null.
    for (auto* b : m_button)
        if (b) setPlayerButtonImage(b, b->property("imageName").toString());
}

void PlayCtrlView::play() {
    // The state and picture flip at once, without waiting for the screen. If no main view is live,
    // only the bar changes.
    m_isPlay = !m_isPlay;
    setPlayerButtonImage(m_playButton, getPlayButtonName(m_isPlay));
    if (KestrelMainView* screen = KestrelMainView::mainView()) screen->playCtrl(m_isPlay != 0);
}

void PlayCtrlView::prev() {
    if (KestrelMainView* screen = KestrelMainView::mainView()) screen->prev();
}

void PlayCtrlView::next() {
    if (KestrelMainView* screen = KestrelMainView::mainView()) screen->next();
}

// ---- hold to seek ----

std::function<void(double)>& PlayCtrlView::holdWaitHook() {
    // Runs on the seek thread with the coming wait in seconds, before that wait begins. The
    // function is not locked, so it must not be replaced while a hold is running.
    static std::function<void(double)> hook;
    return hook;
}

bool PlayCtrlView::holding() const {
    // Stays true for a moment after the button is released, until the thread has queued its
    // closing call.
    return m_hold->running.load();
}

void PlayCtrlView::startHold(int direction) {
    m_hold->direction.store(direction, std::memory_order_relaxed);
    if (m_hold->running.load()) return; // only the direction changes
    // A thread that has finished is still joinable, and assigning over a joinable std::thread ends
    // the process.
    if (m_buttonThread.joinable()) m_buttonThread.join();
    // releaseWithThread raises this flag even when no hold is running, so an old value has to be
    // cleared or the new hold would end before its first step.
    m_hold->threadEnd.store(0, std::memory_order_relaxed);
    // Set before the thread exists, so that a second press cannot start another one.
    m_hold->running = true;
    m_buttonThread = std::thread(seekThread, m_hold);
}

void PlayCtrlView::rewind() {
    startHold(-1);
}

void PlayCtrlView::forward() {
    startHold(+1);
}

void PlayCtrlView::rewind_up() {
    // Only raises the flag and does not wait for the thread, which keeps the main thread free.
    // Both buttons share one hold, so releasing either of them ends it.
    m_hold->threadEnd = 1;
}

void PlayCtrlView::forward_up() {
    m_hold->threadEnd = 1;
}

// The thread never touches a view: it queues the screen's calls on the main thread, and they find the live screen
// when they are delivered. It shares only the hold state with the bar, so it can outlive neither.
void PlayCtrlView::seekThread(std::shared_ptr<Hold> hold) {
    platform::dispatchMain([] {
        if (KestrelMainView* s = KestrelMainView::mainView()) s->sliderBegin();
    });
    if (!hold->threadEnd.load()) {
        // The first step comes at once and the pauses then shrink: 0.7 s, 0.35 s, about 0.18 s,
        // then 0.1 s from there on. Holding forward for one second makes two steps, at 0 and 0.7
        // s, so 20 in all.
        double wait = 0.7;
        do {
            // Read again on each step, so pressing the other button turns the seek round without a
            // restart. The value is copied into the queued call, which runs later.
            const int d = hold->direction.load(std::memory_order_relaxed) * kHoldStepSeconds;
            platform::dispatchMain([d] {
                if (KestrelMainView* s = KestrelMainView::mainView()) s->moveSliderTime(d);
            });
            if (auto& hook = holdWaitHook()) hook(wait);
            // The wait is cut into 10 ms slices, 70 for the first one, so that a release is
            // noticed within about one slice. Adding 0.5 rounds to the nearest count.
            const int steps = static_cast<int>(wait * 100 + 0.5);
            for (int i = 0; i < steps && !hold->threadEnd.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            wait = std::max(wait / 2, 0.1);
        } while (!hold->threadEnd.load());
    }
    platform::dispatchMain([] {
        if (KestrelMainView* s = KestrelMainView::mainView()) s->sliderEnd();
    });
    hold->threadEnd = 0;
    // Comes last: once this is false, startHold may join this thread and begin a new one.
    hold->running = false;
}

void PlayCtrlView::releaseWithThread() {
    m_hold->threadEnd = 1;
    // At most one 10 ms sleep away from its end.
    if (m_buttonThread.joinable()) m_buttonThread.join();
}

// ---- iPad music layout ----

void PlayCtrlView::repeat() {
    // The button exists only in the music set; in the video set this does nothing.
    if (!m_musicLoopButton) return;
    // Cycles 0, 1, 2 and back to 0. The same number picks the picture and is handed to the screen
    // as its loop mode.
    const int tag = (m_musicLoopButton->property("tag").toInt() + 1) % 3;
    m_musicLoopButton->setProperty("tag", tag);
    setPlayerButtonImage(m_musicLoopButton,
                         QStringLiteral("005_musicplayer_bottom_mode_repeat%1").arg(tag) + deviceImageSuffix());
    if (KestrelMainView* screen = KestrelMainView::mainView()) screen->setLoop(tag);
}

void PlayCtrlView::shuffle() {
    if (!m_musicShuffleButton) return;
    const int tag = m_musicShuffleButton->property("tag").toInt() ? 0 : 1;
    m_musicShuffleButton->setProperty("tag", tag);
    setPlayerButtonImage(m_musicShuffleButton,
                         QStringLiteral("005_musicplayer_bottom_mode_shuffle%1").arg(tag) + deviceImageSuffix());
    if (KestrelMainView* screen = KestrelMainView::mainView()) screen->setShuffle(tag);
}

void PlayCtrlView::speedPopup() {
    // Needs the screen given to setRootController, not the live main view; before that call a
    // press does nothing.
    if (m_parent) PopupViewController::speedBottomView(m_parent);
}
