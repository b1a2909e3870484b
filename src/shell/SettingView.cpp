/*
 * Builds the settings screen and lets its rows edit the shared SettingValue directly. A touched
 * row reaches pressedSettingMenuItem, which flips a switch, asks for confirmation or opens a
 * choice list holding a pointer to the integer it edits; didSelectRow then writes through that
 * pointer and updateSetting refreshes the rows. Gestures use two lists, first a group and then an
 * entry, packed into one integer. m_menuStack records the open page and the lists above it for the
 * back button, and on a phone m_titleStack records the titles to restore. Edits stay in memory
 * until showRootMenu saves them.
 */
#include "shell/SettingView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Graphics.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/NetworkUtil.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"
#include "shell/StoreServices.h"
#include "shell/TabScreens.h"
#include "shell/UIDeviceHardware.h"

#include <QTimer>

// Edited through the thumbnail list but not a part of SettingValue, so WriteSettingValue does not
// save it.
int32_t g_nThumbnailCount = 0;

namespace shell {

namespace {

constexpr int kTopBar = 44;
constexpr int kRow = 46;
constexpr int kCategoryHeight = 66;
constexpr int kListLimit = 1000; // choice lists end at the first missing text; this bounds a table without one

QString text(const QString& key) {
    return platform::localized(key);
}

// Row i of a list is the text named key + i, so the row index doubles as the stored value.
// updateSetting relies on this when it looks up a choice by appending the number to the key.
QStringList listItems(const QString& key) {
    return platform::localizedList(key, QStringLiteral("custom"), kListLimit);
}

// One notification name serves several settings; the "Menu" entry tells an observer which one
// changed, in the case of the volume setting with its new value after a colon.
void postPlayerSetting(const QString& menu) {
    platform::NotificationCenter::defaultCenter().post("PlayerSettingChanged", QVariant(),
                                                       QVariantMap{{QStringLiteral("Menu"), menu}});
}

QPushButton* barButton(QWidget* parent, const QString& name, const QString& title) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30); border: none;"
                                    " border-radius: 4px; padding: 0 8px; }"
                                    "QPushButton:pressed { background: rgba(255,255,255,70); }"));
    return b;
}

// Ties a gesture row to the setting it edits through a member pointer, so building, opening and
// refreshing the twelve rows can share one table.
struct GestureRow {
    int y;
    const char* key;
    int icon;
    int tag;
    int32_t SettingValue::*field;
};

// Rows are 46 points apart. The step from 266 to 358 leaves 312 free for the second section title
// that buildGesturePage adds. Tags have to stay within 17 to 28, the range pressedSettingMenuItem
// uses to hide the gesture page.
const GestureRow kGestureRows[] = {
    {36, "Tap1Finger", 1, 17, &SettingValue::tap1Finger},  {82, "Tap2Finger1", 2, 18, &SettingValue::tap2Finger1},
    {128, "SwipeLeft", 3, 19, &SettingValue::swipeLeft},   {174, "SwipeRight", 4, 20, &SettingValue::swipeRight},
    {220, "SwipeUp", 5, 21, &SettingValue::swipeUp},       {266, "SwipeDown", 6, 22, &SettingValue::swipeDown},
    {358, "Tap2Finger", 7, 23, &SettingValue::tap2Finger}, {404, "Tap3Finger", 8, 24, &SettingValue::tap3Finger},
    {450, "Swipe2Left", 9, 25, &SettingValue::swipe2Left}, {496, "Swipe2Right", 10, 26, &SettingValue::swipe2Right},
    {542, "Swipe2Up", 11, 27, &SettingValue::swipe2Up},    {588, "Swipe2Down", 12, 28, &SettingValue::swipe2Down},
};

const GestureRow* gestureRowForTag(int tag) {
    for (const GestureRow& r : kGestureRows)
        if (r.tag == tag) return &r;
    return nullptr;
}

} // namespace

// A value of 0x10000 or more needs two lookups. For 0x10002 the text of "GestureMenu1" is itself a
// key, and appending "2" to it names the text shown. Smaller values, such as 0 or 6, are direct
// entries and take one lookup.
QString GetGestureLastString(int32_t value) {
    const QString menu = QStringLiteral("GestureMenu");
    if (value >= 0x10000) {
        const QString group = text(menu + QString::number(value >> 16));
        return text(group + QString::number(value & 0xFFFF));
    }
    return text(menu + QString::number(value));
}

SettingView::SettingView(platform::ViewController* parent) : BaseViewController(parent, QStringLiteral("SettingView")) {
    attach();
}

SettingView::~SettingView() = default;

bool SettingView::isPad() const {
    return IPadCheck() != 0;
}

// Selects between two sets of texts by core count. The row title, its list and its sub text all
// have to use this same key, or the sub text would name a choice from the other set.
QString SettingView::tvResolutionKey() const {
    return UIDeviceHardware::getCPUCores() < 2 ? QStringLiteral("TVResolution") : QStringLiteral("iPad2TVResolution");
}

// ---- building ----------------------------------------------------------------------------------------------------

