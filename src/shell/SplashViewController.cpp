/*
 * Builds the welcome screen, lays it out for phone or tablet, and closes it once a button has been
 * pressed. The constructor picks the nib and asks for the view, which runs loadView and
 * viewDidLoad; viewDidLoad finds the named widgets or creates them, so layout code can use the
 * pointers unchecked. Layout passes enter at viewDidLayoutSubviews, which handles tablets itself
 * and leaves phones to buttonLayout; both size the picture frame first, then crop a picture to it,
 * then spread the buttons. A press goes through runAction, which calls the parent's tab action and
 * retires the screen.
 */
#include "shell/SplashViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/ui/Graphics.h"
#include "shell/ScreenFacts.h"

#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <algorithm>

namespace shell {

namespace {

constexpr double kCaptionHeight = 35;
// Height of the phone button group per visible button: four buttons give 200, three give 150.
constexpr double kPhoneButtonPitch = 50;

// Fills `size` with the picture, cropped to the middle, so a picture keeps its proportions in any frame.
QPixmap filled(const QPixmap& picture, const QSize& size) {
    // With nothing to scale, the result is a null pixmap, which leaves the picture label blank.
    if (picture.isNull() || size.isEmpty()) return {};
    // "@2x" files load at a pixel ratio of 2; the frame is what counts here.
    QPixmap source = picture;
    // Dropping the ratio puts source and frame in the same pixel units, so the scaling and the
    // crop offsets below agree.
    source.setDevicePixelRatio(1.0);
    // Expanding makes both sides at least as large as the frame, and the copy trims the excess
    // equally from both ends. A 400x200 picture in a 100x100 frame becomes 200x100 and is cut from
    // x = 50.
    QPixmap scaled = source.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return scaled.copy((scaled.width() - size.width()) / 2, (scaled.height() - size.height()) / 2, size.width(),
                       size.height());
}

// The buttons keep their size, centred across the group; the first at its top, the last at its bottom.
void spreadButtons(const QList<QPushButton*>& buttons, const QRectF& group) {
    const int n = static_cast<int>(buttons.size());
    if (n == 0) return;
    double total = 0;
    for (auto* b : buttons)
        total += b->height();
    // The height left over is shared between neighbours: four buttons of 60 in a group of 270
    // leave 30, so each gap is 10. A single button has no neighbour, and the test also avoids
    // dividing by zero.
    double gap = n > 1 ? (group.height() - total) / (n - 1) : 0;
    double y = 0;
    for (auto* b : buttons) {
        double x = (group.width() - b->width()) / 2;
        b->move(qRound(x), qRound(y));
        y += b->height() + gap;
    }
}

// Makes the class name "LayoutView" known to the nib loader. It has to run before a nib is loaded,
// and the flag keeps later welcome screens from registering it again.
void registerLayoutView() {
    static bool done = false;
    if (done) return;
    done = true;
    platform::ViewController::registerNibClass(QStringLiteral("LayoutView"),
                                               [](QWidget* parent) { return new LayoutView(parent); });
}

} // namespace

LayoutView::LayoutView(QWidget* parent) : QWidget(parent) {}

void LayoutView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The controller is called by method name, so layoutSubviews must stay invokable there. The
    // pointer is null until setParent(QObject*) is called and again once the controller is gone;
    // resizes at those times are not passed on.
    if (m_parent) QMetaObject::invokeMethod(m_parent, "layoutSubviews", Qt::DirectConnection);
}

SplashViewController::SplashViewController(platform::ViewController* parent)
    : platform::ViewController(QString()), m_parent(parent) {
    registerLayoutView();
    // The tablet nib when there is one, else the phone nib; a missing nib still gives a working screen.
    setNibName(deviceNibName(QStringLiteral("Splash")));
    // The first request for the view loads it, so the nib name must already be set here, and the
    // widget members are filled in by the time this returns.
    QWidget* v = view();
    // This is LayoutView's own setParent, which only records the controller. The call through the
    // QWidget pointer below is the real reparenting; the two are told apart by the static type
    // alone.
    if (auto* layout = qobject_cast<LayoutView*>(v)) layout->setParent(this);
    if (parent) {
        QWidget* host = parent->view();
        v->setParent(host);
        v->setGeometry(host->rect());
    }
    v->show();
    v->raise();
}

SplashViewController::~SplashViewController() = default;

void SplashViewController::loadView() {
    // Without a usable nib an empty LayoutView stands in, and viewDidLoad then populates it.
    QWidget* v = hasNib(nibName()) ? loadNib(nibName()) : nullptr;
    setView(v ? v : new LayoutView);
}

