/*
 * Runs the network hub: seven service buttons that open child screens over the hub and turn their
 * requests into connections, playback and downloads. FTP and WebDAV pass through a form or a list
 * of saved servers, while DLNA and the cloud services go straight to the explorer. These services
 * share one NetDriveHandler, whose listings and messages come back through updateListFromHandler()
 * and updateStatus(). Child screens are made on demand and closed by remove(), after which the hub
 * clears its pointer. Leaving the explorer also drops the driver, so the next service starts with
 * a fresh one.
 */
#include "WIFIView/WIFIView.h"

#include "netfile/cloud/AuthToken.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Graphics.h"
#include "player/KestrelMainView.h"
#include "shell/ExtChecker.h"
#include "shell/MainViewController.h"
#include "shell/NetworkUtil.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QPointer>
#include <QRegularExpression>
#include <cstdio>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

QString tr_(const char* key) {
    return platform::localized(QLatin1String(key));
}

const QColor kLabelColor(220, 224, 223);

// Keeps the order of the entries; an empty listing gives an empty list.
FolderList folderListOf(const QVariantList& entries) {
    FolderList list;
    for (const QVariant& v : entries) {
        const FolderListEntryRef e = folderListEntryFromMap(v.toMap());
        list << e;
    }
    return list;
}

// Copies the values out of the form, so the connection works from a snapshot. Without a ClientInfo
// only the client type is filled in and the other fields keep their defaults.
NetDriveClientForm formValues(const ClientView* form) {
    NetDriveClientForm f;
    f.clientType = form->clientType();
    if (const ClientInfo* info = form->info()) {
        f.address = info->address();
        f.port = info->port();
        f.user = info->user();
        f.password = info->password();
        f.encoding = info->encoding();
        f.passive = info->passive();
        f.prefix = info->prefix();
    }
    return f;
}

} // namespace

// The adapter is a static of the player, so setting it here affects every player in the process,
// not just this hub's.
WIFIView::WIFIView(platform::ViewController* parent) : shell::NetworkHubScreen(parent, QStringLiteral("WIFIView")) {
    // Media server and cloud entries play through the handle they were listed by.
    KestrelMainView::netDriveAdapter = makePlayerDrive;
    attach();
}

WIFIView::~WIFIView() {
    // The driver is shared, so another holder can keep it alive after the hub is gone. Clearing
    // the delegate first stops it from calling a destroyed hub.
    if (m_driver) m_driver->delegate = nullptr;
    // Child screens go before the hub's view, which holds theirs.
    delete m_folderExplorer.data();
    delete m_serverList.data();
    delete m_clientFTP.data();
    delete m_clientWebDav.data();
    delete m_streamingList.data();
    delete m_webshareController.data();
    delete m_webshareSetting.data();
    // While a popover is open it owns the settings screen, and deleting the screen here too would
    // free it twice.
    if (!m_popover) delete m_cloudSetting.data();
}

// Returns a reference to one function shared by all hubs, so a caller can replace the query, for
// instance with one that returns 1. An empty function is allowed: the callers here count it as 0,
// not cellular.
std::function<int32_t()>& WIFIView::cellularQuery() {
    static std::function<int32_t()> query = [] { return isCellNetwork(); };
    return query;
}

// --- view -------------------------------------------------------------------------------------------------------

QLabel* WIFIView::makeLabelAtClient() {
    auto* label = new QLabel;
    label->setAlignment(Qt::AlignCenter);
    // A press on the caption counts as a press on the button that holds it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("background: transparent; color: rgb(220,224,223);"));
    label->setFont(platform::fontNamed(QStringLiteral("Helvetica Neue"), isPad() ? 17 : 13));
    // The caption sits in the lower part of the cell: from 95 to 123 of 150 on a tablet, from 70
    // to 94 of 102 or 107 on a phone. The button's bottom padding pushes the glyph up to leave
    // this room.
    label->setGeometry(isPad() ? QRect(0, 95, 156, 28) : QRect(0, 70, 100, 24));
    return label;
}

