/*
 * Builds and lays out the two control bars over the player's picture, with the seek bar, the
 * transport panel and the volume pop-up. On a phone TopViewController lies at the top and
 * BottomViewController at the bottom; on a tablet they trade places. Each constructor first calls
 * view(), which has to run loadView() because everything after it uses the widgets made there, and
 * then applies the music mode and the layout. Taps and seek drags end in calls on the
 * KestrelMainView, while playback position and speed come in through putPosition() and
 * speedChanged(). Both bars share the boost level in GetGlobalValue() and the rotation lock in
 * GetSettingValue(), and redraw their button images from those values.
 */
#include "player/ControlBars.h"

#include "platform/av/AudioQueue.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "player/GestureView.h"
#include "player/KestrelMainView.h"
#include "player/MusicViewController.h"
#include "player/PlayCtrlView.h"
#include "shell/ExtChecker.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSlider>
#include <algorithm>
#include <cmath>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

// Position is left to the layout methods; just the size is fixed here. NoFocus stops a click from
// taking the keyboard focus away from the player screen.
QPushButton* barButton(QWidget* parent, const QString& name, const QString& image, int side = 44) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                    "QPushButton:disabled { color: gray; }"));
    b->resize(side, side);
    setPlayerButtonImage(b, image);
    return b;
}

QLabel* timeLabel(QWidget* parent, const QString& name) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setStyleSheet(QStringLiteral("color: white;"));
    QFont f = l->font();
    f.setPixelSize(12);
    l->setFont(f);
    // Without this a press that lands on a time label would stop there instead of reaching what
    // lies beneath it.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

int screenCount() {
    return static_cast<int>(QGuiApplication::screens().size());
}

// This is the window's size rather than the display's, so the portrait and landscape tests below
// follow the shape of the window.
QSizeF screenSize() {
    return platform::Device::current().windowSize();
}

// The volume boost button's cycle (off, x2, x4, off): sets the next level on the player and the runtime record.
// False without a player.
bool cycleVolumeBoost(KestrelMainView* screen) {
    KSMainPlayer* player = screen ? screen->player() : nullptr;
    if (!player) return false;
    // The step starts from the player's own level, cut to a whole number: 0 gives 2, 2 gives 4,
    // and 4 fails the test and gives 0. The result also goes into the runtime record because
    // updateVolumeBoost() picks the button image from there, not from the player.
    int b = static_cast<int>(player->audioBoost());
    b = b < 3 ? b + 2 : 0;
    GetGlobalValue()->audioBoost = b;
    player->setAudioBoost(static_cast<float>(b));
    return true;
}