void SettingView::loadView() {
    // Creates the widgets without placing them; viewDidLayoutSubviews gives them their geometry.
    // Later code tells tablet from phone by isPad again, so the widgets built here have to match
    // that answer.
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("SettingView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#SettingView { background-color: rgb(38,40,44); }"));

    m_background = new QLabel(v);
    m_background->setObjectName(QStringLiteral("background"));
    m_background->setScaledContents(true);
    m_background->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_topBar->setStyleSheet(QStringLiteral("#topBar { background-color: rgb(24,25,28); }"));
    m_topTitle = new QLabel(m_topBar);
    m_topTitle->setObjectName(QStringLiteral("top_title"));
    m_topTitle->setAlignment(Qt::AlignCenter);
    m_topTitle->setFont(platform::fontNamed(QStringLiteral("Helvetica-Bold"), 17));
    m_topTitle->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_topTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_menuButton = barButton(m_topBar, QStringLiteral("menuButton"), QStringLiteral("\u2630"));
    m_backButton = barButton(m_topBar, QStringLiteral("backButton"), QStringLiteral("\u2039 ") + text("Back"));
    m_resetButton = barButton(m_topBar, QStringLiteral("resetButton"), text("Reset"));

    // Category buttons: a column on a tablet, a scrolling list on a phone.
    QWidget* categoryParent = nullptr;
    if (isPad()) {
        m_subtap = new QWidget(v);
        m_subtap->setObjectName(QStringLiteral("subtap"));
        categoryParent = m_subtap;
    } else {
        m_tapScroll = new QScrollArea(v);
        m_tapScroll->setObjectName(QStringLiteral("tap_scroll"));
        m_tapScroll->setFrameShape(QFrame::NoFrame);
        m_tapScroll->setStyleSheet(QStringLiteral("background: transparent;"));
        m_tapScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* list = new QWidget;
        list->setObjectName(QStringLiteral("tap_list"));
        // The scroll area takes ownership of the list but does not resize it, since
        // widgetResizable stays off. The layout code therefore sets the list's size itself.
        m_tapScroll->setWidget(list);
        categoryParent = list;
    }
    // The order fixes the meaning of m_category: viewDidLoad connects the buttons by index, and
    // the page openers pass the same indexes to openPage.
    const char* categoryKeys[5] = {"PlaybackInfo", "ClosedCaption", "FolderManagement", "Gesture", "HelpButtonTtile"};
    for (int i = 0; i < 5; ++i) {
        auto* b = new QPushButton(categoryParent);
        b->setObjectName(QString::fromLatin1(categoryKeys[i]));
        b->setText(text(QString::fromLatin1(categoryKeys[i])));
        // On a tablet the checked state marks the page shown beside the column. A phone covers the
        // column with the page, so there is nothing to mark.
        b->setCheckable(isPad());
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: white; text-align: left; padding-left: 10px; background: transparent;"
                           " border: none; border-bottom: 1px solid rgba(255,255,255,40); font-size: 15px; }"
                           "QPushButton:checked { background: rgba(224,67,58,200); }"
                           "QPushButton:pressed { background: rgba(255,255,255,40); }"));
        m_category[i] = b;
        // The four buttons that open a page inside the screen carry the arrow; help opens a page of its own.
        if (!isPad() && i < 4) {
            auto* arrow = new QLabel(b);
            arrow->setObjectName(QStringLiteral("arrow"));
            arrow->setPixmap(platform::imageNamed(QStringLiteral("004_setting_menu_content_icon_more_bk.png")));
            arrow->setAlignment(Qt::AlignCenter);
            arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
    }

    m_menu = new QWidget(v);
    m_menu->setObjectName(QStringLiteral("menu"));
    m_menu->setAttribute(Qt::WA_StyledBackground, true);
    // The pages and lists scroll on the panel's colour (their viewports and contents would paint the light default).
    m_menu->setStyleSheet(QStringLiteral(
        "#menu, #menu QWidget#qt_scrollarea_viewport, #menu QWidget#tableContent, #menu QWidget#playerScrollPage,"
        " #menu QWidget#folderScrollPage, #menu QWidget#gestureScrollPage { background-color: rgb(46,48,53); }"
        "#menu QScrollBar:vertical { background: rgb(46,48,53); width: 10px; margin: 0; }"
        "#menu QScrollBar::handle:vertical { background: rgba(255,255,255,70); border-radius: 4px; min-height: 30px;"
        " margin: 2px; }"
        "#menu QScrollBar::add-line:vertical, #menu QScrollBar::sub-line:vertical { height: 0; }"
        "#menu QScrollBar::add-page:vertical, #menu QScrollBar::sub-page:vertical { background: none; }"));

    // Returns the scroll area and hands its content widget back through the reference. The "Page"
    // suffix completes names such as playerScrollPage, which the style sheet above selects, so
    // renaming one means changing both.
    auto makeScroll = [this](const QString& name, QWidget*& page) {
        auto* scroll = new QScrollArea(m_menu);
        scroll->setObjectName(name);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        page = new QWidget;
        page->setObjectName(name + QStringLiteral("Page"));
        scroll->setWidget(page);
        scroll->hide();
        return scroll;
    };
    m_playerScroll = makeScroll(QStringLiteral("playerScroll"), m_player);
    m_folderScroll = makeScroll(QStringLiteral("folderScroll"), m_folder);
    m_gestureScroll = makeScroll(QStringLiteral("gestureScroll"), m_gesture);

    // The lists: inside a titled panel on a tablet, straight in the panel on a phone (the top bar titles them).
    auto makeTable = [this](QWidget* parent, const QString& name) {
        auto* t = new platform::TableView(parent);
        t->setObjectName(name);
        t->setRowHeight(kRow);
        t->setDataSource(this);
        t->setDelegate(this);
        // Lists start hidden and are shown when pushed. On a tablet the surrounding panel is what
        // gets shown and hidden, so the tables are made visible again below.
        t->hide();
        return t;
    };
    auto makeListView = [this](const QString& name, QLabel*& title) {
        auto* w = new QWidget(m_menu);
        w->setObjectName(name);
        title = new QLabel(w);
        title->setObjectName(name == QLatin1String("subView") ? QStringLiteral("subTitle")
                                                              : QStringLiteral("midTitle"));
        title->setFont(platform::fontNamed(QStringLiteral("Helvetica-Bold"), 16));
        title->setStyleSheet(QStringLiteral("color: white; background: transparent; padding-left: 20px;"));
        w->hide();
        return w;
    };
    // The titled panels exist only on a tablet, which is why the code shared with the phone tests
    // m_subTitle and m_midTitle before setting a text.
    if (isPad()) {
        m_subView = makeListView(QStringLiteral("subView"), m_subTitle);
        m_midView = makeListView(QStringLiteral("midView"), m_midTitle);
        m_subTable = makeTable(m_subView, QStringLiteral("subTable"));
        m_midTable = makeTable(m_midView, QStringLiteral("midTable"));
        m_subTable->show();
        m_midTable->show();
    } else {
        m_subTable = makeTable(m_menu, QStringLiteral("subTable"));
        m_midTable = makeTable(m_menu, QStringLiteral("midTable"));
    }
    setView(v);
}

