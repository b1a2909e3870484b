/*
 * Runs a small web browser screen that spots the media a page plays and hands its address to the
 * player. Page, interceptor and injected script feed one path: a media address reaches
 * playerItemBecameCurrent, which filters it, remembers it in m_movieURLString and offers the play
 * button; touchPlay then pauses the page and launchPlayer passes the address on. Loads begin in
 * loadRequestForWebView, and their outcome comes back through the page's loading signal, which
 * moves the progress bar, stores the last address or falls back to a web search. The bookmark
 * screens share one close path, closeBookmarkScreens, whether they are shown in a popover or
 * presented full size. loadView must have built the widgets and the page before viewDidLoad
 * connects them.
 */
#include "WIFIView/WebBrowser.h"

#include "platform/foundation/AddressText.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QAction>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSequentialAnimationGroup>
#include <QStyle>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <cstring>

namespace webbrowser {

// Each step has its own try block, so one video that refuses to pause or to leave full screen does
// not keep the others from being handled. The script answers 0 for a page without video elements
// and 1 otherwise; touchPlay does not read that answer.
const char* const kPauseVideosScript =
    "(function() {var videos = document.querySelectorAll(\"video\"); for (var i = videos.length - 1; i >= 0; i--) {"
    " try { videos[i].pause(); } catch (e) {}"
    " try { if (typeof videos[i].webkitExitFullScreen === 'function') videos[i].webkitExitFullScreen(); } catch (e) {}"
    " }"
    " try { if (document.fullscreenElement && document.exitFullscreen) document.exitFullscreen(); } catch (e) {}"
    " if ( videos.length <= 0) return 0; else return 1; }) ()";

QString addressToLoad(const QString& typed) {
    if (typed.startsWith(QLatin1String("http"))) return typed;
    return QStringLiteral("http://") + typed;
}

QString searchURL(const QString& host, const QString& text) {
    // The text is always encoded: an unescaped "&", "#" or space would cut the query or add parameters to it.
    return QStringLiteral("http://") + host + QStringLiteral("/search?q=") +
           QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The language name is compared whole: a name with another region, or the empty string passed when
// the system lists no languages, gets the second address.
QString homeAddressForLanguage(const QString& language) {
    if (language == QLatin1String("zh-CN") || language == QLatin1String("zh"))
        return QStringLiteral("https://www.youku.com");
    return QStringLiteral("https://m.youtube.com");
}

// Writes the address as a zero-terminated string into a fixed field. fieldSize counts the
// terminator, so at most fieldSize - 1 bytes of text are kept; a null field or a size of zero
// leaves everything untouched.
void storeAddress(char* field, size_t fieldSize, const QString& address) {
    if (!field || fieldSize == 0) return;
    // A user name or password never goes into the settings file.
    const QString plain = platform::withoutUserInfo(address);
    const QUrl url(plain);
    // A valid address is stored percent-encoded. Text that does not parse is stored as UTF-8,
    // where one character may take several bytes, which is why the cut below has to look for both
    // characters and escapes.
    const QByteArray text = (url.isValid() ? url.toString(QUrl::FullyEncoded) : plain).toUtf8();
    size_t n = std::min(static_cast<size_t>(text.size()), fieldSize - 1);
    // text[n] is the first byte dropped. If it continues a character, n moves back to that
    // character's first byte. Then a broken escape goes: "ab%20cd" in a field of 5 bytes would
    // keep "ab%2", but '%' at n - 2 shortens it to "ab"; in a field of 4 bytes '%' is at n - 1,
    // with the same result.
    if (n < static_cast<size_t>(text.size())) {
        // Cut where a character and a percent escape end.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        if (n >= 1 && text[n - 1] == '%')
            n -= 1;
        else if (n >= 2 && text[n - 2] == '%')
            n -= 2;
    }
    // Clearing the whole field removes the tail of a longer address stored before, and supplies
    // the terminating zero, since n is at most fieldSize - 1.
    std::memset(field, 0, fieldSize);
    std::memcpy(field, text.constData(), n);
}

// Decides whether a reported address is a new item for the player. The interceptor and the script
// can report the same item several times, so a repeat of the last one caught is refused; without
// that, the action sheet and the button animation would start again for each report.
bool isCatchable(const QString& url, const std::optional<QString>& lastCaught) {
    if (url.isEmpty() || url.startsWith(QLatin1String("http://localhost"))) return false;
    if (lastCaught && *lastCaught == url) return false;
    // Pages choose what they play; only web addresses reach the player from here.
    const QString scheme = QUrl(url).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Maps engine codes to the two codes that webView_didFailLoadWithError answers with a search. The
// sign is ignored for the match, so 105 and -105 both become kErrorHostNotFound; a code not listed
// comes back unchanged, sign included.
int platformErrorCode(int engineErrorCode) {
    switch (std::abs(engineErrorCode)) {
    case 105: // name not resolved
    case 137: // name resolution failed
        return kErrorHostNotFound;
    case 300: // invalid URL
    case 301: // disallowed scheme
    case 302: // unknown scheme
        return kErrorCannotShowURL;
    default:
        return engineErrorCode;
    }
}

} // namespace webbrowser

namespace {

// Sizes in pixels. The progress bar lies along the lower edge of the top bar, so its y is 44 - 3 =
// 41, and it starts at the left edge of the address field.
constexpr int kTopBarHeight = 44;
constexpr int kBottomBarHeight = 44;
constexpr int kProgressHeight = 3;
constexpr int kFieldX = 56; // the address field, right of the menu button

QString barButtonStyle() {
    return QStringLiteral("QPushButton { color: rgb(224,67,58); background: transparent; border: none;"
                          " font-size: 22px; font-weight: bold; }"
                          "QPushButton:disabled { color: rgb(110,110,115); }");
}

// Media requests of the page: the nearest thing here to the system player making an item current.
class MediaInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    MediaInterceptor(WebBrowser* browser, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_browser(browser) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        // Only looks at the request: nothing is blocked or redirected, so the page goes on loading
        // its media as usual.
        if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMedia) return;
        const QString url = info.requestUrl().toString(QUrl::FullyEncoded);
        // The queued call can run after the screen has been destroyed. The QPointer is null by
        // then, and the call does nothing.
        QPointer<WebBrowser> browser = m_browser;
        // The view is updated on the main thread, whichever thread the engine asks on.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [browser, url] {
                if (browser) browser->playerItemBecameCurrent(url);
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<WebBrowser> m_browser;
};

// The page object of this screen. It passes main-frame navigations and the media script's console
// lines to the WebBrowser, which it holds weakly because the two are torn down together.
class BrowserPage : public QWebEnginePage {
public:
    BrowserPage(WebBrowser* browser, const QString& token, QObject* parent)
        : QWebEnginePage(parent), m_browser(browser), m_token(token) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        // Frames inside the page load without asking the screen, so an embedded frame does not
        // restart the progress bar.
        if (isMainFrame && m_browser) return m_browser->webView_shouldStartLoadWithRequest(url);
        return true;
    }
    // The media script of this screen reports what a media element plays as a console line with its token.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override {
        if (!m_browser || !message.startsWith(m_token)) return;
        // Brought to the same fully encoded form that MediaInterceptor uses, so that one item
        // reported by both routes compares equal in isCatchable.
        const QString url = QUrl(message.mid(m_token.size())).toString(QUrl::FullyEncoded);
        QPointer<WebBrowser> browser = m_browser;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [browser, url] {
                if (browser) browser->playerItemBecameCurrent(url);
            },
            Qt::QueuedConnection);
    }