// Shows the volume pop-up on top with its level current when hidden, hides it when shown; true when it now shows.
bool toggleVolumePopup(VolumeControl* volume) {
    if (!volume) return false;
    // isHidden() reports the widget's own hidden flag, not whether it can be seen, so the toggle
    // still works while a parent is hidden. After this line the same call gives the new state.
    volume->setVisible(volume->isHidden());
    if (volume->isHidden()) return false;
    volume->raise();
    // The system volume can change while the pop-up is hidden, so the slider is read afresh at
    // each opening.
    volume->refresh();
    return true;
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Volume pop-up

VolumeControl::VolumeControl(QWidget* parent) : QWidget(parent) {
    // A vertical slider from 0 to 100 that drives the system volume from 0.0 to 1.0, so 35 sets
    // 0.35. The slider gets no geometry here; the bar that owns the pop-up sets it in
    // addVolumeControl().
    setObjectName(QStringLiteral("volumeControl"));
    setProperty("gestureLock", true);
    setStyleSheet(QStringLiteral("#volumeControl { background: rgba(0,0,0,180); border-radius: 6px; }"));
    m_slider = new QSlider(Qt::Vertical, this);
    m_slider->setObjectName(QStringLiteral("systemVolumeSlider"));
    m_slider->setRange(0, 100);
    connect(m_slider, &QSlider::valueChanged, this,
            [](int v) { platform::AudioQueue::setSystemVolume(static_cast<float>(v / 100.0)); });
    // An explicit hide keeps Qt from showing the pop-up together with its parent, and makes the
    // first press of the volume button open it.
    hide();
}

void VolumeControl::refresh() {
    // Without the blocker setValue() would fire valueChanged and write the rounded level back to
    // the system: a volume of 0.333 would be read as 33 and stored as 0.33.
    const QSignalBlocker block(m_slider);
    m_slider->setValue(qRound(platform::AudioQueue::systemVolume() * 100));
}

// ---------------------------------------------------------------------------------------------------------------
// TopViewController

TopViewController::TopViewController(KestrelMainView* parent, QWidget* attach, int musicMode)
    : platform::ViewController(QString()), m_parent(parent), m_attach(attach) {
    // This first call builds the widgets. The frame set below is a starting one, which
    // layoutChanged() replaces.
    QWidget* v = view();
    const int W = attach->width();
    if (isPad())
        v->setGeometry(0, std::max(0, attach->height() - 61), W, 61);
    else
        v->setGeometry(0, 20, W, 44);
    v->setParent(attach);
    // Qt hides a widget when its parent changes, so show() has to come after setParent().
    v->show();
    setMusicMode(musicMode);
    if (m_volumeControl) {
        // Qt clips a child to its parent, so the 204 high pop-up can't stay inside the 61 high bar
        // and becomes a child of the attach widget. Its lower edge ends 60 above that widget's
        // bottom: with a height of 768 it runs from 504 to 708.
        m_volumeControl->setParent(attach);
        addVolumeControl();
        m_volumeControl->setGeometry(0, attach->height() - 204 - 60, 50, 204);
    }
    if (isPad()) updateLock();
    // The screen sends its play state to the transport bar registered last: only the one on show registers.
    if (isPad()) m_controlPannel->setRootController(parent);
    layoutChanged();
}

TopViewController::~TopViewController() {
    // The transport panel is a child of the view and dies with it, so it has to be released first.
    // The pop-up was moved out of the view and needs its own delete.
    if (m_controlPannel) m_controlPannel->releaseWithThread();
    delete m_volumeControl;
    delete view();
}

void TopViewController::loadView() {
    // Makes the full set of buttons on both devices and then hides those the device doesn't use,
    // so other methods can use the buttons without a null check. The pop-up is the exception: this
    // bar makes it on tablets alone, hence the checks on m_volumeControl.
    auto* v = new GestureLockView;
    v->setObjectName(QStringLiteral("TopViewController"));
    // The bar's half-black backing keeps its white controls readable over a bright picture.
    v->setShade(QColor(0, 0, 0, 128));
    m_sliderPannel = new QWidget(v);
    m_sliderPannel->setObjectName(QStringLiteral("sliderPannel"));
    // In Qt this attribute covers the children too, so presses on the track, the fill, the thumb
    // and the labels fall through to the bar, where eventFilter() turns them into drags.
    m_sliderPannel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_backImage = new QWidget(m_sliderPannel);
    m_backImage->setObjectName(QStringLiteral("backImage"));
    m_backImage->setStyleSheet(QStringLiteral("background: rgb(90,90,96); border-radius: 2px;"));
    // The fill and the thumb are siblings of the track, not its children, so drawImage() can place
    // them in the same coordinates as the track's own geometry.
    m_fillImage = new QWidget(m_sliderPannel);
    m_fillImage->setObjectName(QStringLiteral("fillImage"));
    m_fillImage->setStyleSheet(QStringLiteral("background: rgb(70,150,255); border-radius: 2px;"));
    m_thumbImage = new QWidget(m_sliderPannel);
    m_thumbImage->setObjectName(QStringLiteral("thumbImage"));
    m_thumbImage->setStyleSheet(QStringLiteral("background: white; border-radius: 8px;"));
    m_currentTimeLabel = timeLabel(m_sliderPannel, QStringLiteral("currentTimeLabel"));
    m_durationTimeLabel = timeLabel(m_sliderPannel, QStringLiteral("durationTimeLabel"));
    m_scaledTimeLabel = timeLabel(m_sliderPannel, QStringLiteral("scaledTimeLabel"));
    m_scaledDurationTimeLabel = timeLabel(m_sliderPannel, QStringLiteral("scaledDurationTimeLabel"));
    m_currentTimeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_scaledTimeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_scaledTimeLabel->setStyleSheet(QStringLiteral("color: rgb(255,210,90);"));
    m_scaledDurationTimeLabel->setStyleSheet(QStringLiteral("color: rgb(255,210,90);"));

    const QString sfx = deviceImageSuffix();
    m_menuButton = barButton(v, QStringLiteral("menuButton"), QStringLiteral("005_player_top_button_menu_iphone.png"));
    m_closeButton = barButton(v, QStringLiteral("closeButton"), "005_player_top_button_close" + sfx);
    m_lockSection = new QWidget(v);
    m_lockButton = barButton(m_lockSection, QStringLiteral("lockButton"), QString());
    m_volumeButton = barButton(v, QStringLiteral("volumeButton"), "005_player_bottom_button_volume" + sfx);
    m_volumeBoostButton = barButton(v, QStringLiteral("volumeBoostButton"), "vol_button_0" + sfx + ".png");
    // An empty section of the tablet's one-line bar: it must never take the clicks of the buttons it lies under.
    m_singlineSection = new QWidget(v);
    m_singlineSection->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_controlPannel = new PlayCtrlView(v);
    connect(m_menuButton, &QPushButton::clicked, this, &TopViewController::touchRootMenu);
    connect(m_closeButton, &QPushButton::clicked, this, &TopViewController::touchClose);
    connect(m_lockButton, &QPushButton::clicked, this, &TopViewController::touchLock);
    connect(m_volumeButton, &QPushButton::clicked, this, &TopViewController::touchVolume);
    connect(m_volumeBoostButton, &QPushButton::clicked, this, &TopViewController::touchVolumeBoost);
    if (isPad()) {
        m_volumeControl = new VolumeControl(v);
        // The tablet's root-menu button is on the other bar.
        m_menuButton->hide();
    } else {
        m_controlPannel->hide();
        m_volumeButton->hide();
        m_volumeBoostButton->hide();
        m_singlineSection->hide();
    }
    // Seek drags arrive through this filter on the bar itself. Clicks on the buttons go to the
    // buttons and don't pass through it.
    v->installEventFilter(this);
    setView(v);
}

void TopViewController::viewDidLoad() {
    if (isPad()) {
        m_lockButton->hide();
        m_lockSection->hide();
    }
    updateLock();
    m_tracking = 0;
    m_position = 0;
    drawImage();
    // Normal speed hides the scaled labels. The call asks view() for its height, so it must come
    // after loadView() has handed the bar over with setView().
    speedChanged(1.0);
    m_enabled = true;
}

void TopViewController::addVolumeControl() {
    if (!m_volumeControl) return;
    // Centres the slider in the 50 by 204 pop-up: 12 + 26 + 12 across and 17 + 170 + 17 down.
    m_volumeControl->slider()->setGeometry(12, 17, 26, std::max(0, 204 - 34));
    m_volumeControl->refresh();
}

void TopViewController::setMusicMode(int musicMode) {
    // Stored before layoutChanged() runs, because that method takes the width of the tablet's
    // transport panel from it.
    m_musicMode = musicMode;
    QWidget* v = view();
    if (isPad()) {
        if (auto* shaded = qobject_cast<ShadeView*>(v))
            shaded->setShade(musicMode ? QColor(Qt::black) : QColor(0, 0, 0, 128));
        // A change of parent also hides the pop-up in Qt, so one that was open closes here.
        if (musicMode && m_volumeControl && m_parent) m_volumeControl->setParent(m_parent->view());
        m_controlPannel->setMusicMode(musicMode);
    } else {
        setPlayerButtonImage(m_menuButton, musicMode ? QStringLiteral("002_explorer_top_icon_menu.png")
                                                     : QStringLiteral("005_player_top_button_menu_iphone.png"));
    }
    layoutChanged();
}

void TopViewController::setHidden() {
    // Closes the pop-up and leaves the bar as it is. The pop-up is no child of the bar, so hiding
    // the bar would not take it away.
    if (m_volumeControl) m_volumeControl->hide();
}

void TopViewController::touchVolume() {
    // The boost image is drawn again at each opening, since the level in the runtime record may
    // have changed in the meantime.
    if (toggleVolumePopup(m_volumeControl)) updateVolumeBoost();
}

void TopViewController::updateLock() {
    setPlayerButtonImage(m_lockButton,
                         QStringLiteral("005_player_bottom_button_lock%1_ipad.png").arg(GetSettingValue()->rotationLock));
}

void TopViewController::touchLock() {
    SettingValue* s = GetSettingValue();
    // A nonzero value becomes 0 and 0 becomes 1, so the number that updateLock() puts into the
    // image name is 0 or 1 after a tap.
    s->rotationLock = s->rotationLock ? 0 : 1;
    updateLock();
}

void TopViewController::updateVolumeBoost() {
    if (!isPad()) return;
    setPlayerButtonImage(m_volumeBoostButton,
                         QStringLiteral("vol_button_%1_ipad.png").arg(GetGlobalValue()->audioBoost.load()));
}

void TopViewController::touchVolumeBoost() {
    // The device test comes first, so on a phone this handler leaves the player's level alone.
    // Without a player the image stays as it was.
    if (!isPad() || !cycleVolumeBoost(m_parent)) return;
    updateVolumeBoost();
}

void TopViewController::touchClose() {
    // Goes to the current main view, not to m_parent, and does nothing when there is none.
    if (KestrelMainView* s = KestrelMainView::mainView()) s->touchClose();
}

void TopViewController::touchRootMenu() {
    if (m_parent) m_parent->showRootMenu(m_parent);
}

void TopViewController::touchScaling() {
    if (m_parent) m_parent->scaleChange();
}

void TopViewController::layoutChanged() {
    // Places the whole bar from the current window and attach sizes. It can be called repeatedly,
    // and has to be after a change of size or music mode. It returns early until the slider panel
    // exists.
    QWidget* v = view();
    if (!m_attach || !m_sliderPannel) return;
    if (isPad()) {
        const QSizeF s = screenSize();
        const int W = qRound(s.width()), H = m_attach->height();
        const int inset = static_cast<int>(UIDeviceHardware::bottomInset());
        // The transport panel takes 371 in a wide window or in music mode, else 221. If that
        // leaves the seek bar less than 300, the bar splits into two rows of 61. A width of 1024
        // leaves 653 and stays on one line, 768 leaves 547 and does too, but 640 in music mode
        // leaves 269 and gets two rows.
        const int d = ((W >= 1024 || m_musicMode) ? 434 : 284) - 63;
        m_multilineBar = (W - d < 300) ? 1 : 0;
        if (m_multilineBar) {
            v->setGeometry(0, H - 122 - inset, W, 122);
            m_sliderPannel->setGeometry(0, 0, W, 61);
            m_controlPannel->setGeometry(0, 61, W, 61);
        } else {
            v->setGeometry(0, H - 61 - inset, W, 61);
            m_sliderPannel->setGeometry(0, 0, W - d, 61);
            m_controlPannel->setGeometry(W - d, 0, d, 61);
        }
        m_singlineSection->setHidden(m_multilineBar != 0);
        // Volume, seek bar, boost inside the slider panel's row.
        const int row = 61;
        // These buttons are children of the bar, because the slider panel lets no mouse events in.
        // The panel starts at 0,0 in both tablet layouts, so its width can be used directly as a
        // bar coordinate.
        m_volumeButton->setGeometry(4, (row - 44) / 2, 44, 44);
        m_volumeBoostButton->setGeometry(m_sliderPannel->width() - 48, (row - 44) / 2, 44, 44);
        m_closeButton->hide();
        // Each side keeps 52 for a button and 52 for a time label. A panel of 653 gives a track
        // from 104 to 549, with the labels at 52 to 100 and 553 to 601. The minimum of 20 matters
        // only in very narrow windows.
        const int left = 52 + 52, right = 52 + 52;
        m_backImage->setGeometry(left, row / 2 - 2, std::max(20, m_sliderPannel->width() - left - right), 5);
        m_currentTimeLabel->setGeometry(52, 0, 48, row);
        m_durationTimeLabel->setGeometry(m_sliderPannel->width() - 100, 0, 48, row);
        m_volumeButton->raise();
        m_volumeBoostButton->raise();
    } else {
        const int W = m_attach->width();
        // A faded-out bar keeps the y it has now and takes just the new width. A visible one goes
        // below the status bar, unless the attach widget's parent already starts lower down, where
        // adding the status bar height would push the bar down too far.
        if (platform::alpha(v) != 0) {
            int y;
            QWidget* grand = m_attach->parentWidget();
            if (grand && grand->y() > 0)
                y = 0;
            else
                y = static_cast<int>(UIDeviceHardware::statusBarHeight());
            v->setGeometry(0, y, W, 44);
        } else {
            v->setGeometry(0, v->y(), W, 44);
        }
        m_menuButton->setGeometry(0, 0, 44, 44);
        m_closeButton->setGeometry(W - 44, 0, 44, 44);
        // The panel fills the space between the two 44 wide buttons. At a width of 375 it is 287
        // wide and its track 183, with 52 left on each side for a label.
        m_sliderPannel->setGeometry(44, 0, std::max(0, W - 88), 44);
        const int pw = m_sliderPannel->width();
        m_backImage->setGeometry(52, 20, std::max(20, pw - 104), 5);
        m_currentTimeLabel->setGeometry(0, 0, 48, 44);
        m_durationTimeLabel->setGeometry(pw - 48, 0, 48, 44);
        m_lockSection->hide();
    }
    // Both calls build on the geometry just set: the labels keep their x and width and get a new y
    // and height, and the fill and thumb are measured from the track.
    placeTimeLabels();
    drawImage();
}

void TopViewController::willRotate(int orientation, double) {
    if (!isPad()) return;
    // Runs while the window still has its old shape, so screenSize() can't give the coming width
    // and fixed numbers are used instead. If the window already has the wanted shape, as in a half
    // turn, there is nothing to do.
    const bool landscape = platform::isLandscape(orientation);
    const QSizeF s = screenSize();
    if (landscape == (s.width() > s.height())) return;
    int panel, x, w;
    if (!m_musicMode) {
        panel = landscape ? 663 : 420;
        x = panel;
        w = landscape ? 300 : 287;
    } else {
        panel = landscape ? 592 : 372;
        x = panel;
        w = landscape ? 371 : 337;
    }
    m_sliderPannel->setGeometry(0, 0, panel, 61);
    m_controlPannel->setGeometry(x, 0, w, 61);
    // The guarded pointer turns null if the controller is deleted before the block runs.
    QPointer<TopViewController> self(this);
    platform::dispatchMain([self] {
        if (self) self->drawImage();
    });
}

void TopViewController::drawImage() {
    if (!m_backImage) return;
    const int trackW = m_backImage->width();
    // The fill ends at this offset and the thumb starts 6 before it. With a thumb 23 wide and a
    // track of 445 the offset runs from 0 to 435, so the thumb reaches 6 past the left end and 7
    // past the right.
    const double f = m_position * (trackW - (m_thumbWidth - 13));
    const QRect track = m_backImage->geometry();
    m_fillImage->setGeometry(track.x(), track.y(), std::max(0, qRound(f)), track.height());
    const int thumbH = 17;
    m_thumbImage->setGeometry(track.x() + qRound(f) - 6, track.center().y() - thumbH / 2, m_thumbWidth, thumbH);
    m_thumbImage->raise();
}

void TopViewController::putPosition(double p) {
    // Takes a fraction of the duration and pulls values outside 0 to 1 back to the nearer end. It
    // sends nothing to the screen, so showing playback progress through it doesn't start a seek.
    m_position = std::clamp(p, 0.0, 1.0);
    drawImage();
    updateTimeLabel();
}

void TopViewController::updateTimeLabel() {
    // The left label gets the elapsed time and the right one the time that remains. With a
    // duration of 3600 at position 0.25 they get 900 and 2700; at speed 1.5 the scaled pair gets
    // 600 and 1800.
    const double c = m_duration * m_position;
    m_currentTimeLabel->setText(ExtChecker::secToNString(static_cast<int>(c), false));
    m_durationTimeLabel->setText(ExtChecker::secToNString(static_cast<int>(m_duration - c), true));
    // The test for a positive speed prevents a division by zero; the scaled labels then keep their
    // old text.
    if (std::abs(m_speed - 1.0) >= 0.001 && m_speed > 0) {
        m_scaledTimeLabel->setText(ExtChecker::secToNString(static_cast<int>(c / m_speed), false));
        m_scaledDurationTimeLabel->setText(
            ExtChecker::secToNString(static_cast<int>(m_duration / m_speed - c / m_speed), true));
    }
}

void TopViewController::placeTimeLabels() {
    const bool scaled = std::abs(m_speed - 1.0) >= 0.001;
    const int barH = view()->height();
    // With two rows the seek bar is in the upper one, whose middle is a quarter of the height: 122
    // / 4 and 61 / 2 both give 30. At normal speed the label spans 22 to 38; otherwise it moves up
    // to 12 to 28 and the scaled one takes 32 to 48.
    const int middle = m_multilineBar ? barH / 4 : barH / 2;
    const int shift = scaled ? 10 : 0;
    for (QLabel* l : {m_currentTimeLabel, m_durationTimeLabel}) {
        l->setGeometry(l->x(), middle - 8 - shift, l->width(), 16);
    }
    m_scaledTimeLabel->setGeometry(m_currentTimeLabel->x(), middle + 2, m_currentTimeLabel->width(), 16);
    m_scaledDurationTimeLabel->setGeometry(m_durationTimeLabel->x(), middle + 2, m_durationTimeLabel->width(), 16);
}

void TopViewController::speedChanged(double s) {
    // Set first, since both calls below read it. The tolerance of 0.001 has to match the one in
    // placeTimeLabels() and updateTimeLabel(), or labels would be shown without room or without
    // fresh text.
    m_speed = s;
    const bool hidden = std::abs(s - 1.0) < 0.001;
    m_scaledTimeLabel->setHidden(hidden);
    m_scaledDurationTimeLabel->setHidden(hidden);
    placeTimeLabels();
    if (!hidden) updateTimeLabel();
}

void TopViewController::setEnable(bool on) {
    // Blocks the start of a new drag. One already under way goes on, because touchesMoved() and
    // touchesEnded() look at m_tracking alone.
    m_enabled = on;
}

bool TopViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view()) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        // The whole slider panel counts as the target, labels included, not just the thumb.
        // Presses elsewhere return false and go on to the bar's own handling.
        if (e->button() == Qt::LeftButton && m_enabled &&
            m_sliderPannel->geometry().contains(e->position().toPoint())) {
            touchesBegan(e->position());
            return true;
        }
        break;
    }
    case QEvent::MouseMove:
        if (m_tracking) {
            touchesMoved(static_cast<QMouseEvent*>(event)->position());
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (m_tracking) {
            touchesEnded(static_cast<QMouseEvent*>(event)->position());
            return true;
        }
        break;
    default:
        break;
    }
    return false;
}

