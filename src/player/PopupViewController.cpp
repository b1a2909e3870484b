// The core's headers before Qt's: Qt defines "slots" as a macro.
#include "engine/ar_renderer.h"
#include "engine/ks_decoder.h"

#include "player/PopupViewController.h"

#include "engine/KSMainPlayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Switch.h"
#include "player/InfoViewController.h"
#include "player/PlayerHost.h"
#include "player/SubtitleViewController.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QEvent>
#include <cmath>
#include <cstring>

namespace {

constexpr double kFade = 0.3;
// QSlider holds integers, so a position from 0 to 1 is stored as 0 to 1000. One step changes a
// stored colour value by 0.001.
constexpr int kSliderSteps = 1000;

// Every selector hangs on the object name contentView, which loadView gives the panel; a panel
// with another name would lose the whole look.
const char* const kPanelStyle =
    "#contentView { background-color: rgba(22,23,26,235); border: 1px solid #4a4a50; border-radius: 10px; }"
    "#contentView QLabel { color: #e8e8ea; background: transparent; }"
    "#contentView QPushButton { color: #ececec; background: rgba(255,255,255,28); border: 1px solid #4a4a50;"
    " border-radius: 6px; font-size: 13px; padding: 0 4px; }"
    "#contentView QPushButton:checked { background: #e0433a; border-color: #e0433a; color: white; }"
    "#contentView QPushButton:pressed { background: rgba(255,255,255,70); }"
    "#contentView QPushButton:disabled { color: #6a6a6e; }";

// The order matters: popupMenu needs the panel that loading builds, and createBackButton takes its
// size from the view, which popupMenu has just fitted to the host.
template <class T> T* start(T* popup) {
    popup->view(); // loads it: builds the panel, then viewDidLoad
    popup->popupMenu();
    popup->createBackButton();
    return popup;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// The host

PopupViewController* PopupViewController::colorView(PlayerHost* parent) {
    return parent ? start(new ColorViewController(parent)) : nullptr;
}
PopupViewController* PopupViewController::infoView(PlayerHost* parent) {
    return parent ? start(new InfoViewController(parent)) : nullptr;
}
PopupViewController* PopupViewController::subtitleView(PlayerHost* parent) {
    return parent ? start(new SubtitleViewController(parent)) : nullptr;
}
PopupViewController* PopupViewController::speedView(PlayerHost* parent, QWidget* connect, QPointF offset) {
    if (!parent) return nullptr;
    auto* popup = new SpeedViewController(parent);
    // Must come before start(), because popupMenu places the panel at once and would otherwise use
    // the host's default position.
    popup->setConnectView(connect, offset);
    return start(popup);
}
PopupViewController* PopupViewController::speedView(PlayerHost* parent) {
    return parent ? start(new SpeedViewController(parent)) : nullptr;
}
PopupViewController* PopupViewController::speedBottomView(PlayerHost* parent) {
    return parent ? start(new SpeedViewBottomController(parent)) : nullptr;
}

// The popup's hold on itself is its QObject parent, the player screen: a popup still open when the screen goes
// goes with it.
PopupViewController::PopupViewController(const QString& nibName, PlayerHost* parent)
    : platform::ViewController(platform::ViewController::deviceNibName(nibName), parent), m_parent(parent) {}

PopupViewController::~PopupViewController() = default;

// Without a focus policy of its own, a pressed button leaves keyboard focus where it was.
QPushButton* PopupViewController::makeButton(const char* name, const QString& text, QWidget* parent, bool checkable) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    b->setCheckable(checkable);
    return b;
}

// Despite its name, pointSize is applied as a pixel size, so the text does not scale with the
// screen's dots per inch.
QLabel* PopupViewController::makeLabel(const char* name, const QString& text, QWidget* parent, int pointSize) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    QFont f = l->font();
    f.setPixelSize(pointSize);
    l->setFont(f);
    return l;
}

// The view is set before buildContent runs, and the panel gets its object name before its style
// sheet, whose selectors depend on that name. A null panel is accepted: the popup then has no
// content to style or place.
void PopupViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(nibName());
    v->setAttribute(Qt::WA_StyledBackground, false);
    setView(v);
    m_contentView = buildContent(v);
    if (m_contentView) {
        m_contentView->setObjectName(QStringLiteral("contentView"));
        m_contentView->setAttribute(Qt::WA_StyledBackground, true);
        m_contentView->setStyleSheet(QLatin1String(kPanelStyle));
    }
}