void SettingView::viewDidLoad() {
    m_topTitle->setText(text(QStringLiteral("Settings")));
    connect(m_category[0], &QPushButton::clicked, this, [this] { pressedPlayerSetting(m_category[0]); });
    connect(m_category[1], &QPushButton::clicked, this, [this] { pressedSubtitleSetting(m_category[1]); });
    connect(m_category[2], &QPushButton::clicked, this, [this] { pressedFolderMSetting(m_category[2]); });
    connect(m_category[3], &QPushButton::clicked, this, [this] { pressedGestureSetting(m_category[3]); });
    connect(m_category[4], &QPushButton::clicked, this, [this] { pressedHelp(m_category[4]); });
    connect(m_backButton, &QPushButton::clicked, this, [this] { pressedBack(m_backButton); });
    connect(m_resetButton, &QPushButton::clicked, this, [this] { pressedReset(m_resetButton); });
    connect(m_menuButton, &QPushButton::clicked, this, [this] { showRootMenu(m_menuButton); });

    // updateSetting finds the rows through m_items, so the pages have to be built first.
    buildPlayerPage();
    buildFolderPage();
    buildGesturePage();
    updateSetting();
    m_menuStack.clear();
    m_titleStack.clear();

    if (isPad()) {
        m_background->setPixmap(platform::imageNamed(QStringLiteral("004_setting_bg_portrait_ipad.png")));
        m_backButton->hide();
        // Opens the first page a moment after loading, unless something else has been opened by
        // then. Passing this as context makes Qt drop the timer if the screen is destroyed
        // earlier.
        QTimer::singleShot(100, this, [this] {
            if (m_menuStack.isEmpty()) pressedPlayerSetting(m_category[0]);
        });
    } else {
        m_menuButton->show();
        m_backButton->hide();
        m_menu->hide();
    }
    viewDidLayoutSubviews();
}

// Creates a row and registers it in m_items. The width from 300 is provisional: layoutPages sets
// the real one but keeps this y. The tag decides what a touch does, and a row gets either a switch
// or an arrow, never both. The y positions are given by the caller, so hiding a row leaves its
// gap.
SettingMenuItem* SettingView::addRow(QWidget* page, int y, const QString& key, int tag, bool isSwitch,
                                     const QString& icon) {
    const int m = isPad() ? 20 : 10;
    auto* item = new SettingMenuItem(QRect(m, y, 300 - 2 * m, kRow), page);
    item->setObjectName(key);
    item->setProperty("tag", tag);
    item->setDelegate(this);
    const QPixmap pix = icon.isEmpty() ? QPixmap() : platform::imageNamed(icon);
    item->setStyle(text(key), pix, !isSwitch, isSwitch);
    m_items << item;
    return item;
}

// Titles go into a list of their own because layoutPages treats their height differently from that
// of the rows.
SettingMenuTitle* SettingView::addTitle(QWidget* page, int y, int height, const QString& key) {
    const int m = isPad() ? 20 : 10;
    auto* title = new SettingMenuTitle(QRect(m, y, 300 - 2 * m, height), page);
    title->setObjectName(QStringLiteral("title_") + key);
    title->setTitle(text(key));
    m_titles << title;
    return title;
}

// Stacks the rows downward with y, closing the gaps left by display rows that don't apply. A phone
// with a Retina display puts them at 36 and 82 and "Play" at 128. A tablet without one has "Play"
// at 82. A phone without one hides the whole display section and starts "Play" at 0.
void SettingView::buildPlayerPage() {
    const bool retina = UIDeviceHardware::hasRetinaDisplay();
    const bool pad = isPad();
    SettingMenuTitle* display = addTitle(m_player, 0, 36, QStringLiteral("Display"));
    SettingMenuItem* tv = addRow(m_player, 36, tvResolutionKey(), 1, false);
    int y = 36;
    if (retina || pad)
        y = 82;
    else
        tv->hide();
    SettingMenuItem* retinaRow = addRow(m_player, y, QStringLiteral("UseRetina"), 2, true);
    if (retina)
        y += kRow;
    else
        retinaRow->hide();
    // isHidden reports an explicit hide(), so the test works although the page itself isn't on
    // screen yet.
    if (tv->isHidden() && retinaRow->isHidden()) {
        display->hide();
        y = 0;
    }
    SettingMenuTitle* play = addTitle(m_player, y, y == 0 ? 36 : kRow, QStringLiteral("Play"));
    // Tag 1000 marks the title at the top of the page, which layoutPages keeps at 36 points, while
    // later titles have the height of a row.
    if (y == 0) {
        play->setProperty("tag", 1000);
        y += 36;
    } else {
        display->setProperty("tag", 1000);
        y += kRow;
    }
    const struct {
        const char* key;
        int tag;
        bool isSwitch;
    } playRows[] = {{"UseDolbyMobile", 4, true},  {"ClearPlayback", 5, false}, {"ClearThumbnail", 6, false},
                    {"UseAutoPlayNext", 7, true}, {"UseResume", 8, true},      {"Flip", 9, false}};
    for (const auto& r : playRows) {
        addRow(m_player, y, QString::fromLatin1(r.key), r.tag, r.isSwitch);
        y += kRow;
    }
    addTitle(m_player, y, kRow, QStringLiteral("General"));
    y += kRow;
    addRow(m_player, y, QStringLiteral("UseMultitasking"), 10, true);
    y += kRow;
    addRow(m_player, y, QStringLiteral("UseHideVolume"), 11, true);
    y += kRow;
    // A tablet from system version 9 on gets no landscape row at all, so the rows below move up.
    // itemWithTag(3) is then null, which setItemSwitch accepts.
    m_hasLandscapeRow = systemVersion() < 9.0f || !IPadCheck();
    if (m_hasLandscapeRow) {
        addRow(m_player, y, QStringLiteral("UseLandscape"), 3, true);
        y += kRow;
    }
    addRow(m_player, y, QStringLiteral("UseAutoHideMenu"), 12, true);
    y += kRow;
    const int decodeY = y;
    addRow(m_player, y, QStringLiteral("Decode"), 13, false);
    y += kRow;
    SettingMenuItem* cellular = addRow(m_player, y, QStringLiteral("UseCellular"), 14, true);
    const bool hasCellular = UIDeviceHardware::hasCellular();
    if (!hasCellular) cellular->hide();
    // The cellular row comes last, so hiding it just shortens the page by 46 points. A row added
    // below it would have to be counted here too.
    m_playerHeight = decodeY + kRow + (hasCellular ? kRow : 0);
}