// Touch positions come in the bar's coordinates; x is taken along the track.
void TopViewController::touchesBegan(QPointF pos) {
    if (!m_enabled) return;
    m_tracking = 1;
    const double x = pos.x() - m_sliderPannel->x() - m_backImage->x();
    // Remembers how far the touch is from the thumb's left edge, so the drag is relative to the
    // thumb wherever the press lands. With the thumb at 200 and the touch at 212 the offset is 12.
    // The press by itself doesn't change the position.
    m_positionOffset = x - (m_thumbImage->x() - m_backImage->x());
    m_lastX = x;
    if (m_parent) m_parent->sliderBegin();
}

void TopViewController::touchesMoved(QPointF pos) {
    if (!m_tracking) return;
    const double x = pos.x() - m_sliderPannel->x() - m_backImage->x();
    const double y = std::abs(pos.y());
    // Within 50 of the bar's top edge the thumb follows the finger fully. Further away movement is
    // slowed for fine seeking: the factor is 0.5 at a distance of 75 and 0.25 at 125. Beyond 50 it
    // is below 1, so the comparison with 1.0 picks out the near case.
    const double k = y <= 50 ? 1.0 : 25.0 / (y - 25.0);
    const double w = std::max(1, m_backImage->width() - m_thumbWidth);
    if (k == 1.0)
        m_position = (x - m_positionOffset) / w;
    else
        m_position += k * (x - m_lastX) / w;
    // Updated in both cases, so that slow seeking starts from the latest touch point and not from
    // where the press began.
    m_lastX = x;
    m_position = std::clamp(m_position, 0.0, 1.0);
    m_thumbWidth = 23;
    putPosition(m_position);
    if (m_parent) m_parent->sliderSeek();
}