// Returns without showing anything when the host or its view is missing. The event filter makes
// the popup follow the host's later resizes until done() removes it. Alpha goes to 0 before
// show(), so the panel does not flash at full strength ahead of the fade.
void PopupViewController::popupMenu() {
    QWidget* v = view();
    QWidget* host = m_parent ? m_parent->view() : nullptr;
    if (!host) return;
    v->setParent(host);
    v->setGeometry(host->rect());
    host->installEventFilter(this);
    platform::setAlpha(v, 0);
    v->raise();
    v->show();
    placeContent();
    platform::animate(kFade, [v] { platform::setAlpha(v, 1); });
}

// lower() puts the button beneath the panel, so presses on the panel's controls reach them and
// only presses outside reach the button. It reacts to pressed rather than clicked, so the popup
// starts closing as the finger goes down.
void PopupViewController::createBackButton() {
    QWidget* v = view();
    m_newButton = new QPushButton(v);
    m_newButton->setObjectName(QStringLiteral("newButton"));
    m_newButton->setFlat(true);
    m_newButton->setFocusPolicy(Qt::NoFocus);
    m_newButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    m_newButton->setGeometry(v->rect());
    m_newButton->lower();
    m_newButton->show();
    connect(m_newButton, &QPushButton::pressed, this, [this] { done(); });
}

// Only the host view's resize matters here. The isViewLoaded() test avoids loading the view from
// inside an event, and the event is passed on so that the host still handles its own resize.
bool PopupViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && m_parent && watched == m_parent->view() && isViewLoaded() && !m_closing)
        view()->setGeometry(m_parent->view()->rect());
    return platform::ViewController::eventFilter(watched, event);
}

// Both must follow a size change: an old back button would leave part of the view where a press
// does not close the popup, and the panel's x depends on the width.
void PopupViewController::viewDidLayoutSubviews() {
    if (m_newButton) m_newButton->setGeometry(view()->rect());
    placeContent();
}

// Only x is computed; y stays as buildContent set it. With a width of 800 and a 300-wide panel, a
// tablet or a phone on its side gives 800 - 300 - 50 = 450; an upright phone 390 wide gives (390 -
// 300) / 2 = 45. A panel too wide for the view is held at x = 0.
void PopupViewController::placeContent() {
    if (!m_contentView) return;
    const double width = shell::isiPhoneX() ? UIDeviceHardware::areaRect().width() : shell::currentScreenWidth();
    const double w = std::min(width, static_cast<double>(view()->width()));
    const int panel = m_contentView->width();
    int x;
    if (shell::isPadScreen())
        x = static_cast<int>(w - panel - 50);
    else if (shell::currentScreenWidth() < shell::currentScreenHeight())
        x = static_cast<int>((w - panel) / 2);
    else
        x = static_cast<int>(w - panel - 50);
    m_contentView->move(std::max(0, x), m_contentView->y());
}

// Runs once: m_closing turns away a second press or call during the fade. The popup object
// outlives this call, since it is deleted only after the fade ends.
void PopupViewController::done() {
    if (m_closing) return;
    m_closing = true;
    QPointer<PlayerHost> parent = m_parent;
    QPointer<PopupViewController> self = this;
    // Both pointers are guarded because either object may be gone when the block runs. If the
    // popup has gone but the host has not, the host receives a null popup.
    platform::dispatchMain([parent, self] {
        if (parent) parent->popupViewEnd(self.data());
    });
    if (m_parent && m_parent->view()) m_parent->view()->removeEventFilter(this);
    if (m_newButton) m_newButton->disconnect(this);
    QWidget* v = view();
    platform::animate(
        kFade, [v] { platform::setAlpha(v, 0); },
        [self](bool) {
            if (!self) return;
            delete self->m_newButton.data();
            // deleteLater leaves the deletion to the event loop, so the controller is not
            // destroyed while this callback is still using it.
            self->deleteLater(); // the view goes with its controller
        });
}

// ---------------------------------------------------------------------------------------------------------------
// Picture colour

namespace {
// The three tables share one index with m_button, m_selected and the first four slots of
// colorEffect and colorValues. Reordering one alone would make a button edit another control's
// value.
const char* const kControlNames[4] = {"BRIGHTNESS", "CONTRAST", "SATURATION", "BACKLIGHT"};
const char* const kButtonNames[4] = {"brightBtn", "contrastBtn", "satruationBtn", "backlightBtn"};
const char* const kButtonTexts[4] = {"Brightness", "Contrast", "Saturation", "Backlight"};
} // namespace

