/*
 * Shows a page for restyling two caption profiles in colour, outline, size and position, with a
 * live preview above the controls. loadView makes the widgets, viewDidLoad wires them and creates
 * the preview, and viewDidLayoutSubviews places them for the current window size. A style or
 * stepper press picks the active profile's field by m_selectedCaption, writes it straight into the
 * settings that GetSettingValue returns, then passes the value to the preview. There is no
 * separate apply step: the back button dismisses the page and posts a notification.
 */
#include "player/SubtitleSetting.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Graphics.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"

#include <algorithm>

namespace {

constexpr int kTopBar = 44;
constexpr float kMaxFontSize = 36;
constexpr float kMinFontSize = 6;
constexpr float kPositionStep = 5;
// Upper bounds for the stored position, applied by posUp and posDown according to the device type.
constexpr float kMaxPositionPad = 854;
constexpr float kMaxPositionPhone = 350;

const char* const kWhiteImage = "004_setting_subtitle_control_button_text_white.png";
const char* const kBlackImage = "004_setting_subtitle_control_button_text_black.png";
const char* const kBorderImage = "004_setting_subtitle_control_button_text_border.png";
const char* const kShadowImage = "004_setting_subtitle_control_button_text_shadow.png";

// The :checked rule concerns the two profile buttons, the ones made checkable. The :pressed rule
// stands last so that its background wins while a checked button is held down.
const char* const kButtonStyle =
    "QPushButton { color: #ececec; background: rgba(255,255,255,28); border: 1px solid #4a4a50; border-radius: 6px;"
    " font-size: 15px; }"
    "QPushButton:checked { background: #e0433a; border-color: #e0433a; color: white; }"
    "QPushButton:pressed { background: rgba(255,255,255,70); }";

} // namespace

SubtitleSetting::SubtitleSetting(const QString& nibName) : platform::ViewController(nibName) {}

SubtitleSetting::~SubtitleSetting() = default;

bool SubtitleSetting::isPadPage() const {
    return platform::Device::current().isPad();
}

// The name becomes the Qt object name, which is the key that button() searches by. NoFocus keeps a
// click from moving keyboard focus to the button.
QPushButton* SubtitleSetting::makeButton(const char* name, const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QLatin1String(kButtonStyle));
    return b;
}

// Searches the whole widget tree under the page and gives nullptr when no push button has that
// name. The cast lets this const method call view().
QPushButton* SubtitleSetting::button(const char* name) const {
    return const_cast<SubtitleSetting*>(this)->view()->findChild<QPushButton*>(QLatin1String(name));
}

// Creates the widgets without positions or click handlers; the preview is not made here but in
// viewDidLoad.
void SubtitleSetting::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("SubtitleSetting"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    // The selectors match object names, so the names set below must stay the same as those written
    // here, or the widgets lose their colours.
    v->setStyleSheet(QStringLiteral("#SubtitleSetting { background-color: rgb(24,25,28); }"
                                    "#topBar { background-color: #111112; border-bottom: 1px solid #3d3d40; }"
                                    "#SubtitleSetting > #subView { background-color: rgb(8,9,11); }"
                                    "#panel { background-color: rgb(32,33,37); }"
                                    "#panel QLabel { color: #b8b8bc; font-size: 13px; }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_backButton = new QPushButton(QStringLiteral("\u2039 ") + platform::localized(QStringLiteral("Back")), m_topBar);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    m_backButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30);"
                                               " border: none; border-radius: 4px; padding: 0 8px; }"));
    m_topTitle = new QLabel(m_topBar);
    m_topTitle->setObjectName(QStringLiteral("top_title"));
    m_topTitle->setAlignment(Qt::AlignCenter);
    m_topTitle->setStyleSheet(QStringLiteral("color: #ececec; font-size: 17px; font-weight: bold;"));

    m_subView = new QWidget(v);
    m_subView->setObjectName(QStringLiteral("subView"));
    m_subView->setAttribute(Qt::WA_StyledBackground, true);
    m_backgroundImage = new QLabel(m_subView);
    m_backgroundImage->setObjectName(QStringLiteral("backgroundImage"));
    m_backgroundImage->setScaledContents(true);
    // The label exists on phones too but stays hidden there, so the layout code can size it
    // without a device check.
    m_backgroundImage->setVisible(isPadPage());

    m_panel = new QWidget(v);
    m_panel->setObjectName(QStringLiteral("panel"));
    m_panel->setAttribute(Qt::WA_StyledBackground, true);
    m_captionButton1 = makeButton("captionButton1", platform::localized(QStringLiteral("CaptionProfile1")), m_panel);
    m_captionButton2 = makeButton("captionButton2", platform::localized(QStringLiteral("CaptionProfile2")), m_panel);
    // setChecked has no effect on a button that is not checkable, and selectCaption relies on it
    // to show the active profile.
    m_captionButton1->setCheckable(true);
    m_captionButton2->setCheckable(true);
    m_colorButton = makeButton("colorButton", QString(), m_panel);
    m_borderButton = makeButton("borderButton", QString(), m_panel);
    m_sizeLabel = new QLabel(platform::localized(QStringLiteral("CaptionSizeTitle")), m_panel);
    m_sizeLabel->setObjectName(QStringLiteral("sizeTitle"));
    m_sizeLabel->setAlignment(Qt::AlignCenter);
    m_posLabel = new QLabel(platform::localized(QStringLiteral("CaptionPositionTitle")), m_panel);
    m_posLabel->setObjectName(QStringLiteral("positionTitle"));
    m_posLabel->setAlignment(Qt::AlignCenter);
    m_sizeDown = makeButton("fontSizeDown", QStringLiteral("A\u2212"), m_panel);
    m_sizeUp = makeButton("fontSizeUp", QStringLiteral("A+"), m_panel);
    m_posDown = makeButton("posDown", QStringLiteral("\u25BC"), m_panel);
    m_posUp = makeButton("posUp", QStringLiteral("\u25B2"), m_panel);
    setView(v);
}