void TopViewController::touchesEnded(QPointF) {
    if (!m_tracking) return;
    // Cleared before the screen is told, so the drag is already over when sliderEnd() runs. The
    // release point is ignored; the last move has set the position. A press without a move sends a
    // begin and an end with no seek between them.
    m_tracking = 0;
    m_thumbWidth = 23;
    drawImage();
    if (m_parent) m_parent->sliderEnd();
}

// ---------------------------------------------------------------------------------------------------------------
// BottomViewController

BottomViewController::BottomViewController(KestrelMainView* parent, QWidget* attach, int musicMode)
    : platform::ViewController(QString()), m_parent(parent), m_attach(attach) {
    QWidget* v = view();
    if (isPad())
        v->setGeometry(0, 0, attach->width(), 64);
    else
        v->setGeometry(attach->rect());
    v->setParent(attach);
    v->show();
    setMusicMode(musicMode);
    if (m_volumeControl) {
        // Moved out of the bar for the same clipping reason as on the tablet; portraitLayout() and
        // landscapeLayout() place it.
        m_volumeControl->setParent(attach);
        addVolumeControl();
    }
    if (!isPad()) m_controlPannel->setRootController(parent);
    // A new screen enables the TV-out button at once, while a removal disables it when fewer than
    // two screens remain: going from three to two changes nothing.
    m_screenConnections << connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen*) { connectedTV(); });
    m_screenConnections << connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) {
        if (screenCount() < 2) disconnectedTV();
    });
    // The signals report changes alone, so the state at start has to be worked out here.
    if (screenCount() < 2)
        disconnectedTV();
    else
        connectedTV();
    layoutSubviews();
}

