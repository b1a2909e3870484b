/*
 * Shows one web page under a small bar with a back button, a status text and a busy indicator.
 * setFilename must come before the view loads, because viewDidLoad reads the address once and
 * starts the load. The web view's signals then drive the start, finish and failure methods, which
 * keep m_loading and the bar in step. A failed load falls back once to the bundled manual;
 * m_showingManual marks that the fallback is used up, and back() sets it too so that a stopped
 * load does not trigger it.
 */
#include "shell/HelpView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Orientation.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"
#include "shell/StoreServices.h"

#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWebEngineView>
#include <cstring>

namespace shell {

namespace {
// Height of the bar in pixels; the layout uses it both for the bar and for the top edge of the
// page below it.
constexpr int kTopBar = 44;
}

HelpView::HelpView() : platform::ViewController(QStringLiteral("HelpView")) {}

HelpView::~HelpView() = default;

// A null name leaves the buffer all zero, which reads back as an empty address. The zero fill also
// supplies the terminator, since at most 1023 of the 1024 bytes are copied.
void HelpView::setFilename(const char* filename, bool isFile) {
    std::memset(m_filename, 0, sizeof m_filename);
    if (filename) {
        // Keep at most 1023 bytes, cut at a character boundary so the text stays valid UTF-8.
        size_t n = std::min(std::strlen(filename), sizeof m_filename - 1);
        // Only a shortened text is stepped back. If a two-byte character occupies bytes 1022 and
        // 1023, n starts at 1023 on its second byte and drops to 1022, so the whole character is
        // left out.
        while (n > 0 && n < std::strlen(filename) && (static_cast<unsigned char>(filename[n]) & 0xC0) == 0x80)
            --n;
        std::memcpy(m_filename, filename, n);
    }
    m_isFile = isFile;
}

// The name comes without its extension. An empty URL means that the resource was not found, and
// the caller then stays on its failure text.
QUrl HelpView::localManualUrl(const QString& name) {
    const QString path = platform::Bundle::pathForResource(name, QStringLiteral("html"));
    if (path.isEmpty()) return QUrl();
    // ":/help/x.html" is served to the web view as "qrc:/help/x.html".
    return QUrl(QStringLiteral("qrc") + path);
}

// Builds the widgets only; signals are connected and the load is started in viewDidLoad, and
// positions come from viewDidLayoutSubviews.
void HelpView::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("HelpView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("#HelpView { background-color: rgb(24,25,28); }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_backButton = new QPushButton(QStringLiteral("\u2039 ") + platform::localized(QStringLiteral("Back")), m_topBar);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_backButton->setFocusPolicy(Qt::NoFocus);
    m_backButton->setStyleSheet(QStringLiteral("QPushButton { color: white; background: rgba(255,255,255,30);"
                                               " border: none; border-radius: 4px; padding: 0 8px; }"));
    m_label = new QLabel(m_topBar);
    m_label->setObjectName(QStringLiteral("label"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_indicator = new QProgressBar(m_topBar);
    m_indicator->setObjectName(QStringLiteral("indicator"));
    // A range of 0 to 0 turns the progress bar into a busy indicator without a percentage.
    m_indicator->setRange(0, 0);
    m_indicator->setTextVisible(false);
    m_indicator->hide();
    m_web = new QWebEngineView(v);
    m_web->setObjectName(QStringLiteral("webViewObject"));
    setView(v);
}

void HelpView::viewDidLoad() {
    connect(m_backButton, &QPushButton::clicked, this, [this] { back(m_backButton); });
    connect(m_web, &QWebEngineView::loadStarted, this, [this] { webViewDidStartLoad(); });
    connect(m_web, &QWebEngineView::urlChanged, m_web,
            [this](const QUrl& url) { m_web->setProperty("kestrelUrl", url.toString()); });
    // Connected before the handler below, so the property already holds the final address when the
    // finish or failure method runs: Qt calls slots in the order they were connected.
    connect(m_web, &QWebEngineView::loadFinished, m_web,
            [this] { m_web->setProperty("kestrelUrl", m_web->url().toString()); });
    connect(m_web, &QWebEngineView::loadFinished, this, [this](bool ok) {
        if (ok)
            webViewDidFinishLoad();
        else
            webViewDidFailLoadWithError();
    });
    const QString address = filename();
    QUrl url;
    if (m_isFile)
        url = QUrl::fromLocalFile(QString::fromStdString(storeCurrentPath()) + QLatin1Char('/') + address);
    else
        url = QUrl(address);
    // Only web pages, local files and our own manual are shown here.
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                          scheme == QLatin1String("file") || scheme == QLatin1String("qrc"))) {
        m_web->load(url);
    } else {
        // No address: straight to the manual that comes with the program.
        QTimer::singleShot(0, this, [this] {
            webViewDidStartLoad();
            webViewDidFailLoadWithError();
        });
    }
    viewDidLayoutSubviews();
}

void HelpView::viewDidLayoutSubviews() {
    // A layout pass can come before loadView has made the widgets. For a view of 400 by 300 with
    // top at 20, the label gets 200 pixels from x 100, and the page starts at y 64 with a height
    // of 236.
    if (!m_topBar) return;
    // The page covers the whole window; its own bar starts below the status bar.
    const int top = isBeingDismissed() ? 0 : static_cast<int>(statusBarHeight());
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, top, W, kTopBar);
    m_backButton->setGeometry(6, 6, 90, 32);
    m_label->setGeometry(100, 0, std::max(0, W - 200), kTopBar);
    m_indicator->setGeometry(W - 90, 16, 80, 12);
    m_web->setGeometry(0, top + kTopBar, W, std::max(0, H - top - kTopBar));
}