private:
    QPointer<WebBrowser> m_browser;
    QString m_token;
};

// Runs in its own script world, so the page can neither see the token nor change what is reported.
QString mediaScript(const QString& token) {
    // Media events do not bubble, so the listeners on the document ask for the capture phase with
    // the final "true"; without it they would hear nothing from the elements. currentSrc comes
    // first because it names the source the element really chose. Addresses beginning with "blob:"
    // are left out, as they have a meaning only inside the page.
    return QStringLiteral("(function(){ var tag = '%1';"
                          " function report(e) { var m = e.target; if (!m || !(m instanceof HTMLMediaElement)) return;"
                          "  var u = m.currentSrc || m.src; if (u && u.indexOf('blob:') !== 0) console.log(tag + u); }"
                          " document.addEventListener('play', report, true);"
                          " document.addEventListener('playing', report, true);"
                          " document.addEventListener('loadedmetadata', report, true); })();")
        .arg(token);
}

} // namespace

WebBrowser::WebBrowser(platform::ViewController* parent)
    : shell::BaseViewController(parent, QStringLiteral("WebBrowser")) {
    // Both the page built in loadView and the script set up in viewDidLoad read this token, and
    // they must hold the same one, so it is made before the view can be built.
    m_token = QStringLiteral("kestrel-media-%1:").arg(QRandomGenerator::system()->generate64(), 0, 16);
    attach();
}

WebBrowser::~WebBrowser() {
    // The delayed first load and the delayed player start both capture this object, so they are
    // cancelled before anything they use goes away.
    platform::cancelPerforms(this);
    closeBookmarkScreens();
    // The view goes before the page it shows (the page is a child of this controller). Its input widget no longer
    // reports to this screen while it goes.
    if (m_tapSource) m_tapSource->removeEventFilter(this);
    delete m_webView;
    // relocateWebView returns early on a null view, so a late layout does not reach the deleted
    // one.
    m_webView = nullptr;
}