BottomViewController::~BottomViewController() {
    // Cut by hand, because Qt would drop these connections only in the QObject destructor, after
    // the TV-out button they reach has been deleted.
    for (auto& c : m_screenConnections)
        disconnect(c);
    if (m_controlPannel) m_controlPannel->releaseWithThread();
    delete m_volumeControl;
    delete view();
}

void BottomViewController::loadView() {
    auto* v = new GestureLockView;
    v->setObjectName(QStringLiteral("BottomViewController"));
    v->setShade(QColor(0, 0, 0, 128));
    m_titleLabel = new QLabel(v);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setStyleSheet(QStringLiteral("color: white;"));
    m_titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QString sfx = deviceImageSuffix();
    m_closeButton = barButton(v, QStringLiteral("closeButton"), "005_player_top_button_close" + sfx);
    connect(m_closeButton, &QPushButton::clicked, this, &BottomViewController::touchClose);
    m_onlyMoveButtons = new QWidget(v);
    m_onlyMoveButtons->setObjectName(QStringLiteral("onlyMoveButtons"));
    m_additionalPannel = new QWidget(v);
    m_additionalPannel->setObjectName(QStringLiteral("additionalPannel"));
    // Most buttons share one row widget, so their positions are relative to it: the small
    // right-hand section on a tablet, the panel above or behind the transport controls on a phone.
    QWidget* row = isPad() ? m_onlyMoveButtons : m_additionalPannel;
    m_menuButton = barButton(isPad() ? m_onlyMoveButtons : v, QStringLiteral("menuButton"),
                             QStringLiteral("005_player_top_button_menu_iphone.png"));
    m_volumeButton = barButton(row, QStringLiteral("volumeButton"), "005_player_bottom_button_volume" + sfx);
    m_lockButton = barButton(row, QStringLiteral("lockButton"), QString());
    // On a tablet this button belongs to the bar itself: setMusicMode() hides the onlyMoveButtons
    // section in music mode, which is just when the list button must show.
    m_musicListButton = barButton(isPad() ? v : row, QStringLiteral("musicListButton"),
                                  "005_musicplayer_button_list0" + sfx);
    m_musicListButton->setProperty("tag", 0);
    m_tvoutButton = barButton(row, QStringLiteral("tvoutButton"), "005_player_bottom_button_tvout" + sfx);
    m_resizeButton = barButton(row, QStringLiteral("resizeButton"), "005_player_bottom_button_resize" + sfx);
    m_volumeBoostButton = barButton(row, QStringLiteral("volumeBoostButton"), "vol_button_0" + sfx + ".png");
    m_controlPannel = new PlayCtrlView(v);
    connect(m_menuButton, &QPushButton::clicked, this, &BottomViewController::touchRootMenu);
    connect(m_volumeButton, &QPushButton::clicked, this, &BottomViewController::touchVolume);
    connect(m_lockButton, &QPushButton::clicked, this, &BottomViewController::touchLock);
    connect(m_musicListButton, &QPushButton::clicked, this, &BottomViewController::touchMusicList);
    connect(m_tvoutButton, &QPushButton::clicked, this, &BottomViewController::touchTVOut);
    connect(m_resizeButton, &QPushButton::clicked, this, &BottomViewController::touchScaling);
    connect(m_volumeBoostButton, &QPushButton::clicked, this, &BottomViewController::touchVolumeBoost);
    if (isPad()) {
        m_controlPannel->hide();
        m_volumeButton->hide();
        m_lockButton->hide();
        m_tvoutButton->hide();
        m_volumeBoostButton->hide();
        m_additionalPannel->hide();
    } else {
        m_volumeControl = new VolumeControl(v);
        m_menuButton->hide(); // the phone's root-menu button is on the top bar
        m_closeButton->hide();
    }
    setView(v);
}

