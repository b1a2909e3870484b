#pragma once
// The sharing screens: the settings screen (ports, client encoding, Start and OK) and the status screen that runs
// the FTP and web-share servers over Documents while it is open, shows where to reach them and, ten times a second,
// the progress of the current web transfer.
#include "shell/BaseViewController.h"
#include "shell/SettingMenu.h"

#include <QPointer>
#include <QVariantMap>
#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTimer;
class FtpServer;
class HTTPServer;

class WebShareSettingsDelegate {
public:
    virtual ~WebShareSettingsDelegate() = default;
    virtual void requestShowWebShareView() = 0;
    virtual void requestCloseWebShareSetting() = 0;
};

class WebShareControllerDelegate {
public:
    virtual ~WebShareControllerDelegate() = default;
    virtual void requestCloseWebShareController() = 0;
};

// The machine's IPv4 addresses, gathered off the main thread.
class localhostAddresses {
public:
    // Interface name -> dotted IPv4 text, plus "www" -> "127.0.0.1".
    static QVariantMap addresses();
    // Posts "LocalhostAdressesResolved" with addresses() as its object (on the calling thread).
    static void list();
};

// The status screen's texts for one state of the web transfer globals (see updateTimer()).
struct WebShareProgressTexts {
    QString status;   // key of the status text
    QString folder;   // empty when idle
    QString filename; // empty when idle
    QString progress; // empty when idle
    float fraction = 0;
    bool showBar = false;
};
WebShareProgressTexts webShareProgress(int32_t isUploading, uint64_t size, uint64_t done, const QString& path,
                                       const QString& documents, bool pad);

// Nib "WebShareView" ("WebShareView_iPad" on an iPad); loading its view starts both servers.
class WebShareController : public shell::BaseViewController {
    Q_OBJECT
public:
    WebShareController(platform::ViewController* parent, const QString& nib, WebShareControllerDelegate* delegate);
    // Made inside `host` (the settings screen's content view on an iPad).
    WebShareController(platform::ViewController* parent, const QString& nib, WebShareControllerDelegate* delegate,
                       QWidget* host);
    ~WebShareController() override;
    WebShareControllerDelegate* delegate() const { return m_delegate; }

    void startStop(bool on);
    // A sharing switch: starts or stops by its state.
    void startStopServer(bool on) { startStop(on); }
    void displayInfoUpdate(const QVariantMap* addresses);
    void updateTimer();
    void stopFtpServer();
    void btnBackClicked();
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;

    // The ports actually listened on (0 when that server is not running).
    quint16 ftpListeningPort() const;
    quint16 httpListeningPort() const;
    QLabel* ipAddressLabel() const { return m_ipAddressLabel; }
    QLabel* ipAddressLabelFtp() const { return m_ipAddressLabelFtp; }
    QLabel* wifiComment() const { return m_wifiComment; }
    QLabel* ftpComment() const { return m_ftpComment; }
    QLabel* labelReceive() const { return m_labelReceive; }
    QLabel* labelProgress() const { return m_labelProgress; }

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void stopSharing();
    bool startFtp();

    QLabel* m_labelReceive = nullptr;
    QProgressBar* m_fileProgress = nullptr;
    QLabel* m_labelFolder = nullptr;
    QLabel* m_labelFilename = nullptr;
    QLabel* m_labelProgress = nullptr;
    QScrollArea* m_scrollView = nullptr;
    QLabel* m_labelViewTitle = nullptr;
    QLabel* m_ipAddressLabel = nullptr;
    QLabel* m_wifiComment = nullptr;
    QLabel* m_ipAddressLabelFtp = nullptr;
    QLabel* m_ftpComment = nullptr;
    std::unique_ptr<HTTPServer> m_httpServer;
    QTimer* m_timer = nullptr;
    QString m_baseDir;
    std::unique_ptr<FtpServer> m_theServer;
    QPushButton* m_btnBack = nullptr;
    QVariantMap m_addresses;
    WebShareControllerDelegate* m_delegate;
    QString m_httpError; // why the web server is not listening, empty when it is
    QString m_ftpError;
    bool m_sharing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Nib "WebShareSettings" ("WebShareSettings_iPad" on a tablet); `parent` is the network hub.
class WebShareSettings : public shell::BaseViewController,
                         public WebShareControllerDelegate,
                         public shell::SubSettingDelegate {
    Q_OBJECT
public:
    WebShareSettings(platform::ViewController* parent, const QString& nib, WebShareSettingsDelegate* delegate);
    ~WebShareSettings() override;
    WebShareSettingsDelegate* delegate() const { return m_delegate; }

    void updateSetting();
    // Stores a port field; false (with a message shown) when its text is not a usable port.
    bool saveSetting(QLineEdit* field);
    void showSubsettingView();
    void showWebShareView();
    void stopWebShare();
    void btnFTPServerEncodingClicked();
    void btnStartClicked();
    void btnOkClicked();
    void btnBackClicked();
    void exitSubSetting(shell::SubSettings* list) override;
    void requestCloseWebShareController() override;

    QLineEdit* tfFTPPort() const { return m_tfFTPPort; }
    QLineEdit* tfHTTPPort() const { return m_tfHTTPPort; }
    QPushButton* btnFTPServerEncoding() const { return m_btnFTPServerEncoding; }
    WebShareController* webShare() const { return m_webShare.data(); }
    shell::SubSettings* subSetting() const { return m_subSetting; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidLayoutSubviews() override;

private:
    void closeSubSetting();
    void releaseSubViews();

    QLabel* m_labelTitle = nullptr;
    QLabel* m_labelSubTitle = nullptr;
    QLabel* m_labelFTPPort = nullptr;
    QLabel* m_labelFTPEncoding = nullptr;
    QLabel* m_labelHTTPPort = nullptr;
    QLabel* m_labelDesc = nullptr;
    QLabel* m_labelError = nullptr;
    QScrollArea* m_scrollView = nullptr;
    QWidget* m_contentView = nullptr;
    QLineEdit* m_tfFTPPort = nullptr;
    QLineEdit* m_tfHTTPPort = nullptr;
    QPushButton* m_btnFTPServerEncoding = nullptr;
    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnBack = nullptr;
    int32_t m_isScrolled = 0;
    QPointer<WebShareController> m_webShare;
    shell::SubSettings* m_subSetting = nullptr;
    WebShareSettingsDelegate* m_delegate;
};
