#pragma once
// The web tab: pages in a web view, the last address kept across launches, an unreachable address turned into a web
// search, and the videos a page starts offered through a pulsing play button (an action sheet too on a phone) and
// handed to the player. It also opens the two bookmark screens and stores what they return.
#include "WIFIView/AddBookmarkViewController.h"
#include "WIFIView/Bookmark.h"
#include "WIFIView/ShowBookmarkViewController.h"
#include "platform/ui/Popover.h"
#include "shell/BaseViewController.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;
class QWebEnginePage;
class QAction;
class QAbstractAnimation;

namespace shell {
class MainViewController;
}

namespace webbrowser {
// What a typed address loads: unchanged when it begins with "http", else with "http://" in front.
QString addressToLoad(const QString& typed);
// The search page for a text: "http://<host>/search?q=" and the text, percent-encoded as UTF-8.
QString searchURL(const QString& host, const QString& text);
// The home address when nothing is stored: one video site for the languages "zh-CN" and "zh", another for the rest.
QString homeAddressForLanguage(const QString& firstPreferredLanguage);
// Writes an address into the stored browser-address field: without any user name or password, and cut to the
// field's size at a character boundary.
void storeAddress(char* field, size_t fieldSize, const QString& address);
// Whether a media URL can be offered: not the player's own loopback streams, not what was offered last, and only a
// web address the player can stream.
bool isCatchable(const QString& url, const std::optional<QString>& lastCaught);
// The error codes the failure handling knows, from the web engine's own.
constexpr int kErrorHostNotFound = -1003;
constexpr int kErrorCannotShowURL = 101;
int platformErrorCode(int engineErrorCode);
// The page script that pauses every video and leaves full-screen mode.
extern const char* const kPauseVideosScript;
} // namespace webbrowser

class WebBrowser : public shell::BaseViewController,
                   public AddBookmarkViewControllerDelegate,
                   public ShowBookmarkViewControllerDelegate,
                   public platform::PopoverDelegate {
    Q_OBJECT
public:
    // The screen of the web tab; `parent` is the root controller.
    explicit WebBrowser(platform::ViewController* parent);
    ~WebBrowser() override;

    // The bookmark store, made on first use.
    Bookmark* bookmark();
    std::optional<QString> movieURLString() const { return m_movieURLString; }
    // Where launchPlayer hands the video: the root controller's browser playback unless set (tests).
    static std::function<void(const QString& url)>& playerLauncher();

    void loadRequestForWebView(const QString& url);
    // nullopt hides the bar; a number from 0 to 1 animates it to that part of the address field's width.
    void setProgress(std::optional<double> progress);
    void relocateWebView();
    void layoutButtonsOfBottomTool();
    void buildReloadButtonInAddressField();
    void playButtonAnimation();
    void launchPlayer();

    // controls
    bool textFieldShouldReturn();
    void go_back(QObject* sender);
    void go_next(QObject* sender);
    void touchReloadButton(QObject* sender);
    void touchPlay(QObject* sender);
    void touchAddBookmarkButton(QObject* sender);
    void touchShowBookmarkButton(QObject* sender);
    void webViewTapped();
    void tapGesture();

    // web view events
    bool webView_shouldStartLoadWithRequest(const QUrl& url);
    void webViewDidFinishLoad();
    void webView_didFailLoadWithError(int errorCode, const QUrl& failedUrl);
    // A media item became current in the page.
    void playerItemBecameCurrent(const QString& url);

    // bookmark screens
    void addBookmarkViewControllerDidCancel() override;
    void addBookmarkViewControllerDidSaveWithName_AndURL(const QString& name, const QString& url) override;
    void showBookmarkViewDidDone() override;
    void showBookmarkViewDidSelect(const QString& url) override;
    void releaseBookMarkController();
    bool popoverShouldDismiss(platform::Popover* popover) override;
    bool popoverControllerShouldDismissPopover();
    void showRootMenu(QObject* sender) override;

    // parts (tests)
    QLineEdit* adressField() const { return m_adressField; }
    QWebEngineView* webView() const { return m_webView; }
    QPushButton* playButton() const { return m_playButton; }
    QWidget* bottomToolView() const { return m_bottomToolView; }
    QWidget* topView() const { return m_topView; }
    QWidget* progressView() const { return m_progressView; }
    AddBookmarkViewController* addBookMarkController() const { return m_addBookMarkController; }
    ShowBookmarkViewController* showBookMarkController() const { return m_showBookMarkController; }
    platform::Popover* popover() const { return m_popover; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void presentBookmarkScreen(platform::ViewController* screen, QPushButton* from, bool popoverAllowed);
    void closeBookmarkScreens();
    void textFieldBeginEditing();
    void textFieldEndEditing();

    std::unique_ptr<Bookmark> m_bookmark;
    std::optional<QString> m_movieURLString;
    QWidget* m_progressView = nullptr;
    QLineEdit* m_adressField = nullptr;
    QPushButton* m_menuButton = nullptr;
    QPointer<QWebEngineView> m_webView;
    QWebEnginePage* m_page = nullptr;
    QPushButton* m_playButton = nullptr;
    QPointer<AddBookmarkViewController> m_addBookMarkController;
    QPointer<ShowBookmarkViewController> m_showBookMarkController;
    QPointer<platform::Popover> m_popover;
    QPointer<QPushButton> m_popoverAnchor; // the button the popover points at
    QPushButton* m_addButton = nullptr;
    QPushButton* m_showBookmarkButton = nullptr;
    QWidget* m_topView = nullptr;
    QWidget* m_bottomToolView = nullptr;
    QPushButton* m_prevButton = nullptr;
    QPushButton* m_nextButton = nullptr;
    QAction* m_reloadAction = nullptr;
    QPointer<QAbstractAnimation> m_progressAnimation;
    QPointer<QAbstractAnimation> m_playAnimation;
    QString m_token;               // marks this screen's own media reports among the page's console lines
    QPointer<QObject> m_tapSource; // the page's input widget, watched for taps
    QPoint m_pressPos;
    qint64 m_pressTime = 0;
};