void BottomViewController::viewDidLoad() {
    // The lock button was made without an image, because its picture depends on the rotation lock
    // setting.
    updateLock();
}

void BottomViewController::addVolumeControl() {
    if (!m_volumeControl) return;
    // Centres the slider in the 50 by 189 pop-up: 12 + 26 + 12 across and 10 + 169 + 10 down.
    m_volumeControl->slider()->setGeometry(12, 10, 26, std::max(0, 189 - 20));
    m_volumeControl->refresh();
}

void BottomViewController::setMusicMode(int musicMode) {
    m_musicMode = musicMode;
    if (isPad()) {
        // Hiding the section takes the tablet's menu and scaling buttons with it, as they are its
        // children.
        m_onlyMoveButtons->setVisible(!musicMode);
        if (!musicMode) view()->resize(qRound(screenSize().width()), view()->height());
    } else if (musicMode && m_volumeControl && m_parent) {
        m_volumeControl->setParent(m_parent->view());
    }
    m_musicListButton->setVisible(musicMode != 0);
    // A new music screen shows its track list: the list button starts in its "shown" state.
    setMusicListTag(musicMode != 0 ? 1 : 0);
    m_tvoutButton->setVisible(!musicMode && !isPad());
    m_resizeButton->setVisible(!musicMode);
    m_controlPannel->setMusicMode(musicMode);
    // Comes last because the tablet's title and the phone's boost button are placed according to
    // m_musicMode.
    layoutSubviews();
}