ColorViewController::ColorViewController(PlayerHost* parent, const QString& nibName)
    : PopupViewController(nibName, parent) {}

QWidget* ColorViewController::buildContent(QWidget* view) {
    const bool pad = platform::Device::current().isPad();
    auto* panel = new QWidget(view);
    panel->setGeometry(0, pad ? 90 : 70, 300, 210);
    m_controlView = new QWidget(panel);
    m_controlView->setObjectName(QStringLiteral("controlView"));
    m_controlView->setGeometry(0, 44, 300, 166);
    for (int i = 0; i < 4; ++i) {
        m_button[i] =
            makeButton(kButtonNames[i], platform::localized(QLatin1String(kButtonTexts[i])), m_controlView, true);
        // Buttons start at x = 8, 80, 152 and 224, so the last one ends at 292, inside the
        // 300-wide panel.
        m_button[i]->setGeometry(8 + i * 72, 6, 68, 30);
        connect(m_button[i], &QPushButton::clicked, this, [this, i] { selectButton(i); });
    }
    m_selectLabel = makeLabel("selectLabel", QString(), m_controlView, 13);
    m_selectLabel->setGeometry(12, 48, 180, 22);
    m_label = makeLabel("label", QString(), m_controlView, 15);
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_label->setGeometry(196, 48, 92, 22);
    m_slider = new QSlider(Qt::Horizontal, m_controlView);
    m_slider->setObjectName(QStringLiteral("slider"));
    m_slider->setRange(0, kSliderSteps);
    m_slider->setFocusPolicy(Qt::NoFocus);
    m_slider->setGeometry(12, 80, 276, 34);
    // Connected after setRange and after m_label exists, since sliderValueChanged writes to the
    // label.
    connect(m_slider, &QSlider::valueChanged, this, [this] { sliderValueChanged(); });
    m_labelButton = makeButton("labelButton", platform::localized(QStringLiteral("Reset")), m_controlView);
    m_labelButton->setGeometry(104, 124, 92, 32);
    connect(m_labelButton, &QPushButton::clicked, this, [this] { clickLabelButton(); });

    auto* title = makeLabel("colorTitle", platform::localized(QStringLiteral("ColorControl")), panel, 15);
    title->setGeometry(12, 8, 200, 28);
    m_switch = new platform::Switch(panel);
    m_switch->setObjectName(QStringLiteral("colorEnableSwitch"));
    m_switch->setGeometry(237, 7, 51, 31);
    connect(m_switch, &platform::Switch::valueChanged, this, [this] { switchChanged(); });
    return panel;
}

// Takes a private copy of the record and releases the lock at once, so the record is not held
// while the popup is open; done() writes the edits back. Without a record the copy stays zeroed,
// which means a centred slider and the switch off, and nothing is saved on closing.
void ColorViewController::viewDidLoad() {
    PlayerHost* host = parentHost();
    if (host) {
        if (FileInfo* info = host->CreateFileInfoWithLock()) {
            // A byte copy, so FileInfo must remain plain data without members that own memory.
            std::memcpy(&m_tempFileInfo, info, sizeof(FileInfo));
            m_haveRecord = true;
            ReleaseFileInfoWithUnlock();
        }
    }
    // This already writes colorValues[0] through sliderValueChanged, even for a file with colour
    // control off. The updateEnable() call at the end must therefore stay after it: it clears the
    // live values again when the switch is off.
    selectButton(0);
    // The screen's backlight cannot be set from here: its control stays disabled, as on systems without it.
    m_button[3]->setEnabled(false);
    m_switch->setOn(m_fileInfo->useColorEffect != 0);
    KSMainPlayer* player = host ? host->player() : nullptr;
    if (player && (player->is_hybrid() || player->is_quicktime()) &&
        (shell::systemVersion() < 6 || UIDeviceHardware::performance() <= 2)) {
        // The forced off state goes further than the switch: updateEnable() copies it to
        // useColorEffect, and done() then stores it in the file's record.
        m_switch->setOn(false);
        m_switch->setEnabled(false);
    }
    updateEnable();
}

double ColorViewController::sliderPosition() const {
    return m_slider ? static_cast<double>(m_slider->value()) / kSliderSteps : 0.5;
}

// QSlider signals only a real change. When two controls share a position, switching between them
// moves nothing, so the update is called directly; otherwise the label and live value would not be
// refreshed. Positions are clamped and rounded: 0.6234 becomes step 623, and 1.2 becomes 1000.
void ColorViewController::setSliderPosition(double position) {
    const int v = static_cast<int>(std::lround(std::clamp(position, 0.0, 1.0) * kSliderSteps));
    if (m_slider->value() == v)
        sliderValueChanged();
    else
        m_slider->setValue(v); // valueChanged runs sliderValueChanged
}