// Builds the widgets and their styles but places nothing; positions come from
// viewDidLayoutSubviews() once the size is known.
void WIFIView::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("WIFIView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("QWidget#WIFIView { background: rgb(25,25,25); }"
                                    "QWidget#topBar { background: #111112; border-bottom: 1px solid #3d3d40; }"
                                    "QLabel#labelTitle { color: #ececec; font-size: 17px; font-weight: bold; }"
                                    "QPushButton#btnSetting { background: transparent; border: none; color: #e0433a;"
                                    " font-size: 22px; }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    // Lets a plain QWidget paint the background and the bottom border that the style sheet gives
    // it.
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_labelTitle = new QLabel(m_topBar);
    m_labelTitle->setObjectName(QStringLiteral("labelTitle"));
    m_labelTitle->setAlignment(Qt::AlignCenter);
    m_btnSetting = new QPushButton(QStringLiteral("⚙"), m_topBar);
    m_btnSetting->setObjectName(QStringLiteral("btnSetting"));
    m_btnSetting->setFocusPolicy(Qt::NoFocus);
    m_btnSetting->hide();
    m_btnMenu = new QPushButton(QStringLiteral("\u2630"), m_topBar);
    m_btnMenu->setObjectName(QStringLiteral("menuButton"));
    m_btnMenu->setFocusPolicy(Qt::NoFocus);
    m_btnMenu->setStyleSheet(QStringLiteral("background: transparent; border: none; color: #e0433a; font-size: 22px;"));
    connect(m_btnMenu, &QPushButton::clicked, this, [this] { showRootMenu(m_btnMenu); });
    connect(m_btnSetting, &QPushButton::clicked, this, [this] { btnSettingClicked(); });
    m_buttonPack = new QWidget(v);
    m_buttonPack->setObjectName(QStringLiteral("buttonPack"));
    m_contentView = new QWidget(v);
    m_contentView->setObjectName(QStringLiteral("contentView"));
    // Stays hidden on a phone. On a tablet viewDidLoad() shows it and moves the buttons into it.
    m_buttonPack->hide();
    // One row per button: the member to fill, the object name, the glyph and the handler. A new
    // button must also be added to the arrays in viewDidLoad() and viewDidLayoutSubviews() and to
    // both phone layouts.
    struct Spec {
        QPushButton** field;
        const char* name;
        const char* glyph;
        void (WIFIView::*action)();
    };
    const Spec specs[] = {{&m_btnServer, "btnServer", "⇆", &WIFIView::pressedBtnServer},
                          {&m_btnStreamingURL, "btnStreamingURL", "▶", &WIFIView::pressedBtnStreamingURL},
                          {&m_btnFTP, "btnFTP", "FTP", &WIFIView::pressedBtnFTP},
                          {&m_btnWebDAV, "btnWebDAV", "DAV", &WIFIView::pressedBtnWEBDAV},
                          {&m_btnDNLA, "btnDNLA", "◎", &WIFIView::pressedBtnDLNA},
                          {&m_btnDropbox, "btnDropbox", "◆", &WIFIView::pressedBtnDropbox},
                          {&m_btnGoogleDrive, "btnGoogleDrive", "▲", &WIFIView::pressedBtnGoogleDrive}};
    for (const Spec& s : specs) {
        auto* b = new QPushButton(QString::fromUtf8(s.glyph), m_contentView);
        b->setObjectName(QLatin1String(s.name));
        b->setFocusPolicy(Qt::NoFocus);
        // Other methods edit this text by searching it, so its spelling matters. The touch
        // handlers look for "rgb(69,69,69)", scaleButtonPack() for "font-size: Npx" and
        // "padding-bottom: Npx", and setButtonImages() for " color: rgb(...);" inside the
        // QPushButton block.
        b->setStyleSheet(
            QStringLiteral("QPushButton { background: rgb(%1,%1,%1); border: none; color: rgb(150,150,155);"
                           " font-size: %2px; font-weight: bold; padding-bottom: %3px; margin: 1px; }")
                .arg(isPad() ? 69 : 36)
                .arg(isPad() ? 34 : 24)
                .arg(isPad() ? 30 : 24));
        *s.field = b;
        // Copied because s refers to a local array that is gone by the time the button is clicked.
        auto action = s.action;
        connect(b, &QPushButton::pressed, this, [this, b] { touchDownButton(b); });
        // The normal colours come back before the action runs, because the action may cover the
        // hub with another screen.
        connect(b, &QPushButton::clicked, this, [this, b, action] {
            touchUpButton(b);
            (this->*action)();
        });
    }
    setView(v);
}

void WIFIView::viewDidLoad() {
    if (!isPad()) m_btnSetting->show();
    m_btnSetting->show(); // a desktop window has no other way to the cloud accounts
    m_labelTitle->setText(tr_("Network"));
    // Captions and buttons are paired by position, so both arrays must keep the same order and the
    // loop's count of seven.
    const char* texts[] = {"HTTP Server", "Streaming URL", "FTP Client",  "WebDAV",
                           "UPnP/DLNA",   "Dropbox",       "Google Drive"};
    QPushButton* buttons[] = {m_btnServer, m_btnStreamingURL, m_btnFTP,        m_btnWebDAV,
                              m_btnDNLA,   m_btnDropbox,      m_btnGoogleDrive};
    for (int i = 0; i < 7; ++i) {
        QLabel* l = makeLabelAtClient();
        l->setObjectName(QStringLiteral("buttonLabel"));
        l->setText(QLatin1String(texts[i]));
        // As a child of the button the caption moves with it, and the touch handlers and
        // scaleButtonPack() find it there by its object name.
        l->setParent(buttons[i]);
        l->show();
    }
    // On a tablet the buttons leave the content view for the centred pack.
    if (isPad()) {
        m_buttonPack->show();
        m_contentView->hide();
        for (QPushButton* b : buttons)
            b->setParent(m_buttonPack);
        // setParent() hides a widget, so each button has to be shown again after the move.
        for (QPushButton* b : buttons)
            b->show();
    }
    // The buttons start with one common style, so the two cloud glyphs are set here from the
    // current sign-in state.
    changeColorDropboxButton();
    changeColorGoogleButton();
}

// Highlights by replacing text in the style sheet: on a tablet the grey 69 becomes 219, and on
// either device the caption turns red. If the grey is not found, the background stays as it is.
void WIFIView::touchDownButton(QPushButton* b) {
    if (isPad())
        b->setStyleSheet(b->styleSheet().replace(QLatin1String("rgb(69,69,69)"), QLatin1String("rgb(219,219,219)")));
    if (auto* l = b->findChild<QLabel*>(QStringLiteral("buttonLabel")))
        l->setStyleSheet(QStringLiteral("background: transparent; color: rgb(219,0,0);"));
}