void SubtitleSetting::viewDidLoad() {
    connect(m_backButton, &QPushButton::clicked, this, [this] { pressedBackButton(m_backButton); });
    connect(m_captionButton1, &QPushButton::clicked, this, [this] { subtitle1Switch(m_captionButton1); });
    connect(m_captionButton2, &QPushButton::clicked, this, [this] { subtitle2Switch(m_captionButton2); });
    connect(m_colorButton, &QPushButton::clicked, this, [this] { colorChange(m_colorButton); });
    connect(m_borderButton, &QPushButton::clicked, this, [this] { outlineChange(m_borderButton); });
    connect(m_sizeUp, &QPushButton::clicked, this, [this] { fontSizeUp(m_sizeUp); });
    connect(m_sizeDown, &QPushButton::clicked, this, [this] { fontSizeDown(m_sizeDown); });
    connect(m_posUp, &QPushButton::clicked, this, [this] { posUp(m_posUp); });
    connect(m_posDown, &QPushButton::clicked, this, [this] { posDown(m_posDown); });

    setBackground(interfaceOrientation());
    m_topTitle->setText(platform::localized(QStringLiteral("ClosedCaption")));
    const SettingValue* s = GetSettingValue();
    // These two calls run before the preview exists and so rely on the null checks in selectWhite
    // and selectOutline. The preview gets its first values from initMode below.
    selectWhite(s->captionColor == 0);
    selectOutline(s->captionOutline == 0);
    m_fontSize = s->captionSize;

    // The preview stands over the background picture (index 1 of the inner view).
    m_captionView = new CaptionView;
    m_captionView->setParent(this);
    QWidget* preview = m_captionView->view();
    preview->setParent(m_subView);
    preview->raise();
    // Qt hides a widget when its parent changes, so it has to be shown again explicitly.
    preview->show();
    m_captionView->settingMode();
    m_captionView->initMode(s->captionOutline, s->captionSize, s->captionColor);
    m_captionView->setInvert(0);
    m_captionView->setPosition(s->captionPosition);
    m_captionView->setText(platform::localized(QStringLiteral("CaptionSettingText")));
    // Must come after the preview is created, because selectCaption uses m_captionView without a
    // null check.
    selectCaption(0);
    viewDidLayoutSubviews();
}