void BottomViewController::setHidden() {
    if (m_volumeControl) m_volumeControl->hide();
}

void BottomViewController::touchVolume() {
    if (toggleVolumePopup(m_volumeControl)) updateVolumeBoost();
}

void BottomViewController::updateLock() {
    setPlayerButtonImage(m_lockButton, QStringLiteral("005_player_bottom_button_lock%1_iphone.png")
                                           .arg(GetSettingValue()->rotationLock));
}

void BottomViewController::touchLock() {
    SettingValue* s = GetSettingValue();
    s->rotationLock = s->rotationLock ? 0 : 1;
    updateLock();
}

void BottomViewController::updateVolumeBoost() {
    if (isPad()) return;
    setPlayerButtonImage(m_volumeBoostButton,
                         QStringLiteral("vol_button_%1_iphone.png").arg(GetGlobalValue()->audioBoost.load()));
}

void BottomViewController::touchVolumeBoost() {
    if (isPad() || !cycleVolumeBoost(m_parent)) return;
    updateVolumeBoost();
}

void BottomViewController::touchClose() {
    if (KestrelMainView* s = KestrelMainView::mainView()) s->touchClose();
}

void BottomViewController::touchRootMenu() {
    if (m_parent) m_parent->showRootMenu(m_parent);
}

void BottomViewController::touchScaling() {
    if (m_parent) m_parent->scaleChange();
}

void BottomViewController::touchTVOut() {
    if (m_parent) m_parent->touchTVOut();
}

void BottomViewController::setMusicListTag(int tag) {
    // The tag is both the button's state, which touchMusicList() reads back and flips, and the
    // number in its image name, so the two must change together.
    m_musicListButton->setProperty("tag", tag);
    setPlayerButtonImage(m_musicListButton, QStringLiteral("005_musicplayer_button_list%1").arg(tag) +
                                                deviceImageSuffix());
}

void BottomViewController::touchMusicList() {
    const int tag = m_musicListButton->property("tag").toInt() ? 0 : 1;
    setMusicListTag(tag);
    // The music screen shows or hides its list panel by the button's tag.
    if (KestrelMainView* s = KestrelMainView::mainView(); s && s->musicView())
        s->musicView()->showMusicList(tag != 0);
}

void BottomViewController::connectedTV() {
    // Makes the button usable and no more; output is switched by the screen when touchTVOut() is
    // called.
    m_tvoutButton->setEnabled(true);
}

void BottomViewController::disconnectedTV() {
    // With no second screen the record of a running external display can't hold any longer, so it
    // is cleared together with the button.
    GetGlobalValue()->externalDisplayOn = 0;
    m_tvoutButton->setEnabled(false);
}