// Undoes touchDownButton(), so the colour strings in the two methods must match exactly.
void WIFIView::touchUpButton(QPushButton* b) {
    if (isPad())
        b->setStyleSheet(b->styleSheet().replace(QLatin1String("rgb(219,219,219)"), QLatin1String("rgb(69,69,69)")));
    if (auto* l = b->findChild<QLabel*>(QStringLiteral("buttonLabel")))
        l->setStyleSheet(QStringLiteral("background: transparent; color: rgb(220,224,223);"));
}

void WIFIView::viewWillAppear(bool) {
    // Has no effect on a tablet, where viewDidLayoutSubviews() places the buttons.
    layoutButtons();
}

void WIFIView::willRotateToInterfaceOrientation(int orientation, double duration) {
    layoutButtons();
    // Every open screen of the hub that turns with it hears of the turn: the explorer, both forms and the sharing
    // settings.
    for (platform::ViewController* s : std::initializer_list<platform::ViewController*>{
             m_folderExplorer, m_clientFTP, m_clientWebDav, m_webshareSetting})
        if (s) s->willRotateToInterfaceOrientation(orientation, duration);
}

void WIFIView::didRotateFromInterfaceOrientation(int fromOrientation) {
    // On phones only, the open forms adjust their scrolling to the new shape once the turn is
    // over.
    if (isPad()) return;
    for (ClientView* form : {m_clientFTP.data(), m_clientWebDav.data()})
        if (form) form->updateScroll();
}

void WIFIView::layoutButtons() {
    if (isPad()) return;
    // The comparison is strict, so a square view gets the upright layout.
    if (view()->width() > view()->height())
        horizentalLayout();
    else
        veritalLayout();
}

// Places four cells of 100 x 107 over three. The 20 added to the height is taken off again in y0,
// as is the 44-high top bar, so the grid is centred in the content view. For a view of 800 x 400,
// L is 800 and S is 420, giving x0 = 200 and y0 = (420 - 64 - 214) / 2 = 71.
void WIFIView::horizentalLayout() {
    if (isPad()) return;
    const double L = std::max(view()->width(), view()->height() + 20),
                 S = std::min(view()->width(), view()->height() + 20);
    const int x0 = static_cast<int>((L - 400) / 2), y0 = static_cast<int>((S - 44 - 20 - 214) / 2);
    QPushButton* row1[] = {m_btnServer, m_btnStreamingURL, m_btnFTP, m_btnWebDAV};
    for (int i = 0; i < 4; ++i)
        row1[i]->setGeometry(x0 + 100 * i, y0, 100, 107);
    QPushButton* row2[] = {m_btnDNLA, m_btnDropbox, m_btnGoogleDrive};
    for (int i = 0; i < 3; ++i)
        row2[i]->setGeometry(x0 + 100 * i, y0 + 107, 100, 107);
}

// Uses a 3 x 3 grid of 98 x 102 cells with the top right and bottom left left empty. For a view of
// 400 x 800, L is 820 and S is 400, so x0 = 53 and y0 = (820 - 64 - 306) / 2 = 225, which centres
// the grid below the top bar.
void WIFIView::veritalLayout() {
    if (isPad()) return;
    const double L = std::max(view()->width(), view()->height() + 20),
                 S = std::min(view()->width(), view()->height() + 20);
    const int x0 = static_cast<int>((S - 294) / 2), y0 = static_cast<int>((L - 44 - 20 - 306) / 2);
    m_btnServer->setGeometry(x0, y0, 98, 102);
    m_btnStreamingURL->setGeometry(x0 + 98, y0, 98, 102);
    m_btnFTP->setGeometry(x0, y0 + 102, 98, 102);
    m_btnWebDAV->setGeometry(x0 + 98, y0 + 102, 98, 102);
    m_btnDNLA->setGeometry(x0 + 196, y0 + 102, 98, 102);
    m_btnDropbox->setGeometry(x0 + 98, y0 + 204, 98, 102);
    m_btnGoogleDrive->setGeometry(x0 + 196, y0 + 204, 98, 102);
}