// Created on first use and owned by this screen. The bookmark list receives the bare pointer, so
// it must not outlive the screen.
Bookmark* WebBrowser::bookmark() {
    if (!m_bookmark) m_bookmark = std::make_unique<Bookmark>();
    return m_bookmark.get();
}

// Builds the widgets and the page. Apart from the menu button, the controls are connected later,
// in viewDidLoad, and the final positions come from viewDidLayoutSubviews.
void WebBrowser::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("WebBrowser"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#WebBrowser { background-color: rgb(24,25,28); }"));

    m_topView = new QWidget(v);
    m_topView->setObjectName(QStringLiteral("topView"));
    m_topView->setAttribute(Qt::WA_StyledBackground, true);
    m_topView->setStyleSheet(QStringLiteral("#topView { background-color: rgb(36,37,40); }"));
    m_adressField = new QLineEdit(m_topView);
    m_adressField->setObjectName(QStringLiteral("adressField"));
    m_adressField->setPlaceholderText(platform::localized(QStringLiteral("AddressPlaceholder")));
    m_adressField->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: rgb(62,63,67); border: none;"
                                                " border-radius: 5px; padding: 0 6px; }"));
    // The way to the other tabs: the root menu, as on the other screens.
    m_menuButton = new QPushButton(QStringLiteral("\u2630"), m_topView);
    m_menuButton->setObjectName(QStringLiteral("menuButton"));
    m_menuButton->setFocusPolicy(Qt::NoFocus);
    m_menuButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: none; color: rgb(224,67,58); font-size: 22px; }"));
    connect(m_menuButton, &QPushButton::clicked, this, [this] { showRootMenu(m_menuButton); });
    m_progressView = new QWidget(m_topView);
    m_progressView->setObjectName(QStringLiteral("progressView"));
    m_progressView->setAttribute(Qt::WA_StyledBackground, true);
    m_progressView->setStyleSheet(QStringLiteral("background-color: rgb(224,67,58);"));
    // The width of this strip is the progress itself: setProgress animates it from its present
    // value, so it has to begin at zero.
    m_progressView->setGeometry(kFieldX, kTopBarHeight - kProgressHeight, 0, kProgressHeight);
    m_progressView->hide();

    // The page is a child of the controller and not of the view; the destructor relies on this
    // when it deletes the view first.
    m_page = new BrowserPage(this, m_token, this);
    m_webView = new QWebEngineView(v);
    m_webView->setObjectName(QStringLiteral("webView"));
    m_webView->setPage(m_page);

    m_bottomToolView = new QWidget(v);
    m_bottomToolView->setObjectName(QStringLiteral("bottomToolView"));
    m_bottomToolView->setAttribute(Qt::WA_StyledBackground, true);
    m_bottomToolView->setStyleSheet(QStringLiteral("#bottomToolView { background-color: rgb(36,37,40); }"));
    // The size set here stays in force, because layoutButtonsOfBottomTool only moves the buttons.
    // Without a focus policy, a click on a button leaves the keyboard focus where it was.
    auto makeButton = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, m_bottomToolView);
        b->setObjectName(QLatin1String(name));
        b->setStyleSheet(barButtonStyle());
        b->setFocusPolicy(Qt::NoFocus);
        b->resize(44, 40);
        return b;
    };
    m_prevButton = makeButton("prevButton", QStringLiteral("\u276E"));
    m_nextButton = makeButton("nextButton", QStringLiteral("\u276F"));
    m_addButton = makeButton("addButton", QStringLiteral("+"));
    m_showBookmarkButton = makeButton("showBookmarkButton", QStringLiteral("\u2630"));
    m_playButton = makeButton("playButton", QStringLiteral("\u25B6"));
    // Stays disabled until playerItemBecameCurrent has caught something to play.
    m_playButton->setEnabled(false);
    setView(v);
}

