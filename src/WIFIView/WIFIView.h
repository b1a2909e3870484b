#pragma once
// The network tab: seven source buttons and the cloud-settings button. The hub opens the screen of each source, owns
// the open screens and the one browsing handle, and turns listings, plays and download choices into what the
// explorer, the player and the Download Center need.
#include "WIFIView/ClientView.h"
#include "WIFIView/CloudSettingViewController.h"
#include "WIFIView/HubRules.h"
#include "WIFIView/NetDriveHandler.h"
#include "WIFIView/NetFolderExplorer.h"
#include "WIFIView/ServerListViewController.h"
#include "WIFIView/StreamingURL.h"
#include "WIFIView/WebShareSettings.h"
#include "platform/ui/Popover.h"
#include "shell/TabScreens.h"

#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>

class WIFIView : public shell::NetworkHubScreen,
                 public NetDriveHandlerDelegate,
                 public NetFolderExplorerDelegate,
                 public ClientViewDelegate,
                 public ServerListDelegate,
                 public StreamingURLDelegate,
                 public WebShareSettingsDelegate,
                 public WebShareControllerDelegate,
                 public CloudSettingDelegate,
                 public platform::PopoverDelegate {
    Q_OBJECT
public:
    explicit WIFIView(platform::ViewController* parent);
    ~WIFIView() override;

    // Whether the machine is on a cellular network now (tests replace it).
    static std::function<int32_t()>& cellularQuery();

    NetDriveHandler* driver() const override { return m_driver.get(); }
    NetFolderExplorer* folderExplorer() const { return m_folderExplorer; }
    ClientView* clientFTP() const { return m_clientFTP; }
    ClientView* clientWebDav() const { return m_clientWebDav; }
    ServerListViewController* serverList() const { return m_serverList; }
    StreamingURL* streamingList() const { return m_streamingList; }
    WebShareSettings* webshareSetting() const { return m_webshareSetting; }
    WebShareController* webshareController() const { return m_webshareController; }
    CloudSettingViewController* cloudSetting() const { return m_cloudSetting; }

    // Buttons.
    void pressedBtnServer();
    void pressedBtnStreamingURL();
    void pressedBtnFTP();
    void pressedBtnWEBDAV();
    void pressedBtnDLNA();
    void pressedBtnDropbox();
    void pressedBtnGoogleDrive();
    void btnSettingClicked();
    void touchDownButton(QPushButton* button);
    void touchUpButton(QPushButton* button);

    // NetDriveHandlerDelegate.
    void updateListFromHandler(const QVariantList& entries) override;
    void updateStatus(const QString& text) override;
    // NetFolderExplorerDelegate.
    void requestListInfoFromExplorer(const QString& path) override;
    void requestDownloadWithList_folder(const QVariantList& entries, const QString& folder) override;
    void exitFolderExplorer(NetFolderExplorer* explorer) override;
    // ClientViewDelegate.
    void requestConnect(ClientView* form) override;
    void requestDisappear(ClientView* form) override;
    // ServerListDelegate.
    void closeServerList(ServerListViewController* list) override;
    bool selectServerList(ServerListViewController* list) override;
    bool viewInfoServerList(ServerListViewController* list) override;
    bool createNewServer(ServerListViewController* list) override;
    // StreamingURLDelegate.
    void closeStreamingURL() override;
    void playStreamingURL(const QString& url) override;
    void downloadSteamingURL_download(const QStringList& urls, const QString& folder) override;
    // Sharing screens.
    void requestShowWebShareView() override;
    void requestCloseWebShareSetting() override;
    void requestCloseWebShareController() override;
    void showWebshareView();
    // Cloud accounts.
    void disapperCloudSetting(CloudSettingViewController* screen) override;
    void logoutDropbox() override;
    void logoutGoogleDrive() override;
    void afterLinkedDropbox() override;
    void afterAuthGoogleDrive();
    void changeColorDropboxButton();
    void changeColorGoogleButton();
    bool popoverShouldDismiss(platform::Popover* popover) override;
    void popoverDidDismiss(platform::Popover* popover) override;
    platform::Popover* popover() const { return m_popover; }

    void appearServerList(ClientView* form);
    void horizentalLayout();
    void veritalLayout();

    QPushButton* button(const char* name) const;
    double buttonPackScale() const { return m_packScale; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;

private:
    // Shows a screen over the hub's whole view.
    void show(platform::ViewController* screen);
    static void remove(platform::ViewController* screen);
    void openExplorer();
    NetDriveHandler* handle();
    // The cellular guard: stores the answer and tells whether network access may go on.
    bool cellularAllowed();
    // When the sign-in of the service lacks settings: tells the user which, and answers true.
    bool showMissingSettings(int type);
    ClientView* makeForm(int type);
    void pressedForm(int type);
    ClientView* formOf(ServerListViewController* list) const;
    QLabel* makeLabelAtClient();
    void setButtonImages(QPushButton* b, const QString& normal, const QString& highlighted);
    void layoutButtons();
    void scaleButtonPack(double scale);

    QPointer<NetFolderExplorer> m_folderExplorer;
    std::shared_ptr<NetDriveHandler> m_driver; // shared with the play lists opened from it
    QPointer<ClientView> m_clientFTP;
    QPointer<ClientView> m_clientWebDav;
    QPointer<WebShareSettings> m_webshareSetting;
    QPointer<StreamingURL> m_streamingList;
    QPointer<ServerListViewController> m_serverList;
    QPointer<CloudSettingViewController> m_cloudSetting;
    QPointer<WebShareController> m_webshareController;
    QPointer<platform::Popover> m_popover;

    QPushButton* m_btnSetting = nullptr;
    QPushButton* m_btnMenu = nullptr;
    QLabel* m_labelTitle = nullptr;
    QWidget* m_topBar = nullptr;
    QPushButton* m_btnServer = nullptr;
    QPushButton* m_btnStreamingURL = nullptr;
    QPushButton* m_btnFTP = nullptr;
    QPushButton* m_btnWebDAV = nullptr;
    QPushButton* m_btnDNLA = nullptr;
    QPushButton* m_btnDropbox = nullptr;
    QPushButton* m_btnGoogleDrive = nullptr;
    QWidget* m_buttonPack = nullptr;
    double m_packScale = 1.0; // the tablet pack's scale (0.6 in a window narrower than 480 points)
    QWidget* m_contentView = nullptr;
};