void WIFIView::viewDidLayoutSubviews() {
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, 0, W, 44);
    // The 60-point margins keep the title clear of the buttons at both ends, and max() keeps the
    // width from going negative in a very narrow window.
    m_labelTitle->setGeometry(60, 0, std::max(0, W - 120), 44);
    m_btnSetting->setGeometry(W - 54, 0, 54, 44);
    m_btnMenu->setGeometry(6, 0, 48, 44);
    if (isPad()) {
        // Four cells over three: the 156 x 150-point cells of the tablet pack, at 0.6 of their size in a window
        // narrower than 480 points so that all seven stay on screen.
        scaleButtonPack(W < 480 ? 0.6 : 1.0);
        const double k = m_packScale;
        // Rounds to the nearest whole point: at scale 0.6 a width of 156 becomes 93.6 and then 94.
        auto at = [k](double v) { return static_cast<int>(v * k + 0.5); };
        QPushButton* buttons[] = {m_btnServer, m_btnStreamingURL, m_btnFTP,        m_btnWebDAV,
                                  m_btnDNLA,   m_btnDropbox,      m_btnGoogleDrive};
        for (int i = 0; i < 7; ++i)
            buttons[i]->setGeometry(at((i % 4) * 158), at((i / 4) * 152), at(156), at(150));
        // The pitch of 158 is a 156-wide cell plus a gap of 2, and the gap after the last cell is
        // dropped: 4 * 158 - 2 = 630 wide and 2 * 152 - 2 = 302 high. At 0.6 the pack is 378 x
        // 181.
        const int pw = at(4 * 158 - 2), ph = at(2 * 152 - 2);
        m_buttonPack->setGeometry((W - pw) / 2, (H - ph) / 2, pw, ph);
        m_contentView->setGeometry((W - pw) / 2, (H - 44 - ph) / 2, pw, ph);
    } else {
        // The content view starts below the top bar, so the phone layouts work in coordinates
        // without the bar.
        m_contentView->setGeometry(0, 44, W, std::max(0, H - 44));
        layoutButtons();
    }
    // Open screens follow the hub's size.
    for (platform::ViewController* s : std::initializer_list<platform::ViewController*>{
             m_serverList, m_clientFTP, m_clientWebDav, m_streamingList, m_webshareSetting, m_webshareController,
             m_cloudSetting, m_folderExplorer})
        if (s && s->isViewLoaded() && s->view()->parentWidget() == view()) s->view()->setGeometry(view()->rect());
    // The accounts popover points at the settings button where the relayout put it.
    if (m_popover) m_popover->moveToRect(m_btnSetting->geometry(), m_topBar, platform::ArrowUp);
}

void WIFIView::scaleButtonPack(double scale) {
    // Layout runs often; this skips rewriting seven style sheets when the scale has not changed.
    if (scale == m_packScale) return;
    m_packScale = scale;
    // Replaces only the number of one property and computes it from the full-size base, so
    // repeated changes do not add up rounding errors. With base 34 and scale 0.6 the font size
    // becomes 20. Colours set by a touch or a sign-in stay in the text.
    auto scaled = [scale](const QString& style, const char* property, int base) {
        QString out = style;
        out.replace(QRegularExpression(QStringLiteral("%1: [0-9]+px").arg(QLatin1String(property))),
                    QStringLiteral("%1: %2px").arg(QLatin1String(property)).arg(qRound(base * scale)));
        return out;
    };
    for (QPushButton* b : m_buttonPack->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        // 34 and 30 are the tablet values from loadView(); change them in both places together.
        b->setStyleSheet(scaled(scaled(b->styleSheet(), "font-size", 34), "padding-bottom", 30));
        // Remembers the first icon size, so that each scale starts from it and 1.0 restores it
        // exactly.
        if (!b->property("baseIconSize").isValid()) b->setProperty("baseIconSize", b->iconSize());
        b->setIconSize(b->property("baseIconSize").toSize() * scale);
        // The caption scales from its makeLabelAtClient() values: at 0.6 its top goes from 95 to
        // 57, its height from 28 to 17 and its font from 17 to 10.
        if (auto* l = b->findChild<QLabel*>(QStringLiteral("buttonLabel"))) {
            l->setGeometry(0, qRound(95 * scale), qRound(156 * scale), qRound(28 * scale));
            l->setFont(platform::fontNamed(QStringLiteral("Helvetica Neue"), qRound(17 * scale)));
        }
    }
}

// Searches the whole view by object name, so it finds a button whether it sits in the content view
// or in the pack. Returns null if no button has that name.
QPushButton* WIFIView::button(const char* name) const {
    return const_cast<WIFIView*>(this)->view()->findChild<QPushButton*>(QLatin1String(name));
}

void WIFIView::setButtonImages(QPushButton* b, const QString& normal, const QString& highlighted) {
    // The names are stored even when no picture is found, so the button's state can still be read
    // from its properties.
    b->setProperty("imageName", normal);
    b->setProperty("highlightedImageName", highlighted);
    const QPixmap p = platform::imageNamed(normal);
    // With a picture the glyph text is removed; without one the glyph stays and its colour shows
    // the state.
    if (!p.isNull()) {
        b->setIcon(p);
        b->setText(QString());
        return;
    }
    // Drawn stand-in: a signed-out service's glyph stays grey, a signed-in one is lit.
    const bool signedOut = normal.contains(QLatin1String("logout"));
    QString style = b->styleSheet();
    // The first group keeps everything before the colour and [^}] holds the match inside the
    // QPushButton block. The space before "color" leaves the background value alone. The new
    // colour has the same form as the old one, so the next sign-in or sign-out can replace it
    // again.
    style.replace(QRegularExpression(QStringLiteral("(QPushButton \\{[^}]*?) color: rgb\\([0-9,]+\\);")),
                  QStringLiteral("\\1 color: %1;")
                      .arg(signedOut ? QLatin1String("rgb(150,150,155)") : QLatin1String("rgb(240,240,240)")));
    b->setStyleSheet(style);
}

void WIFIView::changeColorDropboxButton() {
    // There is no button before loadView() has run, and then there is nothing to recolour.
    if (!m_btnDropbox) return;
    const bool in = AuthToken::sharedInstance().isDropboxLogin();
    setButtonImages(
        m_btnDropbox,
        in ? QStringLiteral("003_network_icon_6_drop01.png") : QStringLiteral("003_network_icon_6_drop_logout01.png"),
        in ? QStringLiteral("003_network_icon_6_drop02.png") : QStringLiteral("003_network_icon_6_drop_logout02.png"));
}