void WebBrowser::viewDidLoad() {
    // 1. Page settings: pages scale to the view; media play inline and may start without a user action.
    QWebEngineSettings* s = m_page->settings();
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    // The page is the interceptor's parent, so the interceptor lives as long as the page that
    // calls it.
    m_page->setUrlRequestInterceptor(new MediaInterceptor(this, m_page));
    QWebEngineScript script;
    script.setName(QStringLiteral("kestrel-media"));
    script.setSourceCode(mediaScript(m_token));
    // Injected at document creation, so the listeners are in place before the page's own scripts
    // can start a video. Running on subframes covers players embedded from another page.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    script.setRunsOnSubFrames(true);
    m_page->scripts().insert(script);
    // Since full-screen support is switched on, a page's request arrives here, and it is refused:
    // the video stays inside the web view and the bars of this screen remain.
    connect(m_page, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });

    // Translates the engine's load results into the screen's own handlers. A new load also makes
    // the engine report the end of the one it replaced, so a failure has to be matched with the
    // address now requested before it counts.
    connect(m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            webViewDidFinishLoad();
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            // An error answer of the server is still a page that loaded.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpErrorDomain) {
                webViewDidFinishLoad();
            } else if (info.url().adjusted(QUrl::StripTrailingSlash) ==
                       m_page->requestedUrl().adjusted(QUrl::StripTrailingSlash)) {
                webView_didFailLoadWithError(webbrowser::platformErrorCode(info.errorCode()), info.url());
            }
            // Otherwise the failure belongs to a load the user has replaced already: searching for it now would
            // take the place of the page that was asked for since.
            break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            setProgress(0.0);
            break;
        default:
            break;
        }
    });
    // The history changes as the address does, so this is the moment to bring the back and forward
    // buttons up to date. Both start disabled further down.
    connect(m_webView, &QWebEngineView::urlChanged, this, [this] {
        m_prevButton->setEnabled(m_webView->history()->canGoBack());
        m_nextButton->setEnabled(m_webView->history()->canGoForward());
    });

    // 2-3. The home address: the stored one, else a video site chosen by the first preferred language.
    QString home = QString::fromUtf8(GetSettingValue()->browserAddress);
    if (home.isEmpty()) {
        const QStringList langs = QLocale::system().uiLanguages();
        home = webbrowser::homeAddressForLanguage(langs.isEmpty() ? QString() : langs.first());
    }
    m_adressField->setText(home);
    m_adressField->setAlignment(Qt::AlignCenter);
    platform::performAfter(this, 0.1, [this, home] { loadRequestForWebView(home); });

    // 5. Controls and layout.
    connect(m_adressField, &QLineEdit::returnPressed, this, [this] { textFieldShouldReturn(); });
    m_adressField->installEventFilter(this);
    connect(m_prevButton, &QPushButton::clicked, this, [this] { go_back(m_prevButton); });
    connect(m_nextButton, &QPushButton::clicked, this, [this] { go_next(m_nextButton); });
    connect(m_addButton, &QPushButton::clicked, this, [this] { touchAddBookmarkButton(m_addButton); });
    connect(m_showBookmarkButton, &QPushButton::clicked, this,
            [this] { touchShowBookmarkButton(m_showBookmarkButton); });
    connect(m_playButton, &QPushButton::clicked, this, [this] { touchPlay(m_playButton); });
    m_prevButton->setEnabled(false);
    m_nextButton->setEnabled(false);
    // Touches on the page reach the page and also toggle the bottom bar.
    connect(m_webView, &QWebEngineView::renderProcessTerminated, this, [this] { setProgress(0.0); });
    // The widget that receives the page's input appears with the first page (and again after a renderer restart).
    connect(m_page, &QWebEnginePage::loadStarted, this, [this] {
        QWidget* input = m_webView->focusProxy();
        if (input && input != m_tapSource) {
            m_tapSource = input;
            input->installEventFilter(this);
        }
    });
    buildReloadButtonInAddressField();
    relocateWebView();
}

void WebBrowser::viewDidLayoutSubviews() {
    // Before loadView has run there are no widgets to place.
    if (!m_topView) return;
    const int W = view()->width();
    m_topView->setGeometry(0, 0, W, kTopBarHeight);
    m_menuButton->setGeometry(6, 0, kFieldX - 12, kTopBarHeight);
    // In a window 400 wide the field starts at 56, is 400 - 56 - 10 = 334 wide and 30 high. In a
    // very narrow window the width stops at zero and does not go negative.
    m_adressField->setGeometry(kFieldX, 7, std::max(0, W - kFieldX - 10), kTopBarHeight - 14);
    // A running animation sets the strip's geometry itself, so the strip is put in place here only
    // between animations. Its width is kept, because it holds the progress reached.
    if (!m_progressView->isHidden() && !m_progressAnimation)
        m_progressView->setGeometry(kFieldX, kTopBarHeight - kProgressHeight, m_progressView->width(), kProgressHeight);
    m_bottomToolView->setGeometry(0, view()->height() - kBottomBarHeight, W, kBottomBarHeight);
    layoutButtonsOfBottomTool();
    relocateWebView();
}