QUrl HelpView::currentUrl() const {
    return m_web ? m_web->url() : QUrl();
}

void HelpView::webViewDidStartLoad() {
    m_loading = true;
    m_label->setText(platform::localized(QStringLiteral("Loading")));
    m_indicator->show();
}

void HelpView::webViewDidFinishLoad() {
    m_loading = false;
    m_label->setText(platform::localized(QStringLiteral("LoadingSucceed")));
    m_indicator->hide();
    // The success text stays for half a second. The timer is dropped if this controller goes
    // first, and the guarded pointer covers a label that was destroyed before it.
    QPointer<QLabel> label = m_label;
    QTimer::singleShot(500, this, [label] {
        if (label) label->clear();
    });
}

void HelpView::webViewDidFailLoadWithError() {
    m_loading = false;
    m_label->setText(platform::localized(QStringLiteral("LoadingFailed")));
    m_indicator->hide();
    if (m_showingManual) return; // the manual itself failed: stay on the failure text
    // The localized text of the key is itself the resource name of the manual, so each language
    // can bring its own page.
    const QString key = IPadCheck() ? QStringLiteral("LocalManualiPad") : QStringLiteral("LocalManual");
    const QUrl manual = localManualUrl(platform::localized(key));
    if (manual.isEmpty()) return;
    // Set before the load, so that a failure of the manual returns early above instead of loading
    // it again without end.
    m_showingManual = true;
    m_web->load(manual);
}

void HelpView::back(QObject*) {
    // Read before stop(), because stopping can report a failed load and that handler clears
    // m_loading; the touch would then close the page as well.
    const bool wasLoading = m_loading;
    // A load the user stops is not a failure to fall back from.
    if (wasLoading) m_showingManual = true;
    if (m_web) m_web->stop();
    if (wasLoading) {
        // The first touch only stops the load.
        m_loading = false;
        m_indicator->hide();
        return;
    }
    dismissViewController(true);
    platform::NotificationCenter::defaultCenter().post("NotiFtpDownloadDismissModal");
}

// With the landscape setting the page stays in the two landscape positions; without it, upside
// down is the one position left out.
int HelpView::supportedInterfaceOrientations() const {
    return useLandscape() ? platform::MaskLandscape : platform::MaskAllButUpsideDown;
}

bool HelpView::shouldAutorotateToInterfaceOrientation(int orientation) const {
    return !useLandscape() || platform::isLandscape(orientation);
}

} // namespace shell