void WIFIView::changeColorGoogleButton() {
    if (!m_btnGoogleDrive) return;
    const bool in = AuthToken::sharedInstance().isGoolgeLogin();
    setButtonImages(m_btnGoogleDrive,
                    in ? QStringLiteral("003_network_icon_7_google01.png")
                       : QStringLiteral("003_network_icon_7_google_logout01.png"),
                    in ? QStringLiteral("003_network_icon_7_google02.png")
                       : QStringLiteral("003_network_icon_7_google_logout02.png"));
}

// --- screens ----------------------------------------------------------------------------------------------------

void WIFIView::show(platform::ViewController* screen) {
    QWidget* v = screen->view();
    // Reparenting hides a widget, so it is done only when needed and always before show().
    if (v->parentWidget() != view()) v->setParent(view());
    v->setGeometry(view()->rect());
    v->show();
    v->raise();
}

// The caller must clear its own pointer afterwards. Deletion is deferred, so until then the
// pointer still leads to the hidden screen, and a check such as "if (!m_serverList)" would reuse a
// screen about to be deleted.
void WIFIView::remove(platform::ViewController* screen) {
    if (!screen) return;
    // Asking first avoids building a view only to hide it.
    if (screen->isViewLoaded()) screen->view()->hide();
    // Often called from the screen's own button: it goes once that call has returned.
    screen->deleteLater();
}

// Makes the driver on first use and again after exitFolderExplorer() has dropped it. The hub
// becomes its delegate before any start call, so no answer is missed.
NetDriveHandler* WIFIView::handle() {
    if (!m_driver) {
        m_driver = std::make_shared<NetDriveHandler>();
        m_driver->delegate = this;
    }
    return m_driver.get();
}

void WIFIView::openExplorer() {
    if (!m_folderExplorer) m_folderExplorer = new NetFolderExplorer(this, this);
    show(m_folderExplorer);
}

// Tells whether network work may go ahead and refreshes the global cellular flag on the way, even
// when the answer is yes. With a query result of 2 and useCellular at 0, the flag becomes 1 and
// the call returns false; without cellular it returns true whatever the setting.
bool WIFIView::cellularAllowed() {
    const int32_t cellular = cellularQuery() ? cellularQuery()() : 0;
    GetGlobalValue()->onCellular = cellular ? 1 : 0;
    if (cellular && GetSettingValue()->useCellular == 0) {
        // The refusal is shown in the explorer, so callers that want the user to see it open the
        // explorer first.
        if (m_folderExplorer) m_folderExplorer->setStatusMessage(tr_("WifiErrorComment"));
        return false;
    }
    return true;
}

ClientView* WIFIView::makeForm(int type) {
    auto* form = new ClientView(this, QStringLiteral("ClientView"));
    // Hidden from the start, because pressedForm() may show the saved-server list instead and keep
    // the form only in the background.
    form->view()->hide();
    form->setClientType(type);
    form->setDelegate(this);
    return form;
}

void WIFIView::pressedForm(int type) {
    // A reference, so the assignment below fills the member itself. Type 0 means FTP and any other
    // value uses the WebDAV form.
    QPointer<ClientView>& slot = type == 0 ? m_clientFTP : m_clientWebDav;
    if (!slot) slot = makeForm(type);
    ClientView* form = slot;
    // Read again on each press, so the choice between list and form follows what is saved now.
    form->info()->load();
    // With saved servers the list is shown and the form stays hidden but alive, since formOf()
    // later needs it. With none, the user goes straight to an empty-mode form.
    if (!form->info()->array().isEmpty()) {
        appearServerList(form);
        return;
    }
    show(form);
    form->setClientMode(0);
    form->updateBackTitle(tr_("Network"));
}

void WIFIView::pressedBtnServer() {
    if (!m_webshareSetting) {
        m_webshareSetting = new WebShareSettings(this, QStringLiteral("WebShareSettings"), this);
        m_webshareSetting->setWantFullScreen(true);
        m_webshareSetting->attach();
    }
    show(m_webshareSetting);
}

// The screen is made once, but its info is loaded and its table reloaded on each press, in that
// order, so the rows match the stored URLs before the screen appears.
void WIFIView::pressedBtnStreamingURL() {
    if (!m_streamingList) {
        m_streamingList = new StreamingURL(this, QStringLiteral("StreamingURL"), this);
        m_streamingList->setInfo(std::make_shared<ClientInfo>(QStringLiteral("Streaming")));
    }
    m_streamingList->info()->load();
    m_streamingList->reload();
    show(m_streamingList);
}

void WIFIView::pressedBtnFTP() {
    pressedForm(0);
}

void WIFIView::pressedBtnWEBDAV() {
    pressedForm(1);
}