// Watches the address field for focus changes and the page's input widget for taps. Events are
// observed and then passed to the base class, so a tap still reaches the page.
bool WebBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_adressField) {
        if (event->type() == QEvent::FocusIn) textFieldBeginEditing();
        if (event->type() == QEvent::FocusOut) textFieldEndEditing();
    } else if (watched == m_tapSource) {
        // Compared as plain objects: the page's widgets send events while the web view is being destroyed, when it
        // is no longer a web view.
        if (event->type() == QEvent::MouseButtonPress) {
            m_pressPos = static_cast<QMouseEvent*>(event)->position().toPoint();
            m_pressTime = QDateTime::currentMSecsSinceEpoch();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            // The distance is the sum of both directions: 6 across and 5 down make 11, which is
            // already a drag. Scrolling and text selection therefore leave the bottom bar as it
            // is.
            const QPoint p = static_cast<QMouseEvent*>(event)->position().toPoint();
            // A tap, not a drag or a long press.
            if ((p - m_pressPos).manhattanLength() < 10 && QDateTime::currentMSecsSinceEpoch() - m_pressTime < 500) {
                // Open bookmark screens are closed first, and the same tap then also shows or
                // hides the bottom bar.
                tapGesture();
                webViewTapped();
            }
        }
    }
    return shell::BaseViewController::eventFilter(watched, event);
}

void WebBrowser::loadRequestForWebView(const QString& url) {
    m_webView->load(QUrl(url));
    setProgress(0.2);
}

// No value hides the strip at once. A value is clamped to 0 through 1 and animated over half a
// second, and 1.0 hides the strip once the full width is reached.
void WebBrowser::setProgress(std::optional<double> progress) {
    // Two animations must not drive the same geometry. The new one starts from the width the old
    // one had reached, so the strip does not jump.
    if (m_progressAnimation) m_progressAnimation->stop();
    const int y = kTopBarHeight - kProgressHeight;
    if (!progress) {
        m_progressView->setGeometry(kFieldX, y, 0, kProgressHeight);
        m_progressView->hide();
        return;
    }
    const double value = std::clamp(*progress, 0.0, 1.0);
    m_progressView->show();
    m_progressView->raise();
    auto* anim = new QPropertyAnimation(m_progressView, "geometry", this);
    anim->setDuration(500);
    anim->setStartValue(QRect(kFieldX, y, m_progressView->width(), kProgressHeight));
    // The full width is that of the address field: with a field 334 wide, 0.2 ends at 66 pixels,
    // the fraction being cut off.
    anim->setEndValue(QRect(kFieldX, y, static_cast<int>(value * m_adressField->width()), kProgressHeight));
    connect(anim, &QPropertyAnimation::finished, this, [this, value] {
        if (value == 1.0) {
            m_progressView->setGeometry(kFieldX, kTopBarHeight - kProgressHeight, 0, kProgressHeight);
            m_progressView->hide();
        }
    });
    m_progressAnimation = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Fits the web view between the bars; it has to run after each change to the bottom bar's
// visibility. In a view 600 high the page gets 512 with the bar shown and 556 with it hidden.
void WebBrowser::relocateWebView() {
    if (!m_webView) return;
    const int top = m_topView->height();
    int bottom = view()->height();
    // isHidden tells whether the bar itself was hidden. isVisible would also be false while the
    // window is not yet on screen, and the first layout would then ignore the bar.
    if (!m_bottomToolView->isHidden()) bottom -= m_bottomToolView->height();
    m_webView->setGeometry(0, top, view()->width(), std::max(0, bottom - top));
}

void WebBrowser::layoutButtonsOfBottomTool() {
    const double w = m_bottomToolView->width();
    const double c = w / 2;
    // Centres of the five buttons: the outer two 33 from the edges, one in the middle and the
    // others halfway between. A width of 400 gives 33, 116.5, 200, 283.5 and 367.
    const double xs[5] = {33, (c - 33) / 2 + 33, c, c + ((w - 33) - c) / 2, w - 33};
    QPushButton* buttons[5] = {m_prevButton, m_nextButton, m_addButton, m_showBookmarkButton, m_playButton};
    const int cy = m_bottomToolView->height() / 2;
    for (int i = 0; i < 5; ++i) {
        QPushButton* b = buttons[i];
        if (m_playAnimation && b == m_playButton) continue; // the pulse owns its frame
        b->move(static_cast<int>(xs[i] - b->width() / 2.0), cy - b->height() / 2);
    }
    // A bookmark popover points at its button where the relayout put it.
    if (m_popover && m_popoverAnchor)
        m_popover->moveToRect(m_popoverAnchor->geometry(), m_bottomToolView, platform::ArrowUp | platform::ArrowDown);
}

void WebBrowser::buildReloadButtonInAddressField() {
    m_reloadAction =
        m_adressField->addAction(view()->style()->standardIcon(QStyle::SP_BrowserReload), QLineEdit::TrailingPosition);
    m_reloadAction->setObjectName(QStringLiteral("reloadButton"));
    connect(m_reloadAction, &QAction::triggered, this, [this] { touchReloadButton(m_reloadAction); });
    // The reload icon gives way while the user types; textFieldBeginEditing and
    // textFieldEndEditing keep it in step with the focus from here on.
    m_reloadAction->setVisible(!m_adressField->hasFocus());
}

void WebBrowser::textFieldBeginEditing() {
    m_adressField->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (m_reloadAction) m_reloadAction->setVisible(false);
}

void WebBrowser::textFieldEndEditing() {
    m_adressField->setAlignment(Qt::AlignCenter);
    if (m_reloadAction) m_reloadAction->setVisible(true);
}

// Starts the load of what was typed. The return value plays no part here, since the connected
// signal ignores it.
bool WebBrowser::textFieldShouldReturn() {
    const QString address = webbrowser::addressToLoad(m_adressField->text().trimmed());
    // The page is asked for with the login typed; the field never shows it.
    m_adressField->setText(platform::withoutUserInfo(address));
    loadRequestForWebView(address);
    // Forgets the last item caught, so the same media can be caught again on the new page. The
    // value is now an empty string, which touchPlay treats as nothing to play.
    m_movieURLString = QString();
    m_webView->setFocus(); // the keyboard closes
    return false;
}

void WebBrowser::go_back(QObject*) {
    m_webView->back();
}

void WebBrowser::go_next(QObject*) {
    m_webView->forward();
}

void WebBrowser::touchReloadButton(QObject*) {
    m_webView->reload();
    setProgress(0.2);
}

// Accepts each navigation it is asked about; the call serves to show that a load has begun,
// including one started by a link in the page.
bool WebBrowser::webView_shouldStartLoadWithRequest(const QUrl&) {
    // Called from inside the engine: the bar is updated once it has returned.
    QPointer<WebBrowser> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->setProgress(0.2);
    });
    return true;
}