void BottomViewController::layoutSubviews() {
    QWidget* v = view();
    QWidget* super = v->parentWidget();
    if (!super || !m_titleLabel) return;
    const QSizeF s = screenSize();
    // A square window counts as portrait. Portrait gives the phone two rows of 51, landscape one
    // row in a height of 52, each with the title's height on top.
    const bool portrait = s.height() >= s.width();
    const int height = portrait ? 102 : 52;
    if (portrait)
        portraitLayout();
    else
        landscapeLayout();
    if (!isPad()) {
        const int h = height + kTitleHeight;
        v->setGeometry(0, super->height() - h, super->width(), h);
        // Run again because both methods place the rows from the bar's own width and height, which
        // setGeometry() has just changed.
        if (portrait)
            portraitLayout();
        else
            landscapeLayout();
        m_titleLabel->setGeometry(0, 0, v->width(), kTitleHeight);
    } else {
        const int W = qRound(s.width());
        QRect title;
        if (m_musicMode)
            title = QRect(80, 0, W - 160, 44);
        else if (W < 480)
            title = QRect(50, 0, std::max(0, m_onlyMoveButtons->x() - 40), 44);
        else {
            const int margin = std::max(0, W - m_onlyMoveButtons->x());
            title = QRect(margin, 0, std::max(0, W - 2 * margin), 44);
        }
        // A faded-out bar keeps its place.
        if (platform::alpha(v) != 0) v->setGeometry(0, static_cast<int>(UIDeviceHardware::statusBarHeight()), W, 44);
        m_onlyMoveButtons->setGeometry(W - 100, 0, 100, 44);
        m_menuButton->setGeometry(56, 0, 44, 44);
        m_resizeButton->setParent(m_onlyMoveButtons);
        m_resizeButton->setGeometry(4, 0, 44, 44);
        m_resizeButton->setVisible(!m_musicMode);
        m_closeButton->setGeometry(4, 0, 44, 44);
        m_musicListButton->setGeometry(W - 52, 0, 44, 44);
        // Worked out again because the button section has just moved to W - 100, which makes the
        // margin 100. The same margin on both sides keeps the title centred: at a width of 768 it
        // runs from 100 to 668.
        if (!m_musicMode) {
            const int margin = std::max(0, W - m_onlyMoveButtons->x());
            title = W < 480 ? QRect(50, 0, std::max(0, m_onlyMoveButtons->x() - 40), 44)
                            : QRect(margin, 0, std::max(0, W - 2 * margin), 44);
        }
        m_titleLabel->setGeometry(title);
    }
}

void BottomViewController::portraitLayout() {
    QWidget* v = view();
    const int w = v->width(), h = v->height();
    if (isPad()) {
        v->resize(qRound(screenSize().width()), h);
        return;
    }
    // Rows are measured up from the bar's bottom, which leaves the title its space at the top.
    m_additionalPannel->setGeometry(0, h - 102, w, 51);
    m_controlPannel->setGeometry(0, h - 51, w, 51);
    if (m_volumeControl && m_volumeControl->parentWidget())
        m_volumeControl->setGeometry(0, qRound(screenSize().height()) - 189 - 102, 50, 189);
    const int e = qRound(screenSize().width()) - 71;
    const int y = 3;
    m_volumeButton->setGeometry(10, y, 44, 44);
    m_volumeBoostButton->setGeometry(w - 120, y, 44, 44);
    m_lockButton->setGeometry(w - 65, y, 44, 44);
    m_musicListButton->setGeometry((w - 44) / 2, y, 44, 44);
    m_tvoutButton->setGeometry(e / 3 + 10, y, 44, 44);
    m_resizeButton->setGeometry(2 * e / 3 + 10, y, 44, 44);
    // On a narrow phone the boost button makes way for the scaling button; in music mode that place is the list
    // button's, and the boost button keeps its own.
    if (!m_musicMode && std::abs(m_resizeButton->x() - m_volumeBoostButton->x()) < 44)
        m_volumeBoostButton->move(e / 3 + 60, y);
}

void BottomViewController::landscapeLayout() {
    QWidget* v = view();
    const int w = v->width(), h = v->height();
    if (isPad()) {
        if (m_musicMode) v->resize(qRound(screenSize().width()), h);
        return;
    }
    m_additionalPannel->setGeometry(0, h - 51, w, 51);
    // The transport panel lies over the middle half of the button row, so it is raised to get its
    // own clicks, and the other buttons keep to the outer quarters.
    m_controlPannel->setGeometry(w / 4, h - 51, w / 2, 51);
    m_controlPannel->raise();
    if (m_volumeControl && m_volumeControl->parentWidget())
        m_volumeControl->setGeometry(0, qRound(screenSize().height()) - 189 - 51 - 1, 50, 189);
    // Offsets scale from a width of 480, where the shift is 0. At 667 the ratio is about 1.39 and
    // the shift 46: TV-out goes to 50 + 46 - 8 = 88, and scaling to 582 + 8 - 46 - 10 = 534, clear
    // of the transport panel between 166 and 499.
    const double s = screenSize().width() / 480.0;
    const int A = static_cast<int>((screenSize().width() - 480) / 4);
    const int y = 3;
    m_volumeButton->setGeometry(0, y, 44, 44);
    m_lockButton->setGeometry(w - 53, y, 44, 44);
    m_tvoutButton->setGeometry(qRound(70 / s), y, 44, 44);
    m_tvoutButton->move(m_tvoutButton->x() + A - 8, y);
    m_resizeButton->setGeometry(qRound(w - 118 / s), y, 44, 44);
    m_resizeButton->move(m_resizeButton->x() + 8 - A - (A > 0 ? 10 : 0), y);
    // The two can share a place because setMusicMode() shows the list button in music mode and the
    // scaling button outside it.
    m_musicListButton->setGeometry(m_resizeButton->geometry());
    m_volumeBoostButton->setGeometry(44, y, 44, 44);
}