void WIFIView::pressedBtnDLNA() {
    openExplorer();
    // Cleared until the first listing arrives, when updateListFromHandler() sets the text.
    m_folderExplorer->setBackButtonText(QString());
    // Does not use cellularAllowed(), because that would let the search run when the user permits
    // cellular use.
    const int32_t cellular = cellularQuery() ? cellularQuery()() : 0;
    GetGlobalValue()->onCellular = cellular ? 1 : 0;
    if (cellular) { // media servers are never searched for over a cellular network
        m_folderExplorer->setStatusMessage(tr_("WifiErrorComment"));
        return;
    }
    handle()->start(QStringLiteral("DLNA"));
    m_folderExplorer->setStatusMessage(tr_("Receiving"));
}

// A press while signed out only signs in and recolours the button; the next press opens the
// explorer.
void WIFIView::pressedBtnDropbox() {
    if (AuthToken::sharedInstance().isDropboxLogin()) {
        afterLinkedDropbox();
        return;
    }
    if (showMissingSettings(AuthToken::Dropbox)) return;
    // The sign-in can outlast the hub, so the callback holds a guarded pointer and tests it just
    // before use.
    QPointer<WIFIView> self(this);
    AuthToken::sharedInstance().dropboxLogin([self](const QVariantMap& result) {
        // An empty result means there is no sign-in to show, so the button is left alone.
        if (result.isEmpty()) return;
        // Widgets may be touched only on the main thread, whichever thread the answer arrives on.
        platform::dispatchMain([self] {
            if (self) self->changeColorDropboxButton();
        });
    });
}

void WIFIView::pressedBtnGoogleDrive() {
    if (AuthToken::sharedInstance().isGoolgeLogin()) {
        afterAuthGoogleDrive();
        return;
    }
    if (showMissingSettings(AuthToken::Google)) return;
    QPointer<WIFIView> self(this);
    // The result is not looked at: the recolouring asks AuthToken again, so without a completed
    // sign-in the button keeps its signed-out look.
    AuthToken::sharedInstance().googleLogin([self](const QVariantMap&) {
        platform::dispatchMain([self] {
            if (self) self->changeColorGoogleButton();
        });
    });
}

// Returns true when something is missing and the caller must stop, false when the sign-in may
// begin.
bool WIFIView::showMissingSettings(int type) {
    // The application's identity at each service is the user's to configure; without it the sign-in cannot start,
    // and the button says what is missing.
    const QString missing = AuthToken::sharedInstance().missingSettings(type);
    if (missing.isEmpty()) return false;
    auto* alert = new platform::Alert(QLatin1String(type == AuthToken::Dropbox ? "Dropbox" : "Google Drive"), missing,
                                      nullptr, QStringLiteral("OK"));
    alert->show();
    return true;
}

// Expects a signed-in account. The explorer is opened before the driver starts, because listings
// that arrive without an explorer are dropped.
void WIFIView::afterLinkedDropbox() {
    openExplorer();
    m_folderExplorer->setBackButtonText(QString());
    handle()->start(QStringLiteral("DROPBOX"));
    changeColorDropboxButton();
}

void WIFIView::afterAuthGoogleDrive() {
    openExplorer();
    m_folderExplorer->setBackButtonText(QString());
    handle()->start(QStringLiteral("GOOGLEDRIVE"));
    changeColorGoogleButton();
}

void WIFIView::btnSettingClicked() {
    // A second press while the settings are open does nothing.
    if (m_cloudSetting) return;
    // Made without a parent, because ownership differs: the popover takes the screen over on a
    // wide tablet, and otherwise the hub deletes it.
    m_cloudSetting = new CloudSettingViewController;
    m_cloudSetting->setDelegate(this);
    m_cloudSetting->setEnable(AuthToken::sharedInstance().isDropboxLogin(),
                              AuthToken::sharedInstance().isGoolgeLogin());
    // A tablet window 767 points wide or less falls through to the full-size screen, as on a
    // phone.
    if (isPad() && view()->width() >= 768) {
        // A wide tablet shows the accounts in a small popover at the button.
        m_cloudSetting->setIpadMode();
        m_popover = new platform::Popover(m_cloudSetting, this);
        m_popover->setDelegate(this);
        m_popover->setPopoverContentSize(QSize(320, 190));
        m_popover->setNavigationTitle(m_cloudSetting->title());
        m_popover->presentFromRect(m_btnSetting->geometry(), m_topBar, platform::ArrowUp);
        return;
    }
    show(m_cloudSetting);
}

bool WIFIView::popoverShouldDismiss(platform::Popover*) {
    return true;
}

void WIFIView::popoverDidDismiss(platform::Popover* popover) {
    // Ignores a late notice from a popover the hub has already let go.
    if (popover != m_popover) return;
    m_cloudSetting = nullptr; // the popover owns it
    // Deferred, since the popover is still in the middle of calling this method.
    m_popover->deleteLater();
    m_popover = nullptr;
}

void WIFIView::disapperCloudSetting(CloudSettingViewController* screen) {
    if (screen != m_cloudSetting) return;
    if (m_popover) {
        m_popover->dismissPopoverAnimated(true);
        m_popover->deleteLater();
        m_popover = nullptr;
        m_cloudSetting = nullptr;
        return;
    }
    // Shown without a popover, the screen belongs to the hub and closes like the other child
    // screens.
    remove(m_cloudSetting);
    m_cloudSetting = nullptr;
}

// Only the button changes here; an explorer that is already open and its driver are left as they
// are.
void WIFIView::logoutDropbox() {
    AuthToken::sharedInstance().dropboxLogout();
    QPointer<WIFIView> self(this);
    platform::dispatchMain([self] {
        if (self) self->changeColorDropboxButton();
    });
}