void SettingView::buildFolderPage() {
    // The title and its single row end at 36 + 46 = 82, the minimum height layoutPages gives this
    // page.
    addTitle(m_folder, 0, 36, QStringLiteral("FolderManagement"))->setProperty("tag", 1000);
    addRow(m_folder, 36, QStringLiteral("UseITunesBackup"), 16, true);
}

void SettingView::buildGesturePage() {
    // The last gesture row ends at 588 + 46 = 634, where the message switch begins; that ends at
    // 680, the minimum page height in layoutPages. Icon numbers are padded to two digits, so 1
    // asks for "..._icon_01.png".
    addTitle(m_gesture, 0, 36, QStringLiteral("Gesture"))->setProperty("tag", 1000);
    for (const GestureRow& r : kGestureRows)
        addRow(m_gesture, r.y, QString::fromLatin1(r.key), r.tag, false,
               QStringLiteral("004_setting_menu_4gesture_icon_%1.png").arg(r.icon, 2, 10, QLatin1Char('0')));
    addTitle(m_gesture, 312, kRow, QStringLiteral("AdditonalGesture"));
    addRow(m_gesture, 634, QStringLiteral("UseGestureMessage"), 29, true);
}

// ---- layout ------------------------------------------------------------------------------------------------------

void SettingView::viewDidLayoutSubviews() {
    // A layout call may come before loadView has created the widgets.
    if (!m_topBar) return;
    QWidget* v = view();
    const int W = v->width(), H = v->height();
    m_background->setGeometry(0, 0, W, H);
    m_topBar->setGeometry(0, 0, W, kTopBar);
    m_menuButton->setGeometry(6, 6, 44, 32);
    m_backButton->setGeometry(isPad() ? 56 : 6, 6, 80, 32);
    m_resetButton->setGeometry(W - 86, 6, 80, 32);
    const int titleLeft = isPad() ? 140 : 92;
    m_topTitle->setGeometry(titleLeft, 0, std::max(0, W - 2 * titleLeft), kTopBar);

    const int F = H - kTopBar;
    const int columnHeight = 5 * kCategoryHeight;
    if (isPad()) {
        // Beside each other, the 180-point column and the 490-point panel take 670. In a 768 x
        // 1024 window the margin is (768 - 670) / 2 = 49, and the panel starts at 229, 450 high.
        // At a width of 600 the margin stops at 10 and the panel shrinks to 400, which leaves 10
        // points on the right as well.
        int panelW = 490, panelH = std::min(450, std::max(100, F - 20));
        if (W <= 320) {
            // The panel goes below the column; both shrink to fit a low window.
            const int colH = std::min(columnHeight, std::max(100, (F - 30) / 2));
            // With a height of 480, F is 436, so the column and the panel get 203 points each and
            // start at y 59. With 1024, F is 980, the column keeps its full 330 and the panel gets
            // 450. The lower bounds of 100 and 60 keep both from vanishing in a very low window.
            const int o = F < colH + 550 ? std::max(60, F - 30 - colH) : 450;
            const int colY = kTopBar + std::max(10, (F - (o + colH)) / 2);
            m_subtap->setGeometry(10, colY, W - 20, colH);
            m_menu->setGeometry(10, colY + colH, W - 20, o);
        } else {
            const int margin = std::max(10, (W - 180 - 490) / 2);
            if ((W - 670) / 2 < 10) panelW = std::max(100, W - 200);
            const int y = kTopBar + std::max(10, (F - panelH) / 2);
            m_subtap->setGeometry(margin, y, 180, std::min(columnHeight, panelH));
            m_menu->setGeometry(margin + 180, y, panelW, panelH);
        }
        // A low window shrinks the buttons rather than cutting the last ones off.
        const int buttonH = std::min(kCategoryHeight, m_subtap->height() / 5);
        for (int i = 0; i < 5; ++i)
            m_category[i]->setGeometry(0, i * buttonH, m_subtap->width(), buttonH);
    } else {
        m_tapScroll->setGeometry(0, kTopBar, W, std::max(0, H - kTopBar));
        QWidget* list = m_tapScroll->widget();
        // The list keeps its full height of 330 whatever the window's, so a low phone screen
        // scrolls it.
        list->resize(W, columnHeight);
        for (int i = 0; i < 5; ++i) {
            m_category[i]->setGeometry(0, i * kCategoryHeight, W, kCategoryHeight);
            if (auto* arrow = m_category[i]->findChild<QLabel*>(QStringLiteral("arrow")))
                arrow->setGeometry(W - 44, 0, 44, kCategoryHeight);
        }
        m_menu->setGeometry(0, kTopBar, W, std::max(0, H - kTopBar));
    }
    // The pages take their size from m_menu, so they can be laid out only once the panel has its
    // geometry.
    layoutPages();
}