void WebBrowser::webViewDidFinishLoad() {
    const QString url = platform::withoutUserInfo(m_webView->url().toString(QUrl::FullyEncoded));
    // A page that finishes while the user is typing must not replace the typed text.
    if (!m_adressField->hasFocus()) m_adressField->setText(url);
    if (!url.isEmpty()) {
        webbrowser::storeAddress(GetSettingValue()->browserAddress, sizeof GetSettingValue()->browserAddress, url);
        WriteSettingValue();
    }
    setProgress(1.0);
}

// A host that cannot be found, or an address that cannot be shown, leads to a search for the text
// in the address field. Other errors only bring the progress bar back to zero.
void WebBrowser::webView_didFailLoadWithError(int errorCode, const QUrl& failedUrl) {
    if (errorCode == webbrowser::kErrorHostNotFound || errorCode == webbrowser::kErrorCannotShowURL) {
        // The default "browserSearchHost" replaces the search host when it is set to something
        // other than an empty string.
        QString host = platform::UserDefaults::standard().stringForKey(QStringLiteral("browserSearchHost"));
        if (host.isEmpty()) host = QStringLiteral("www.google.com");
        const QString prefix = QStringLiteral("http://") + host + QStringLiteral("/search?q=");
        // A search page that cannot be reached itself is not searched for again.
        if (!failedUrl.toString(QUrl::FullyEncoded).startsWith(prefix))
            loadRequestForWebView(webbrowser::searchURL(host, m_adressField->text()));
    }
    setProgress(0.0);
}

// Both reporting routes end here, on the main thread. A new item is remembered, the play button is
// enabled and animated, and on a screen that is not a tablet's an action sheet offers to play it
// at once.
void WebBrowser::playerItemBecameCurrent(const QString& url) {
    if (!webbrowser::isCatchable(url, m_movieURLString)) return;
    m_movieURLString = url;
    // A tap may have hidden the bar. It is brought back so that the play button can be seen, and
    // the web view is then fitted above it.
    m_bottomToolView->show();
    m_playButton->setEnabled(true);
    relocateWebView();
    // The release belongs to a successful create, so it stays inside the condition. The position
    // is set to zero so that the caught item does not carry an earlier one.
    if (FileInfo* info = CreateFileInfoWithLock(url.toUtf8().constData(), 1)) {
        info->playPosition = 0;
        ReleaseFileInfoWithUnlock();
    }
    std::printf("browser: caught %s\n", platform::withoutUserInfo(url).toUtf8().constData());
    std::fflush(stdout);
    playButtonAnimation();
    if (!UIDeviceHardware::isIPADScreen()) {
        auto* sheet = new platform::ActionSheet(QString(), nullptr, platform::localized(QStringLiteral("Cancel")),
                                                platform::localized(QStringLiteral("KestrelPlayback")), {}, this);
        sheet->setDeleteOnDismiss(true);
        QPointer<WebBrowser> self(this);
        sheet->setHandler([self](int index) {
            // Only the first button leads to playing. The screen is checked again after the short
            // delay, as it may have closed in the meantime.
            if (index == 0 && self)
                platform::performAfter(self.data(), 0.1, [self] {
                    if (self) self->touchPlay(nullptr);
                });
        });
        sheet->showInView(view());
    }
}