void WIFIView::logoutGoogleDrive() {
    AuthToken::sharedInstance().googleLogout();
    QPointer<WIFIView> self(this);
    platform::dispatchMain([self] {
        if (self) self->changeColorGoogleButton();
    });
}

// Reuses an open list, so info and title are set on each call; the same list screen may serve FTP
// one time and WebDAV the next.
void WIFIView::appearServerList(ClientView* form) {
    if (!m_serverList) {
        m_serverList = new ServerListViewController(this, QStringLiteral("ServerListViewController"), view());
        m_serverList->setDelegate(this);
    }
    // List and form share one ClientInfo object. formOf() compares these pointers to find the form
    // behind a list, so giving the list a copy would break selecting, viewing and adding servers.
    m_serverList->setInfo(form->sharedInfo());
    m_serverList->updateTitle(tr_(form->clientType() == 0 ? "FTPServerList" : "WebDAV Server List"));
    m_serverList->refresh();
    show(m_serverList);
}

// --- the handle and the explorer ----------------------------------------------------------------------------------

void WIFIView::requestConnect(ClientView* form) {
    if (!form) return;
    openExplorer();
    if (!cellularAllowed()) return;
    handle()->startFromClientView(formValues(form));
    m_folderExplorer->setStatusMessage(tr_("Receiving"));
}

void WIFIView::updateListFromHandler(const QVariantList& entries) {
    // A listing can land after the user has left the explorer; it is then dropped.
    if (!m_folderExplorer || !m_driver) return;
    // Taken once, so path, title and back text all describe the same state of the driver.
    const hub::HandleFacts facts = hub::factsOf(m_driver.get());
    m_folderExplorer->setCurrentPath(facts.current);
    m_folderExplorer->setList(folderListOf(entries));
    const hub::ListingLabels labels = hub::listingLabels(facts, facts.current);
    // Only the root listing sets a title here; below the root the present title is not touched.
    if (labels.atRoot) m_folderExplorer->setListTitle(labels.title);
    m_folderExplorer->setBackButtonText(labels.backText);
    // Ends with the number of entries, for example " : 12".
    m_folderExplorer->setStatusMessage(tr_("Listsucceeded") + QStringLiteral(" : %1").arg(entries.size()));
}

// The text arrives already translated, so failures are recognised by comparing with the same
// translated keys. A new failure message must be added here, or the rows that
// requestListInfoFromExplorer() has locked stay locked after it.
void WIFIView::updateStatus(const QString& text) {
    if (!m_folderExplorer) return;
    m_folderExplorer->setStatusMessage(text);
    // A listing that failed leaves the rows on screen as they were, in their folder: they take touches again.
    if (text == tr_("Streamopenerror") || text == tr_("Networkreaderror") || text == tr_("ConnectionFailed"))
        m_folderExplorer->setEnableTouch(true);
}

void WIFIView::requestListInfoFromExplorer(const QString& path) {
    if (!m_driver) return;
    // Checked before touches are turned off, so a refused request leaves the rows usable.
    if (!cellularAllowed()) return;
    // Until the listing lands (or fails) the rows on screen are not in the folder being listed: they take no
    // touches, as the library's rows do meanwhile.
    if (m_folderExplorer) m_folderExplorer->setEnableTouch(false);
    m_driver->navigate(path);
}

// Turns the chosen entries into one download job each, as far as downloadElements() accepts them,
// and announces them through the notification centre. No entries or no driver means nothing
// happens.
void WIFIView::requestDownloadWithList_folder(const QVariantList& entries, const QString& folder) {
    if (entries.isEmpty() || !m_driver) return;
    hub::HandleFacts facts = hub::factsOf(m_driver.get(), m_folderExplorer);
    // Only these five drive types can be downloaded from; for another type the method returns
    // without posting anything.
    const QString type = facts.type;
    if (type != QLatin1String("FTP") && type != QLatin1String("WEBDAV") && type != QLatin1String("DLNA") &&
        type != QLatin1String("DROPBOX") && type != QLatin1String("GOOGLEDRIVE"))
        return;
    int skipped = 0;
    const QList<QVariantMap> jobs = hub::downloadElements(facts, entries, folder, &skipped);
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    for (const QVariantMap& job : jobs)
        center.post("Add_Download", QVariant(job));
    // Tells the user how many entries were left out, for example " : 2" after the message.
    if (skipped > 0 && m_folderExplorer)
        m_folderExplorer->setStatusMessage(QStringLiteral("%1 : %2").arg(tr_("Networkreaderror")).arg(skipped));
    // Posted once, after the last job, so that whoever reacts to it finds the whole batch
    // announced. It is sent even if every entry was skipped.
    center.post("See_Download");
}

// Ends the browsing session: driver first, then the explorer, then the screens that led to it.
void WIFIView::exitFolderExplorer(NetFolderExplorer* explorer) {
    if (explorer != m_folderExplorer) return;
    if (m_driver) {
        // Dropping our share may not destroy the driver if someone else holds one, so it is first
        // cut off from the hub.
        m_driver->delegate = nullptr;
        m_driver.reset();
    }
    remove(m_folderExplorer);
    m_folderExplorer = nullptr;
    // If the user came through the saved-server list, the list and both forms go too and the hub
    // is in front again. Without a list, a form opened directly stays and reappears under the
    // explorer. remove() accepts null, so a form that was never made is no problem.
    if (m_serverList) {
        remove(m_serverList);
        m_serverList = nullptr;
        remove(m_clientFTP);
        m_clientFTP = nullptr;
        remove(m_clientWebDav);
        m_clientWebDav = nullptr;
    }
}