void ColorViewController::selectButton(int index) {
    if (index < 0 || index > 3) return;
    // Set before the slider moves, because sliderValueChanged stores into the slot m_selected
    // names; the other way round, the new control's value would overwrite the old one's.
    m_selected = index;
    for (int i = 0; i < 4; ++i)
        m_button[i]->setChecked(i == index);
    m_slider->setEnabled(index != 3);
    m_selectLabel->setText(QLatin1String(kControlNames[index]));
    // Stored values are centred on 0 and slider positions on 0.5: a stored 0.25 becomes position
    // 0.75. The value is also written back rounded to the slider's step.
    setSliderPosition(m_fileInfo->colorEffect[index] + 0.5);
}

QString ColorViewController::valueText(double position) {
    // The tiny nudge away from zero makes up for binary fractions. Position 0.57 gives
    // 6.999999999999995, which would be cut to 6; with the nudge it shows +7. Small negatives lose
    // their sign: 0.496 gives -0.4, cut to 0 and shown as +0.
    const int v = static_cast<int>(std::trunc((position - 0.5) * 100 + (position >= 0.5 ? 1e-9 : -1e-9)));
    return v < 0 ? QString::asprintf("%d", v) : QString::asprintf("+%d", v);
}

// Each move goes to two places: colorValues, the global values, and the popup's copy, which done()
// saves. The redraw comes last so that it follows both writes.
void ColorViewController::sliderValueChanged() {
    const double position = sliderPosition();
    const float v = static_cast<float>(position - 0.5);
    m_label->setText(valueText(position));
    GetGlobalValue()->colorValues[m_selected] = v;
    m_fileInfo->colorEffect[m_selected] = v;
    QPointer<PlayerHost> host = parentHost();
    if (host) host->redrawRenderView();
}

// Resets only the selected control; position 0.5 stores the neutral value 0.
void ColorViewController::clickLabelButton() {
    setSliderPosition(0.5);
}

void ColorViewController::updateEnable() {
    GlobalValue* g = GetGlobalValue();
    if (m_switch->isOn()) {
        m_controlView->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        m_controlView->setEnabled(true);
        platform::setAlpha(m_controlView, 1.0);
        for (int i = 0; i < 8; ++i)
            g->colorValues[i] = m_fileInfo->colorEffect[i];
        m_fileInfo->useColorEffect = 1;
    } else {
        m_controlView->setEnabled(false);
        platform::setAlpha(m_controlView, 0.5);
        // Only the global values are zeroed. The copy keeps its colorEffect, so turning the switch
        // back on restores the earlier settings, and closing while off still saves them.
        for (int i = 0; i < 8; ++i)
            g->colorValues[i] = 0;
        m_fileInfo->useColorEffect = 0;
    }
}

// updateEnable() runs first so that the global values already match the switch when the host is
// told. The host pointer is guarded because the screen may close before the block runs.
void ColorViewController::switchChanged() {
    updateEnable();
    const int on = m_switch->isOn() ? 1 : 0;
    QPointer<PlayerHost> host = parentHost();
    platform::dispatchMain([host, on] {
        if (host) host->colorControlChanged(on);
    });
}

// Saves before the base class starts closing, and the isClosing() test keeps a repeated call from
// saving twice. The record is fetched again and only the two colour fields are copied, so changes
// made to its other fields while the popup was open survive. If no record comes back, the popup
// still closes.
void ColorViewController::done() {
    if (isClosing()) return;
    if (PlayerHost* host = parentHost(); host && m_haveRecord) {
        if (FileInfo* info = host->CreateFileInfoWithLock()) {
            info->useColorEffect = m_fileInfo->useColorEffect;
            std::memcpy(info->colorEffect, m_fileInfo->colorEffect, sizeof(info->colorEffect));
            // Written while the record is still locked, so the release must stay after it.
            WriteSingleFileInfo(info);
            ReleaseFileInfoWithUnlock();
        }
    }
    PopupViewController::done();
}

// ---------------------------------------------------------------------------------------------------------------
// Speed

SpeedViewController::SpeedViewController(PlayerHost* parent, const QString& nibName)
    : PopupViewController(nibName, parent) {}