void SplashViewController::viewDidLoad() {
    QWidget* v = view();
    v->setObjectName(QStringLiteral("splashView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setAutoFillBackground(true);
    QPalette pal = v->palette();
    pal.setColor(QPalette::Window, QColor(25, 25, 25));
    v->setPalette(pal);

    // Looks a label up by object name and creates it only if the nib has none, so a renamed nib
    // widget is not found and a fresh label takes its place.
    auto label = [v](const char* name) {
        auto* l = v->findChild<QLabel*>(QLatin1String(name));
        if (!l) {
            l = new QLabel(v);
            l->setObjectName(QLatin1String(name));
        }
        return l;
    };
    m_imageView = label("imageView");
    m_caption = label("captionView");
    m_buttonGroup = v->findChild<QWidget*>(QStringLiteral("buttonGroup"));
    if (!m_buttonGroup) {
        m_buttonGroup = new QWidget(v);
        m_buttonGroup->setObjectName(QStringLiteral("buttonGroup"));
        // Room for four buttons of 60 at a pitch of 70, without the gap after the last one: 270.
        // The tablet layout keeps this height.
        m_buttonGroup->resize(295, 4 * 70 - 10);
    }
    auto button = [this](const char* name, int index) {
        auto* b = m_buttonGroup->findChild<QPushButton*>(QLatin1String(name));
        if (!b) {
            b = new QPushButton(m_buttonGroup);
            b->setObjectName(QLatin1String(name));
            // Tops fall at 0, 70, 140 and 210, so the last button ends at 270, the height of the
            // fallback group.
            b->setGeometry(0, index * 70, 240, 60);
        }
        return b;
    };
    m_btnFolderView = button("btnFolderView", 0);
    m_btnWifiView = button("btnWifiView", 1);
    m_btnBrowserView = button("btnBrowserView", 2);
    m_btnSettingView = button("btnSettingView", 3);

    struct Face {
        QPushButton* button;
        const char* key;
        const char* icon;
    };
    for (const Face& f : {Face{m_btnFolderView, "Library", "001_welcome_icon_library"},
                          Face{m_btnWifiView, "Network", "001_welcome_icon_network"},
                          Face{m_btnBrowserView, "Browser", "001_welcome_icon_browser"},
                          Face{m_btnSettingView, "Settings", "001_welcome_icon_settings"}}) {
        f.button->setText(platform::localized(QLatin1String(f.key)));
        QPixmap icon = platform::imageNamed(QLatin1String(f.icon));
        // A missing icon leaves the button with its text alone.
        if (!icon.isNull()) {
            f.button->setIcon(icon);
            f.button->setIconSize(QSize(28, 28));
        }
        f.button->setCursor(Qt::PointingHandCursor);
        f.button->setFocusPolicy(Qt::NoFocus);
    }
    m_caption->setAlignment(Qt::AlignCenter);
    QPixmap caption = platform::imageNamed(QStringLiteral("001_welcome_caption"));
    if (!caption.isNull()) {
        m_caption->setPixmap(caption);
        // The label is half as wide as the image has pixels, and scaled contents shrink the image
        // to fit. Both layouts read this width back to centre the caption.
        m_caption->resize(caption.width() / 2, static_cast<int>(kCaptionHeight));
        m_caption->setScaledContents(true);
    } else if (m_caption->width() == 0) {
        m_caption->resize(200, static_cast<int>(kCaptionHeight));
    }
    m_buttonGroup->raise();
    m_caption->raise();

    connect(m_btnFolderView, &QPushButton::clicked, this, [this] { initExplorer(m_btnFolderView); });
    connect(m_btnWifiView, &QPushButton::clicked, this, [this] { initWifi(m_btnWifiView); });
    connect(m_btnBrowserView, &QPushButton::clicked, this, [this] { initWeb(m_btnBrowserView); });
    connect(m_btnSettingView, &QPushButton::clicked, this, [this] { initSetting(m_btnSettingView); });
}

// Shared end of the four button handlers. If the parent is gone or does not implement TabActions,
// no action runs, but the screen still closes.
void SplashViewController::runAction(void (TabActions::*action)(QObject*), QObject* sender) {
    if (m_closing) return;
    // Set before the action runs, so a second press, or one arriving while the action is still
    // working, does nothing.
    m_closing = true;
    // TabActions is unrelated to ViewController, so only a dynamic cast can reach it from the
    // stored pointer; a null pointer gives null.
    if (auto* tabs = dynamic_cast<TabActions*>(m_parent.data())) (tabs->*action)(sender);
    if (isViewLoaded()) view()->hide();
    // Deletion waits for the event loop because this code runs inside a clicked signal from one of
    // the screen's own buttons. The view is hidden first so that it disappears at once.
    deleteLater();
}

void SplashViewController::initExplorer(QObject* sender) {
    runAction(&TabActions::touchExplorer, sender);
}
void SplashViewController::initWifi(QObject* sender) {
    runAction(&TabActions::touchWIFI, sender);
}
void SplashViewController::initWeb(QObject* sender) {
    runAction(&TabActions::touchWeb, sender);
}
void SplashViewController::initSetting(QObject* sender) {
    runAction(&TabActions::touchSetting, sender);
}

void SplashViewController::setPicture(const QString& name) {
    m_picture = name;
    // The crop uses the label's present size, so callers must set its geometry before calling
    // this.
    m_imageView->setPixmap(filled(platform::imageNamed(name), m_imageView->size()));
}

void SplashViewController::buttonLayout() {
    const double W = currentScreenWidth();
    const double H = currentScreenHeight();
    QList<QPushButton*> buttons = {m_btnFolderView, m_btnWifiView, m_btnBrowserView, m_btnSettingView};
    // Before system 7 there is no browser.
    bool hasBrowser = systemVersion() >= 7.0f;
    m_btnBrowserView->setVisible(hasBrowser);
    // Taking the hidden button out of the list lets the other three close up instead of leaving a
    // hole, and also shortens the group computed below.
    if (!hasBrowser) buttons.removeAll(m_btnBrowserView);
    double G = buttons.size() * kPhoneButtonPitch;
    QString picture;
    double pictureWidth;
    QRectF group;
    // In landscape the picture takes the left half and the buttons are centred vertically in the
    // right half.
    if (W > H) {
        picture = QStringLiteral("001_welcome_bg_landscape_iphone");
        m_imageView->setGeometry(QRectF(0, 0, W / 2, H).toRect());
        group = QRectF(W / 2, (H - G) / 2, W / 2, G);
        pictureWidth = W / 2;
    } else {
        picture = QStringLiteral("001_welcome_bg_portrait_iphone");
        m_imageView->setGeometry(QRectF(0, 0, W, H / 2).toRect());
        // Keeps the group inside the lower half with room for the caption. At H = 480 four buttons
        // want 200 but get 185, and the group starts at 240 + (240 - 35 - 185) / 2 = 250; at H =
        // 568 the limit is 229, so 200 stands.
        G = std::min(G, H / 2 - 55);
        group = QRectF(0, H / 2 + (H / 2 - kCaptionHeight - G) / 2, W, G);
        pictureWidth = W;
    }
    if (is4InchiPhone()) picture += QStringLiteral("-568h@2x");
    setPicture(picture);
    m_buttonGroup->setGeometry(group.toRect());
    // Buttons are children of the group, so they are placed from its own origin rather than in
    // screen coordinates.
    spreadButtons(buttons, QRectF(QPointF(0, 0), group.size()));

    double captionWidth = m_caption->width();
    // The caption normally touches the bottom edge; on this model it sits 40 higher.
    double captionY = isiPhoneX() ? H - 75 : H - kCaptionHeight;
    m_caption->setGeometry(QRectF((pictureWidth - captionWidth) / 2, captionY, captionWidth, kCaptionHeight).toRect());
}

void SplashViewController::viewDidLayoutSubviews() {
    if (!isPadScreen()) {
        buttonLayout();
        return;
    }
    const double W = currentScreenWidth();
    const double H = currentScreenHeight();
    // The height is read from the group and written back unchanged, so repeated layout passes do
    // not make it drift.
    const double g = m_buttonGroup->height();
    QRectF group;
    // Very tall or narrow windows stack the picture above the buttons, as side columns would leave
    // the picture too little width. The group is centred 25 above the middle of the lower half.
    if (H / W > 2 || W < 632) {
        group = QRectF(W / 2 - 295.0 / 2, 3 * H / 4 - 25 - g / 2, 295, g);
        m_imageView->setGeometry(QRectF(0, 0, W, H / 2).toRect());
        setPicture(QStringLiteral("001_welcome_bg_landscape_ipad"));
    } else if (W > H) {
        // The buttons get a right-hand column of 316, centred vertically. On 1024x768 with a group
        // of 270, the picture is 708 wide and the group starts at y = 249.
        group = QRectF(W - 316, (H - g) / 2, 316, g);
        m_imageView->setGeometry(QRectF(0, 0, W - 316, H).toRect());
        setPicture(QStringLiteral("001_welcome_bg_landscape_ipad"));
    } else {
        // Here the group's bottom stays 169 above the screen's bottom whatever its height: on
        // 768x1024 a group of 270 starts at y = 585.
        group = QRectF(W - 295, H - 169 - g, 295, g);
        m_imageView->setGeometry(QRectF(0, 0, W - 295, H).toRect());
        setPicture(QStringLiteral("001_welcome_bg_portrait_ipad"));
    }
    m_buttonGroup->setGeometry(group.toRect());
    spreadButtons({m_btnFolderView, m_btnWifiView, m_btnBrowserView, m_btnSettingView},
                  QRectF(QPointF(0, 0), group.size()));
    double captionWidth = m_caption->width();
    // The caption is centred on the button group, where the phone layout centres it on the
    // picture.
    m_caption->setGeometry(
        QRectF(group.center().x() - captionWidth / 2, H - kCaptionHeight - 20, captionWidth, kCaptionHeight).toRect());
}

int SplashViewController::supportedInterfaceOrientations() const {
    return fullScreenOrientationMask();
}

bool SplashViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
    return fullScreenShouldAutorotate(orientation);
}

} // namespace shell