void WIFIView::requestDisappear(ClientView* form) {
    if (!form || (form != m_clientFTP && form != m_clientWebDav)) return;
    // With a list open the form is only hidden, because formOf() still needs it to answer the
    // list. The refresh lets the list show what was changed in the form.
    if (m_serverList) {
        form->view()->hide();
        m_serverList->refresh();
        return;
    }
    remove(form);
    // The comparison still works after remove(), because the form is deleted later and the pointer
    // has not been cleared yet.
    if (form == m_clientFTP)
        m_clientFTP = nullptr;
    else
        m_clientWebDav = nullptr;
}

// --- saved-server list --------------------------------------------------------------------------------------------

ClientView* WIFIView::formOf(ServerListViewController* list) const {
    if (!list) return nullptr;
    if (m_clientFTP && m_clientFTP->info() == list->info()) return m_clientFTP;
    if (m_clientWebDav && m_clientWebDav->info() == list->info()) return m_clientWebDav;
    return nullptr;
}

// The hidden form behind the list is kept, and the next press of the same service button reuses
// it.
void WIFIView::closeServerList(ServerListViewController* list) {
    if (list != m_serverList) return;
    remove(m_serverList);
    m_serverList = nullptr;
}

// Connects with the values held by the shared info. The answer is true even when no form matches
// and nothing is started.
bool WIFIView::selectServerList(ServerListViewController* list) {
    if (ClientView* form = formOf(list)) requestConnect(form);
    return true;
}

// Opens the form on an existing entry: unlike createNewServer() it refreshes the fields through
// updateSettings() and uses mode 1.
bool WIFIView::viewInfoServerList(ServerListViewController* list) {
    ClientView* form = formOf(list);
    if (!form) return true;
    show(form);
    form->updateSettings();
    form->setClientMode(1);
    form->updateBackTitle(tr_(form->clientType() == 0 ? "FTPServerList" : "WebDAV Server List"));
    return true;
}

// Uses mode 0, the same as pressedForm() does when nothing is saved; only the back title differs,
// as closing the form leads to the list here.
bool WIFIView::createNewServer(ServerListViewController* list) {
    ClientView* form = formOf(list);
    if (!form) return true;
    show(form);
    form->setClientMode(0);
    form->updateBackTitle(tr_(form->clientType() == 0 ? "FTPServerList" : "WebDAV Server List"));
    return true;
}

// --- streaming URLs -----------------------------------------------------------------------------------------------

void WIFIView::closeStreamingURL() {
    remove(m_streamingList);
    m_streamingList = nullptr;
}

// Gives the player all saved URLs as its list, with the tapped one as the current file.
// Unsupported addresses, a closed list or a missing main controller or player end the call without
// a message.
void WIFIView::playStreamingURL(const QString& url) {
    if (ExtChecker::isUnsupported(url)) return;
    shell::MainViewController* root = shell::MainViewController::mainController();
    if (!root || !m_streamingList) return;
    const QVariantList list = hub::streamingPlayList(m_streamingList->getList());
    shell::PlayerScreen* player = root->getPlayer();
    if (!player) return;
    // There is no drive behind these URLs, so the folder list is null and path, user and password
    // are empty. The player receives its data before the main controller is told that a file was
    // selected.
    player->setFolderList_list_currentPath_currentFile_user_password_encoding(nullptr, list, QLatin1String(""), url,
                                                                              QString(), QString(), 0);
    root->playerSelectedFromFTPView(this);
}

// Each URL becomes its own job and See_Download follows once at the end. Unlike the explorer's
// downloads there is no type check and no count of skipped entries.
void WIFIView::downloadSteamingURL_download(const QStringList& urls, const QString& folder) {
    platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
    for (const QString& url : urls)
        center.post("Add_Download", QVariant(hub::streamingElement(url, folder)));
    center.post("See_Download");
}

// --- sharing ------------------------------------------------------------------------------------------------------

void WIFIView::requestCloseWebShareSetting() {
    remove(m_webshareSetting);
    m_webshareSetting = nullptr;
}

// The settings close before the sharing screen opens, so the two do not lie on top of each other.
void WIFIView::requestShowWebShareView() {
    requestCloseWebShareSetting();
    showWebshareView();
}

void WIFIView::showWebshareView() {
    // On a tablet no sharing screen is opened, so requestShowWebShareView() only closes the
    // settings there.
    if (isPad()) return;
    // An open controller is reused and raised; a new one is made only after
    // requestCloseWebShareController() has cleared the pointer.
    if (!m_webshareController) {
        m_webshareController = new WebShareController(this, QStringLiteral("WebShareView"), this);
        m_webshareController->setWantFullScreen(true);
        m_webshareController->attach();
    }
    show(m_webshareController);
}

void WIFIView::requestCloseWebShareController() {
    remove(m_webshareController);
    m_webshareController = nullptr;
}