// Sets widths and keeps the vertical positions chosen while building. On a 320-point phone the
// page is 308 wide and its content 296, which leaves the scroll bar 12 points; each row is then
// 276 wide.
void SettingView::layoutPages() {
    const QRect panel = m_menu->rect();
    const int inset = isPad() ? 0 : 6;
    const QRect pageRect(inset, 0, std::max(0, panel.width() - 2 * inset), panel.height());
    for (QScrollArea* s : {m_playerScroll, m_folderScroll, m_gestureScroll})
        s->setGeometry(pageRect);
    const int scrollbar = 12;
    const int contentW = std::max(0, pageRect.width() - scrollbar);
    // A page is never shorter than its view, so the panel's colour fills a tall window too.
    const int viewH = pageRect.height();
    m_player->resize(contentW, std::max(m_playerHeight, viewH));
    m_folder->resize(contentW, std::max(82, viewH));
    m_gesture->resize(contentW, std::max(680, viewH));
    const int m = isPad() ? 20 : 10;
    for (SettingMenuItem* item : m_items)
        item->setGeometry(m, item->y(), std::max(0, contentW - 2 * m), kRow);
    // The top title is forced back to 36 points; the others keep the height they were built with.
    for (QWidget* t : m_titles)
        t->setGeometry(m, t->y(), std::max(0, contentW - 2 * m), t->property("tag").toInt() == 1000 ? 36 : t->height());
    if (isPad()) {
        for (QWidget* lv : {m_subView, m_midView}) {
            lv->setGeometry(panel);
            QLabel* title = lv == m_subView ? m_subTitle : m_midTitle;
            platform::TableView* t = lv == m_subView ? m_subTable : m_midTable;
            title->setGeometry(0, 0, panel.width(), 36);
            t->setGeometry(0, 36, panel.width(), std::max(0, panel.height() - 36));
        }
    } else {
        m_subTable->setGeometry(pageRect);
        m_midTable->setGeometry(pageRect);
    }
}

// ---- pages and navigation ----------------------------------------------------------------------------------------

void SettingView::openPage(QScrollArea* page, QPushButton* button) {
    // Starts from an empty stack: lists left open above the former page are hidden and forgotten,
    // because back must not lead into them. The stack holds guarded pointers, so a widget that is
    // already gone reads as null.
    for (const QPointer<QWidget>& w : m_menuStack)
        if (w) w->hide();
    m_menuStack.clear();
    m_titleStack.clear();
    for (QScrollArea* s : {m_playerScroll, m_folderScroll, m_gestureScroll})
        s->setVisible(s == page);
    page->raise();
    if (isPad()) {
        // A click toggles a checkable button, so pressing the current category again would switch
        // its highlight off; setChecked(true) puts it back.
        if (m_selectedButton && m_selectedButton != button) m_selectedButton->setChecked(false);
        button->setChecked(true);
        m_selectedButton = button;
        m_menuStack << page;
        m_backButton->hide();
    } else {
        m_menu->show();
        m_menu->raise();
        m_menuStack << page;
        // The old title is saved before it is replaced, one entry for each level opened on a
        // phone.
        m_titleStack << m_topTitle->text();
        m_topTitle->setText(button->text());
        m_menuButton->hide();
        m_backButton->show();
    }
}

void SettingView::pressedPlayerSetting(QObject* sender) {
    openPage(m_playerScroll, m_category[0]);
}

void SettingView::pressedFolderMSetting(QObject* sender) {
    openPage(m_folderScroll, m_category[2]);
}

void SettingView::pressedGestureSetting(QObject* sender) {
    openPage(m_gestureScroll, m_category[3]);
}

void SettingView::pressedSubtitleSetting(QObject* sender) {
    auto& make = ScreenFactories::shared().subtitleSetting;
    // The click has checked the button, but this page opens over the whole screen and not in the
    // panel. Unchecking leaves the highlight on the category still shown there.
    if (isPad()) m_category[1]->setChecked(false);
    // The subtitle screen comes from a registered factory. With none registered, or when it
    // returns null, the press does nothing.
    if (!make) return;
    platform::ViewController* page =
        make(isPad() ? QStringLiteral("SubtitleSetting_iPad") : QStringLiteral("SubtitleSetting"));
    if (!page) return;
    if (isPad()) page->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    presentFromParent(page);
}

// Takes over the page in each case: the main controller is preferred, then any other parent, and
// without a parent the page is deleted because nothing would present it.
void SettingView::presentFromParent(platform::ViewController* page) {
    if (auto* root = qobject_cast<MainViewController*>(parent()))
        root->presentModalViewController(page, true);
    else if (parent())
        parent()->presentViewController(page, true);
    else
        delete page;
}

void SettingView::pressedHelp(QObject* sender) {
    if (isPad()) m_category[4]->setChecked(false);
    const QString key = isPad() ? QStringLiteral("HelpAddressiPad") : QStringLiteral("HelpAddress");
    // A configured address (user defaults) takes the place of the built-in one.
    QString address = platform::UserDefaults::standard().stringForKey(key);
    if (address.isEmpty()) address = text(key);
    // An address equal to its own key counts as a missing text and is cleared, so the help page
    // receives an empty address and not the key.
    if (address == key) address.clear();
    const auto& make = ScreenFactories::shared().helpPage;
    platform::ViewController* help = make ? make(address.toUtf8()) : nullptr;
    if (!help) return;
    if (isPad()) help->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    presentFromParent(help);
}