// Recomputes all geometry from the current view size, so it can be run again after any resize. It
// returns at once if loadView has not built the widgets yet.
void SubtitleSetting::viewDidLayoutSubviews() {
    if (!m_topBar) return;
    const bool pad = isPadPage();
    // The page covers the whole window; its own bar starts below the status strip.
    const int top = isBeingDismissed() ? 0 : static_cast<int>(shell::statusBarHeight());
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, top, W, kTopBar);
    m_backButton->setGeometry(6, 6, 90, 32);
    // Keeps 100 pixels free on both sides so the title stays centred and clear of the back button,
    // which ends at x = 96. A window 400 wide gives a title 200 wide.
    m_topTitle->setGeometry(100, 0, std::max(0, W - 200), kTopBar);

    // Controls: two rows on a wide screen; on a narrow phone the style buttons and the steppers each take a row.
    const int rowH = pad ? 52 : 44, gap = 8;
    const bool narrow = W < 560;
    const int rows = narrow ? 4 : 2;
    // One gap above, below and between the rows: a narrow phone needs 4 * 44 + 5 * 8 = 216, a wide
    // pad 2 * 52 + 3 * 8 = 128. The preview area gets the height left between the top bar and this
    // panel, never less than 0.
    const int panelH = rows * rowH + (rows + 1) * gap;
    m_panel->setGeometry(0, H - panelH, W, panelH);
    m_subView->setGeometry(0, top + kTopBar, W, std::max(0, H - panelH - top - kTopBar));
    m_backgroundImage->setGeometry(m_subView->rect());
    setBackground(interfaceOrientation()); // a resize of the window is how the device turns here

    // Splits the width into equal cells with a gap on both sides of each. With W = 400 and three
    // items, a cell is (400 - 32) / 3 = 122 wide and the cells start at 8, 138 and 268; the pixels
    // lost in the division stay at the right edge. The list must not be empty, since its size is
    // the divisor.
    auto placeRow = [&](int row, const QList<QWidget*>& items) {
        const int n = static_cast<int>(items.size());
        const int cellW = (W - (n + 1) * gap) / n;
        for (int i = 0; i < n; ++i)
            items[i]->setGeometry(gap + i * (cellW + gap), gap + row * (rowH + gap), cellW, rowH);
    };
    if (narrow) {
        placeRow(0, {m_captionButton1, m_captionButton2});
        placeRow(1, {m_colorButton, m_borderButton});
        placeRow(2, {m_sizeLabel, m_sizeDown, m_sizeUp});
        placeRow(3, {m_posLabel, m_posDown, m_posUp});
    } else {
        placeRow(0, {m_captionButton1, m_captionButton2, m_colorButton, m_borderButton});
        placeRow(1, {m_sizeLabel, m_sizeDown, m_sizeUp, m_posLabel, m_posDown, m_posUp});
    }
    const QSize iconSize(88, 44);
    m_colorButton->setIconSize(iconSize);
    m_borderButton->setIconSize(iconSize);
    // A layout pass may come before viewDidLoad has made the preview, hence the check.
    if (m_captionView) m_captionView->reposition();
}

int SubtitleSetting::supportedInterfaceOrientations() const {
    return shell::fullScreenOrientationMask();
}

// Uses the orientation being turned to, as passed in, rather than asking interfaceOrientation().
void SubtitleSetting::willRotateToInterfaceOrientation(int orientation, double) {
    setBackground(orientation);
}

// This and the three accessors below return a reference into the settings themselves, so assigning
// to the result changes the stored value of the active profile. The choice is made at the call, so
// a reference kept across selectCaption would still point at the previous profile.
float& SubtitleSetting::sizeField() const {
    SettingValue* s = GetSettingValue();
    return m_selectedCaption ? s->closedCaptionSize : s->captionSize;
}
int32_t& SubtitleSetting::outlineField() const {
    SettingValue* s = GetSettingValue();
    return m_selectedCaption ? s->closedCaptionOutline : s->captionOutline;
}
int32_t& SubtitleSetting::colorField() const {
    SettingValue* s = GetSettingValue();
    return m_selectedCaption ? s->closedCaptionColor : s->captionColor;
}
float& SubtitleSetting::positionField() const {
    SettingValue* s = GetSettingValue();
    return m_selectedCaption ? s->closedCaptionPosition : s->captionPosition;
}

void SubtitleSetting::subtitle1Switch(QObject*) {
    selectCaption(0);
}

void SubtitleSetting::subtitle2Switch(QObject*) {
    selectCaption(1);
}