void WebBrowser::playButtonAnimation() {
    if (m_playAnimation) m_playAnimation->stop();
    layoutButtonsOfBottomTool();
    // The button takes ownership of the effect and deletes the one set before, so a repeated catch
    // does not pile up glows.
    auto* glow = new QGraphicsDropShadowEffect(m_playButton);
    glow->setColor(QColor(255, 0, 0));
    glow->setBlurRadius(10);
    glow->setOffset(0, 0);
    m_playButton->setGraphicsEffect(glow);
    const QRect base = m_playButton->geometry();
    // A frame a fifth larger around the same centre: a button of 44 by 40 grows to 52 by 48,
    // starting 26 left of and 24 above the centre.
    const QRect big(base.center().x() - base.width() * 6 / 10, base.center().y() - base.height() * 6 / 10,
                    base.width() * 12 / 10, base.height() * 12 / 10);
    auto* group = new QSequentialAnimationGroup(this);
    // Three rounds of growing and shrinking, each step 700 ms, make 4.2 seconds in all.
    for (int i = 0; i < 3; ++i) {
        for (const auto& [from, to] : {std::pair{base, big}, std::pair{big, base}}) {
            auto* step = new QPropertyAnimation(m_playButton, "geometry", group);
            step->setDuration(700);
            step->setStartValue(from);
            step->setEndValue(to);
            group->addAnimation(step);
        }
    }
    // layoutButtonsOfBottomTool passes over the play button while m_playAnimation is set, so the
    // final layout waits for the event loop and does not run inside the finished signal.
    connect(group, &QAbstractAnimation::finished, this,
            [this] { QTimer::singleShot(0, this, [this] { layoutButtonsOfBottomTool(); }); });
    m_playAnimation = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void WebBrowser::touchPlay(QObject*) {
    if (auto* glow = qobject_cast<QGraphicsDropShadowEffect*>(m_playButton->graphicsEffect())) {
        glow->setBlurRadius(0);
        glow->setColor(Qt::white);
    }
    if (!m_movieURLString || m_movieURLString->isEmpty()) return;
    // The page is silenced first so that it does not play along with the player. The script runs
    // asynchronously; on screens other than a tablet's, the player waits a second after it.
    m_page->runJavaScript(QString::fromLatin1(webbrowser::kPauseVideosScript), QWebEngineScript::ApplicationWorld);
    const double delay = UIDeviceHardware::isIPADScreen() ? 0.0 : 1.0;
    platform::performAfter(this, delay, [this] { launchPlayer(); });
}

// One launcher shared by all browser screens and empty until someone assigns it. Once set,
// launchPlayer calls it in place of the main controller.
std::function<void(const QString&)>& WebBrowser::playerLauncher() {
    static std::function<void(const QString&)> launcher;
    return launcher;
}

void WebBrowser::launchPlayer() {
    if (!m_movieURLString) return;
    if (playerLauncher())
        playerLauncher()(*m_movieURLString);
    else if (auto* root = shell::MainViewController::mainController())
        root->playerLaunched(*m_movieURLString);
}

void WebBrowser::webViewTapped() {
    m_bottomToolView->setHidden(!m_bottomToolView->isHidden());
    relocateWebView();
}

void WebBrowser::tapGesture() {
    if (m_addBookMarkController || m_showBookMarkController) closeBookmarkScreens();
}

// --- bookmarks ---------------------------------------------------------------------------------------------------

void WebBrowser::touchAddBookmarkButton(QObject*) {
    // The two bookmark screens exclude each other, so an open list is closed before the form for a
    // new bookmark appears.
    if (m_showBookMarkController) closeBookmarkScreens();
    if (!m_addBookMarkController) m_addBookMarkController = new AddBookmarkViewController;
    m_addBookMarkController->setName(m_page->title());
    m_addBookMarkController->setUrl(platform::withoutUserInfo(m_webView->url().toString(QUrl::FullyEncoded)));
    m_addBookMarkController->setDelegate(this);
    presentBookmarkScreen(m_addBookMarkController, m_addButton, UIDeviceHardware::currentScreenWidth() >= 512);
}

void WebBrowser::touchShowBookmarkButton(QObject*) {
    if (m_addBookMarkController) closeBookmarkScreens();
    if (!m_showBookMarkController) m_showBookMarkController = new ShowBookmarkViewController;
    m_showBookMarkController->setDelegate(this);
    m_showBookMarkController->setBookmark(bookmark());
    presentBookmarkScreen(m_showBookMarkController, m_showBookmarkButton, UIDeviceHardware::currentScreenWidth() > 512);
}

// Shows a bookmark screen as a popover at its button on a wide tablet screen, and otherwise
// presents it from the main controller, or from this screen when there is none.
void WebBrowser::presentBookmarkScreen(platform::ViewController* screen, QPushButton* from, bool wide) {
    if (m_popover || screen->presentingViewController()) return; // already shown
    if (UIDeviceHardware::isIPADScreen() && wide) {
        const double w = UIDeviceHardware::currentScreenWidth();
        const double h = UIDeviceHardware::currentScreenHeight();
        m_popover = new platform::Popover(screen, this);
        m_popover->setDelegate(this);
        // The width leaves 100 free but never exceeds 480: a screen of 1024 by 768 gives 480 by
        // 668, one 540 wide gives 440.
        m_popover->setPopoverContentSize(QSize(static_cast<int>(std::min(w - 100, 480.0)), static_cast<int>(h - 100)));
        // Kept so that a later layout can move the popover along with its button.
        m_popoverAnchor = from;
        m_popover->presentFromRect(from->geometry(), m_bottomToolView, platform::ArrowUp | platform::ArrowDown, false);
        return;
    }
    platform::ViewController* root = shell::MainViewController::mainController();
    if (!root) root = this;
    root->presentViewController(screen, true);
}

// The one way to close either bookmark screen, however it was shown. With nothing open it has no
// effect, so the destructor and the menu call it without asking first.
void WebBrowser::closeBookmarkScreens() {
    if (m_popover) {
        platform::Popover* p = m_popover;
        // The member is cleared and the delegate removed before the dismissal, so that closing the
        // popover cannot call back into this method.
        m_popover = nullptr;
        p->setDelegate(nullptr);
        p->dismissPopoverAnimated(true);
        releaseBookMarkController();
        p->deleteLater(); // takes the bookmark screen with it
        return;
    }
    platform::ViewController* shown = m_addBookMarkController
                                          ? static_cast<platform::ViewController*>(m_addBookMarkController)
                                          : m_showBookMarkController;
    if (shown && shown->presentingViewController()) shown->presentingViewController()->dismissViewController(true);
    releaseBookMarkController();
}

void WebBrowser::releaseBookMarkController() {
    if (m_addBookMarkController) {
        m_addBookMarkController->setDelegate(nullptr);
        // A controller that still has a presenter or a parent is left to that owner; deleting it
        // here as well would take it away during its dismissal.
        if (!m_addBookMarkController->presentingViewController() && !m_addBookMarkController->parent())
            m_addBookMarkController->deleteLater();
    }
    if (m_showBookMarkController) {
        m_showBookMarkController->setDelegate(nullptr);
        if (!m_showBookMarkController->presentingViewController() && !m_showBookMarkController->parent())
            m_showBookMarkController->deleteLater();
    }
    // Cleared in both cases, so the next press of a bookmark button creates a new screen.
    m_addBookMarkController = nullptr;
    m_showBookMarkController = nullptr;
}

void WebBrowser::addBookmarkViewControllerDidCancel() {
    closeBookmarkScreens();
}

void WebBrowser::addBookmarkViewControllerDidSaveWithName_AndURL(const QString& name, const QString& url) {
    bookmark()->addBookmarkWithName_AndURL(name, url);
    addBookmarkViewControllerDidCancel();
}

void WebBrowser::showBookmarkViewDidDone() {
    closeBookmarkScreens();
}

// The field is set here because the page's own address arrives only when the load has finished.
void WebBrowser::showBookmarkViewDidSelect(const QString& url) {
    closeBookmarkScreens();
    loadRequestForWebView(url);
    m_adressField->setText(url);
}

bool WebBrowser::popoverShouldDismiss(platform::Popover*) {
    return popoverControllerShouldDismissPopover();
}

// The popover is already being dismissed and m_popover is null when the answer is given; the work
// is done here so that the bookmark controllers are released too.
bool WebBrowser::popoverControllerShouldDismissPopover() {
    closeBookmarkScreens();
    return true;
}

void WebBrowser::showRootMenu(QObject* sender) {
    shell::BaseViewController::showRootMenu(sender);
    closeBookmarkScreens();
}