// Pops one level. On a phone, with a choice list above the player page, the first press hides the
// list, shows the page again and restores its title; the second finds a page on top, hides the
// whole panel and returns to the category list.
void SettingView::pressedBack(QObject* sender) {
    // Forgetting the last row stops updateSetting from posting another "Flip" change after its
    // list has been left.
    m_lastSelectedItem = nullptr;
    if (m_menuStack.isEmpty()) return;
    QPointer<QWidget> popped = m_menuStack.takeLast();
    const bool wasList =
        popped && (popped == m_subTable || popped == m_midTable || popped == m_subView || popped == m_midView);
    if (wasList) {
        popped->hide();
        if (!m_menuStack.isEmpty() && m_menuStack.last()) {
            QWidget* shown = m_menuStack.last();
            // A choice made in the list above moved the check marks of the one below.
            if (shown == m_midView || shown == m_midTable) m_midTable->reloadData();
            if (shown == m_subView || shown == m_subTable) m_subTable->reloadData();
            shown->show();
            shown->raise();
        }
    }
    if (isPad()) {
        // Back is useful on a tablet only while a list remains on the stack, as when the entry
        // list was opened from the group list. On the page itself the button disappears.
        const bool listOpen =
            !m_menuStack.isEmpty() && (m_menuStack.last() == m_subView || m_menuStack.last() == m_midView);
        m_backButton->setVisible(listOpen);
        if (!wasList) m_menuStack << popped; // a tablet always shows a page
        return;
    }
    if (wasList) {
        if (!m_titleStack.isEmpty()) m_topTitle->setText(m_titleStack.takeLast());
    } else {
        m_menu->hide();
        m_titleStack.clear();
        m_topTitle->setText(text(QStringLiteral("Settings")));
        m_menuButton->show();
        m_backButton->hide();
    }
}

void SettingView::pressedReset(QObject* sender) {
    confirm(0, QStringLiteral("InitialSetting"));
}

void SettingView::showRootMenu(QObject* sender) {
    // Leaving for the root menu is the point where this screen writes its edits to disk, including
    // those made by a reset.
    WriteSettingValue();
    BaseViewController::showRootMenu(sender);
}

// ---- rows --------------------------------------------------------------------------------------------------------

SettingMenuItem* SettingView::itemWithTag(int tag) const {
    // Gives null when no such row was built, so callers have to test the result.
    for (SettingMenuItem* item : m_items)
        if (item->property("tag").toInt() == tag) return item;
    return nullptr;
}

void SettingView::setItemSwitch(SettingMenuItem* item, bool isCheck) {
    if (item) item->setSwitch(isCheck);
}

// Any non-zero value counts as on and becomes 0, so a field ends up as 0 or 1 whatever it held
// before.
void SettingView::toggle(int32_t& field, SettingMenuItem* item) {
    field = field == 0 ? 1 : 0;
    setItemSwitch(item, field != 0);
}

void SettingView::toggleUseQuickTime(SettingMenuItem* sender) {
    // decodeMode has three values and this switches between two: 0 becomes 1, and both 1 and 2
    // become 0.
    toggle(GetSettingValue()->decodeMode, sender);
}

void SettingView::toggleUseHybrid(SettingMenuItem* sender) {
    toggle(GetSettingValue()->useHybrid, sender);
}

void SettingView::toggleUseGestureMessage(SettingMenuItem* sender) {
    toggle(GetSettingValue()->useGestureMessage, sender);
}

void SettingView::toggleGestureMessage(SettingMenuItem* sender) {
    toggleUseGestureMessage(sender);
}

// The tags are those given by addRow and the gesture table. Plain lists set m_gestureGroup to 0
// before they open, since a group left from an earlier gesture would otherwise be packed into the
// value they store.
void SettingView::pressedSettingMenuItem(SettingMenuItem* item) {
    if (!item) return;
    m_lastSelectedItem = item;
    const int tag = item->property("tag").toInt();
    SettingValue* sv = GetSettingValue();
    switch (tag) {
    case 1:
        m_gestureGroup = 0;
        pushSubController(tvResolutionKey(), &sv->tvResolution);
        break;
    case 2:
        toggle(sv->useRetina, item);
        break;
    case 3:
        toggle(sv->useLandscape, item);
        // Called after the toggle, so the rotation works with the new setting.
        MainViewController::ForceRotate();
        break;
    case 4:
        toggle(sv->useDolbyMobile, item);
        // Posted after the field has changed, so an observer that reads SettingValue finds the new
        // state.
        postPlayerSetting(QStringLiteral("DolbyMobile"));
        break;
    case 5:
        confirm(1, QStringLiteral("ClearResumes"));
        break;
    case 6:
        confirm(2, QStringLiteral("ClearThumbnail"));
        break;
    case 7:
        toggle(sv->useAutoPlayNext, item);
        break;
    case 8:
        toggle(sv->useResume, item);
        break;
    case 9:
        m_gestureGroup = 0;
        pushSubController(QStringLiteral("Flip"), &sv->flip);
        break;
    case 10:
        toggle(sv->useMultitasking, item);
        break;
    case 11:
        toggle(sv->useHideVolume, item);
        postPlayerSetting(sv->useHideVolume ? QStringLiteral("HideVolume:1") : QStringLiteral("HideVolume:0"));
        break;
    case 12:
        toggle(sv->useAutoHideMenu, item);
        break;
    case 13:
        m_gestureGroup = 0;
        pushSubController(QStringLiteral("Decode"), &sv->decodeMode);
        break;
    case 14:
        toggle(sv->useCellular, item);
        // Only switching the setting off while on a cellular network is announced; switching it
        // on, or off on another network, needs no notice.
        if (sv->useCellular == 0 && isCellNetwork() == 1)
            platform::NotificationCenter::defaultCenter().post("NotiCellularDisabled");
        break;
    case 15:
        touchThumbnailCount(item);
        break;
    case 16:
        toggle(sv->useITunesBackup, item);
        ExtChecker::enableBackup(sv->useITunesBackup != 0);
        break;
    case 29:
        toggleUseGestureMessage(item);
        break;
    default:
        // Tags 17 to 28 end up here. The member pointer picks the field in the live record, so the
        // lists edit the setting itself.
        if (const GestureRow* r = gestureRowForTag(tag))
            pushMidController(QString::fromLatin1(r->key), &(sv->*(r->field)));
        break;
    }
    // The page is hidden once the list covers it but stays on the stack, where pressedBack finds
    // it and shows it again. A new row that opens a list needs its tag here.
    if (tag == 1 || tag == 9 || tag == 13 || tag == 15) m_playerScroll->hide();
    if (tag >= 17 && tag <= 28) m_gestureScroll->hide();
}