QString SpeedViewController::speedText(float speed) {
    // Gives two decimals, so 1.5 reads 1.50x and the small float errors of repeated 0.1 steps stay
    // hidden.
    return QString::asprintf("%01.2fx", speed);
}

void SpeedViewController::setConnectView(QWidget* view, QPointF offset) {
    m_connectView = view;
    m_offset = offset;
}

QWidget* SpeedViewController::buildContent(QWidget* view) {
    auto* panel = new QWidget(view);
    panel->setGeometry(0, platform::Device::current().isPad() ? 90 : 70, 236, 96);
    auto* title = makeLabel("speedTitle", platform::localized(QStringLiteral("Speed")), panel, 13);
    title->setGeometry(12, 6, 120, 20);
    m_label = makeLabel("label", QString(), panel, 17);
    m_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_label->setGeometry(124, 6, 100, 22);
    auto* down = makeButton("speedDecrease", QStringLiteral("\u2212"), panel);
    down->setGeometry(12, 40, 64, 44);
    // Despite its name this is the reset button, and its text stays fixed; the current speed
    // appears in m_label.
    m_speedLabel = makeButton("speedReset", QStringLiteral("1.0x"), panel);
    m_speedLabel->setGeometry(86, 40, 64, 44);
    auto* up = makeButton("speedIncrease", QStringLiteral("+"), panel);
    up->setGeometry(160, 40, 64, 44);
    connect(down, &QPushButton::clicked, this, [this] { speedDecrease(); });
    connect(m_speedLabel, &QPushButton::clicked, this, [this] { speedReset(); });
    connect(up, &QPushButton::clicked, this, [this] { speedIncrease(); });
    return panel;
}

void SpeedViewController::viewDidLoad() {
    KSMainPlayer* player = parentHost() ? parentHost()->player() : nullptr;
    // Without a player the popup falls back to the global speed scale.
    showSpeed(player ? player->rate() : get_speed_scale());
}

void SpeedViewController::showSpeed(float speed) {
    m_label->setText(speedText(speed));
}

// The player's rate is the speed asked for: the system player's pipeline and the speed clock take a step only once
// the steps have stopped.
void SpeedViewController::speedDecrease() {
    KSMainPlayer* player = parentHost() ? parentHost()->player() : nullptr;
    if (player) player->setRate(player->rate() - 0.1f);
    // The rate is read back after setRate, so the label shows what the player reports rather than
    // the sum asked for. Without a player a press changes nothing and only refreshes the label.
    showSpeed(player ? player->rate() : get_speed_scale());
}

void SpeedViewController::speedIncrease() {
    KSMainPlayer* player = parentHost() ? parentHost()->player() : nullptr;
    if (player) player->setRate(player->rate() + 0.1f);
    showSpeed(player ? player->rate() : get_speed_scale());
}

void SpeedViewController::speedReset() {
    KSMainPlayer* player = parentHost() ? parentHost()->player() : nullptr;
    // Sets exactly 1.0, which also drops any rounding error built up by the 0.1 steps.
    if (player) player->setRate(1.0f);
    showSpeed(1.0f);
}

void SpeedViewController::placeContent() {
    QWidget* panel = contentView();
    if (!panel) return;
    // Also taken when the connect view has been destroyed since, as its guarded pointer is then
    // null.
    if (!m_connectView) {
        PopupViewController::placeContent();
        return;
    }
    // The connect view's frame, in the popup's coordinates (it may sit deep inside the bars).
    const QPoint at = view()->mapFromGlobal(m_connectView->mapToGlobal(QPoint(0, 0)));
    // The offset x marks the panel's right edge, measured from the connect view's left. With that
    // view at (700, 40) and an offset of (44, 30), the edge is at 744 and the 236-wide panel sits
    // at (508, 70). Unlike the base placement, this sets y too.
    const int right = at.x() + static_cast<int>(m_offset.x());
    panel->move(std::max(0, right - panel->width()), std::max(0, at.y() + static_cast<int>(m_offset.y())));
}

void SpeedViewBottomController::placeContent() {
    QWidget* panel = contentView();
    if (!panel) return;
    // Above the bottom bar, at the right.
    const int bottom = std::max(PlayerHost::bottomBarSize(), 44);
    // While the bars are hidden bottomBarSize() is 0, so 44 is kept free instead. In a 1024 by 768
    // view the 236 by 96 panel then lands at x = 1024 - 236 - 20 = 768 and y = 768 - 44 - 96 - 10
    // = 618.
    panel->move(std::max(0, view()->width() - panel->width() - 20),
                std::max(0, view()->height() - bottom - panel->height() - 10));
}