// Makes a profile active and reloads the preview from its fields; any nonzero n means the second
// one. m_selectedCaption has to be set first, because the field accessors below read it.
void SubtitleSetting::selectCaption(int n) {
    m_selectedCaption = n ? 1 : 0;
    // Qt toggles a checkable button on a click, so pressing the active profile would uncheck it.
    // Setting both states again restores the highlight, and setChecked does not emit clicked, so
    // the handler is not re-entered.
    m_captionButton1->setChecked(m_selectedCaption == 0);
    m_captionButton2->setChecked(m_selectedCaption == 1);
    // Refreshes the working copy that the size buttons step from; without this the next press
    // would carry the other profile's size over.
    m_fontSize = sizeField();
    m_captionView->initMode(outlineField(), sizeField(), colorField());
    m_captionView->setInvert(m_selectedCaption);
    m_captionView->setPosition(positionField());
}

// Stores the colour as 0 for white and 1 for black in the active profile, and changes the button
// picture and the preview to match.
void SubtitleSetting::selectWhite(bool flag) {
    m_colorImage = QLatin1String(flag ? kWhiteImage : kBlackImage);
    m_colorButton->setIcon(platform::imageNamed(m_colorImage));
    // Keeps the picture's file name on the button as a dynamic property, since the icon is set
    // from an image and not from the name.
    m_colorButton->setProperty("image", m_colorImage);
    colorField() = flag ? 0 : 1;
    if (m_captionView) m_captionView->setColor(colorField());
}

// Works like selectWhite for the edge style: 0 is stored with the border picture, 1 with the
// shadow picture.
void SubtitleSetting::selectOutline(bool flag) {
    m_borderImage = QLatin1String(flag ? kBorderImage : kShadowImage);
    m_borderButton->setIcon(platform::imageNamed(m_borderImage));
    m_borderButton->setProperty("image", m_borderImage);
    outlineField() = flag ? 0 : 1;
    if (m_captionView) m_captionView->setMode(outlineField());
}

void SubtitleSetting::colorChange(QObject*) {
    // Toggles by passing the opposite of the present state: a stored 0 gives false and becomes 1,
    // while a nonzero value gives true and becomes 0.
    selectWhite(colorField() != 0);
}

void SubtitleSetting::outlineChange(QObject*) {
    selectOutline(outlineField() != 0);
}

void SubtitleSetting::fontSizeUp(QObject*) {
    if (m_fontSize != kMaxFontSize) m_fontSize += 1;
    // The new size goes to the active profile and to the preview together, so both stay equal to
    // m_fontSize.
    sizeField() = m_fontSize;
    m_captionView->setSize(m_fontSize);
}

void SubtitleSetting::fontSizeDown(QObject*) {
    if (m_fontSize != kMinFontSize) m_fontSize -= 1;
    sizeField() = m_fontSize;
    m_captionView->setSize(m_fontSize);
}

void SubtitleSetting::posUp(QObject*) {
    // The second profile, which the preview shows with setInvert(1), counts the other way: from
    // 20, a press gives 25 in the first profile and 15 in the second.
    const float step = m_selectedCaption ? -kPositionStep : kPositionStep;
    // The cap cuts the last step short: on a phone 348 + 5 = 353 is stored as 350.
    positionField() = std::min(positionField() + step, isPadPage() ? kMaxPositionPad : kMaxPositionPhone);
    m_captionView->setPosition(positionField());
}

// Mirrors posUp with the signs swapped: from 20, the first profile goes to 15 and the second to
// 25. The cap matters here for the second profile, whose value grows on the way down.
void SubtitleSetting::posDown(QObject*) {
    const float step = m_selectedCaption ? kPositionStep : -kPositionStep;
    positionField() = std::min(positionField() + step, isPadPage() ? kMaxPositionPad : kMaxPositionPhone);
    m_captionView->setPosition(positionField());
}

// The settings already hold the changes by this point. The notification is posted on every press
// of the button, whether or not the position was changed.
void SubtitleSetting::pressedBackButton(QObject*) {
    dismissViewController(true);
    platform::NotificationCenter::defaultCenter().post("NotiSettingCaptionPositionChanged");
}

// Does nothing on phones, where the picture is hidden, or before loadView has made the label.
void SubtitleSetting::setBackground(int orientation) {
    if (!isPadPage() || !m_backgroundImage) return;
    const bool portrait = !platform::isLandscape(orientation);
    m_backgroundImage->setPixmap(platform::imageNamed(QLatin1String(
        portrait ? "004_setting_subtitle_bg_portrait_ipad.png" : "004_setting_subtitle_bg_landscape_ipad.png")));
}