// Copies the record into the rows and changes no setting, so it can run after any edit. Rows
// missing on this device are skipped.
void SettingView::updateSetting() {
    const SettingValue* sv = GetSettingValue();
    if (SettingMenuItem* tv = itemWithTag(1))
        tv->setSubText(text(tvResolutionKey() + QString::number(sv->tvResolution)));
    const std::pair<int, int32_t> switches[] = {
        {2, sv->useRetina},    {3, sv->useLandscape},     {4, sv->useDolbyMobile},    {7, sv->useAutoPlayNext},
        {8, sv->useResume},    {10, sv->useMultitasking}, {11, sv->useHideVolume},    {12, sv->useAutoHideMenu},
        {14, sv->useCellular}, {16, sv->useITunesBackup}, {29, sv->useGestureMessage}};
    for (const auto& [tag, value] : switches)
        setItemSwitch(itemWithTag(tag), value != 0);
    // The stored index is appended to the list's key, so a flip of 2 shows the text "Flip2".
    if (SettingMenuItem* flip = itemWithTag(9))
        flip->setSubText(text(QStringLiteral("Flip") + QString::number(sv->flip)));
    if (SettingMenuItem* decode = itemWithTag(13))
        decode->setSubText(text(QStringLiteral("Decode") + QString::number(sv->decodeMode)));
    for (const GestureRow& r : kGestureRows)
        if (SettingMenuItem* item = itemWithTag(r.tag)) item->setSubText(GetGestureLastString(sv->*(r.field)));
    // The choice lists share one didSelectRow, so the row last touched tells whether it was the
    // flip that may have changed.
    if (m_lastSelectedItem && m_lastSelectedItem->property("tag").toInt() == 9)
        postPlayerSetting(QStringLiteral("Flip"));
}

// The tag tells the dismiss handler which action was confirmed: 0 resets the settings, 1 clears
// the per-file records and 2 deletes the cache files. On a tablet a second Cancel is added among
// the ordinary buttons.
void SettingView::confirm(int tag, const QString& destructiveKey) {
    const QStringList others = isPad() ? QStringList{text(QStringLiteral("Cancel"))} : QStringList{};
    auto* sheet =
        new platform::ActionSheet(QString(), this, text(QStringLiteral("Cancel")), text(destructiveKey), others);
    sheet->setTag(tag);
    sheet->showInView(view());
}

void SettingView::actionSheetDidDismissWithButtonIndex(platform::ActionSheet* sheet, int index) {
    // Any button but the destructive one, Cancel included, ends here without a change.
    if (!sheet || index != sheet->destructiveButtonIndex()) return;
    switch (sheet->tag()) {
    case 0:
        // Resets the record in memory and then refreshes whatever displays it: the rows and the
        // check marks of both lists. Saving is left to showRootMenu.
        ResetSettingValue();
        updateSetting();
        m_subTable->reloadData();
        m_midTable->reloadData();
        break;
    case 1:
        ClearAllFileInfo();
        break;
    case 2:
        storeDeleteAllCacheFile();
        break;
    default:
        break;
    }
}

// ---- lists -------------------------------------------------------------------------------------------------------

void SettingView::touchThumbnailCount(QObject*) {
    m_gestureGroup = 0;
    // Has to come first: it goes through setSubMenu, which clears m_thumbnailList and fills
    // m_subArray with texts. The lines below then replace both and reload the table.
    pushSubController(QStringLiteral("Thumbnail Count"), &g_nThumbnailCount);
    // Its items are numbers, not texts of the table; the number shown is what the file view takes.
    m_thumbnailList = true;
    m_subArray.clear();
    // Twenty rows hold 0, 2, 4 up to 38, so row i stands for 2 * i. cellForRow and didSelectRow
    // use the same factor.
    for (int n = 0; n <= 38; n += 2)
        m_subArray << QString::number(n);
    if (m_subTitle) m_subTitle->setText(QStringLiteral("Thumbnail Count"));
    if (!isPad()) m_topTitle->setText(QStringLiteral("Thumbnail Count"));
    m_subTable->reloadData();
}

void SettingView::touchAspect(QObject*) {
    m_gestureGroup = 0;
    pushSubController(QStringLiteral("Aspect"), &GetSettingValue()->aspect);
}

// Keeps the pointer, not a copy of the value, so the integer has to exist for as long as the list
// can be touched. Resetting m_thumbnailList returns the list to plain indexes after the thumbnail
// list was used.
void SettingView::setSubMenu(const QString& key, int32_t* result) {
    m_subMenuName = key;
    m_itemSubPtr = result;
    m_thumbnailList = false;
    m_subArray = listItems(key);
}

void SettingView::setMidMenu(const QString& title, const QString& key, int32_t* result) {
    m_midMenuName = title;
    m_itemMidPtr = result;
    m_midArray = listItems(key);
}

// Leaves m_gestureGroup as it is, so the caller has to set it: 0 for a plain list, or the group
// whose entries are being listed. The texts are loaded before the table is reloaded, because the
// row count comes from m_subArray.
void SettingView::pushSubController(const QString& key, int32_t* indexPtr) {
    setSubMenu(key, indexPtr);
    if (m_subTitle) m_subTitle->setText(text(key));
    m_subTable->reloadData();
    if (isPad()) {
        // The group list is hidden but remains on the stack, so back from the entries returns to
        // it.
        m_midView->hide();
        m_subView->show();
        m_subView->raise();
        m_menuStack << m_subView;
        m_backButton->show();
    } else {
        m_midTable->hide();
        m_subTable->show();
        m_subTable->raise();
        m_menuStack << m_subTable;
        m_titleStack << m_topTitle->text();
        m_topTitle->setText(text(key));
    }
}

// The gesture's name gives the title, while the rows are the same "GestureMenu" groups for each
// gesture. Resetting m_gestureGroup drops a group chosen for an earlier gesture.
void SettingView::pushMidController(const QString& key, int32_t* indexPtr) {
    setMidMenu(text(key), QStringLiteral("GestureMenu"), indexPtr);
    if (m_midTitle) m_midTitle->setText(text(key));
    m_gestureGroup = 0;
    m_midTable->reloadData();
    if (isPad()) {
        m_midView->show();
        m_midView->raise();
        m_subView->hide();
        m_menuStack << m_midView;
        m_backButton->show();
    } else {
        m_midTable->show();
        m_midTable->raise();
        m_subTable->hide();
        m_menuStack << m_midTable;
        m_titleStack << m_topTitle->text();
        m_topTitle->setText(text(key));
    }
}

int SettingView::numberOfRows(platform::TableView* table, int) {
    if (table == m_subTable) return static_cast<int>(m_subArray.size());
    if (table == m_midTable) return static_cast<int>(m_midArray.size());
    return 0;
}

platform::TableViewCell* SettingView::cellForRow(platform::TableView* table, const platform::IndexPath& ip) {
    const QString reuse = QStringLiteral("SettingMenuCheck");
    // The cast holds because cells under this identifier are made in the next line, as
    // SettingMenuCheck.
    auto* cell = static_cast<SettingMenuCheck*>(table->dequeueReusableCell(reuse));
    if (!cell) cell = new SettingMenuCheck(reuse);
    cell->setSelectionStyle(platform::CellSelectionStyle::None);
    // A reused cell still carries the mark of its former row, so it is cleared before the new one
    // is worked out.
    cell->setCheck(false);
    const int i = ip.row;
    if (table == m_subTable) {
        cell->setMenuText(m_subArray.value(i));
        if (m_itemSubPtr) {
            const int32_t v = *m_itemSubPtr;
            // For a plain list the value is the row itself. Within a gesture group both halves
            // must agree: 0x10002 marks row 2 while group 1 is listed and nothing while group 2
            // is, even though the low half is the same.
            bool check;
            if (m_thumbnailList)
                check = v == 2 * i;
            else
                check = (m_gestureGroup == 0 && v == i) || ((v >> 16) == m_gestureGroup && (v & 0xFFFF) == i);
            cell->setCheck(check);
        }
    } else if (table == m_midTable) {
        const int32_t v = m_itemMidPtr ? *m_itemMidPtr : -1;
        // Rows 0 and 6 are complete choices stored as the bare number, and their item text is
        // shown as it stands. The other rows are groups: their item text is a key that needs one
        // more lookup, and the mark compares the high half, so 0x50001 marks row 5.
        if (i == 0 || i == 6) {
            cell->setMenuText(m_midArray.value(i));
            cell->setCheck(m_itemMidPtr && v == i);
        } else {
            cell->setMenuText(text(m_midArray.value(i)));
            cell->setCheck(m_itemMidPtr && (v >> 16) == i);
        }
    }
    cell->setObjectName(QStringLiteral("row%1").arg(i));
    return cell;
}

// Writes through the pointer given when the list was opened. Picking row 5 of the group list and
// then row 1 stores 5 << 16 | 1 = 0x50001; row 2 of a plain list stores 2, and row 2 of the
// thumbnail list stores 4.
void SettingView::didSelectRow(platform::TableView* table, const platform::IndexPath& ip) {
    const int i = ip.row;
    if (table == m_subTable) {
        if (!m_itemSubPtr || i < 0 || i >= m_subArray.size()) return;
        if (m_thumbnailList)
            *m_itemSubPtr = 2 * i;
        else
            *m_itemSubPtr = m_gestureGroup == 0 ? i : ((m_gestureGroup << 16) | i);
        // The reload moves the check mark, and updateSetting renews the sub text of the row
        // beneath. The list stays open after a choice.
        m_subTable->reloadData();
        updateSetting();
    } else if (table == m_midTable) {
        if (!m_itemMidPtr || i < 0 || i >= m_midArray.size()) return;
        if (i == 0 || i == 6) {
            *m_itemMidPtr = i;
            m_midTable->reloadData();
            updateSetting();
        } else {
            // Choosing a group stores nothing yet; the gesture keeps its old value until an entry
            // is picked. The group has to be set before the push, because the reload there already
            // uses it for the check marks.
            m_gestureGroup = i;
            pushSubController(m_midArray.value(i), m_itemMidPtr);
        }
    }
}

} // namespace shell
