#pragma once
// The screens the root controller hosts, as the root controller sees them. Each screen (library, network hub, web
// browser, settings, player, Download Center) derives from its interface here and is made through the matching
// factory in ScreenFactories, so the root controller depends on none of the later folders.
#include "shell/BaseViewController.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

// The browsing handle a network folder list comes from (WIFIView/NetDriveHandler.h); the root controller passes none.
class NetDriveHandler;

namespace shell {

class MainViewController;

// Tab 0, the media library (LocalFolderExplorer).
class LibraryScreen : public BaseViewController {
    Q_OBJECT
public:
    using BaseViewController::BaseViewController;
    // Lists the current folder again.
    virtual void doRefresh() {}
    // When the current folder lies inside a locked folder: presents a type 3 passcode pad at once and answers true.
    virtual bool checkLock() { return false; }
};

// Tab 1, the network hub (WIFIView).
class NetworkHubScreen : public BaseViewController {
    Q_OBJECT
public:
    using BaseViewController::BaseViewController;
    virtual void afterLinkedDropbox() {}
    virtual void relinkDropbox() {}
};

// Tab 4, the player screen (KestrelMainView).
class PlayerScreen : public BaseViewController {
    Q_OBJECT
public:
    using BaseViewController::BaseViewController;
    virtual void setIsBrowserPlay(bool on) {}
    virtual void setBrowerItem(const QVariant& item) {}
    // A local play list: folder list entries, the folder path, the file to play.
    virtual void setFolderList(const QVariantList& list, const QString& currentPath, const QString& currentFile) {}
    // A network play list from a browsing handle (or none), with the login and the text encoding index.
    virtual void setFolderList_list_currentPath_currentFile_user_password_encoding(
        ::NetDriveHandler* drive, const QVariantList& list, const QString& currentPath, const QString& currentFile,
        const QString& user, const QString& password, int encoding) {}
    // Open the next file paused at its first picture.
    virtual void setPauseAfterLoading() {}
    // Stops playback at once; the root controller deletes the screen afterwards.
    virtual void releaseImmediate() {}
};

// What the Download Center tells the root controller.
class DownloadControllerDelegate {
public:
    virtual ~DownloadControllerDelegate() = default;
    virtual void closeDownloadView() {}
    virtual void finishAllDownload() {}
};

// Tab 5, the Download Center (DownloadController).
class DownloadCenterScreen : public BaseViewController {
    Q_OBJECT
public:
    using BaseViewController::BaseViewController;
    void setDelegate(DownloadControllerDelegate* delegate) { m_delegate = delegate; }
    DownloadControllerDelegate* delegate() const { return m_delegate; }
    virtual void addNewDownloadElement(const QVariantMap& element) {}
    virtual void restart() {}
    virtual void setEnableDisplayUpdate(bool on) {}
    int beforeSelectedTab() const { return m_beforeSelectedTab; }
    void setBeforeSelectedTab(int tab) { m_beforeSelectedTab = tab; }

private:
    DownloadControllerDelegate* m_delegate = nullptr;
    int m_beforeSelectedTab = 0;
};

// How the root controller makes each screen; `parent` is the root controller. None is set to begin with: the
// application sets the six screens' factories before launch, and the root controller stops with a message when it
// needs a screen whose factory is missing.
struct ScreenFactories {
    std::function<LibraryScreen*(MainViewController* parent)> library;
    std::function<NetworkHubScreen*(MainViewController* parent)> networkHub;
    std::function<BaseViewController*(MainViewController* parent)> webBrowser;
    std::function<BaseViewController*(MainViewController* parent)> settings;
    // The subtitle settings page the settings screen presents modally (nib "SubtitleSetting", "_iPad" on a tablet);
    // none until that page exists, and then its row opens nothing.
    std::function<platform::ViewController*(const QString& nib)> subtitleSetting;
    // The help page showing `address` (UTF-8): made and presented by the settings screen; none, and the help row
    // opens nothing.
    std::function<platform::ViewController*(const QByteArray& address)> helpPage;
    std::function<PlayerScreen*(MainViewController* parent)> player;
    // Made with the nib "DownloadController".
    std::function<DownloadCenterScreen*(MainViewController* parent, const QString& nib)> downloadCenter;
    // Answers for the library when it does not exist (LocalFolderExplorer's class-level check); none answers false.
    std::function<bool()> checkLockStatic;
    // The playback engine's decoder thread count (called once the root view loads); installEngineServices sets it.
    std::function<void(int threads)> setDecoderThreads;

    static ScreenFactories& shared();
    // Back to none set.
    void reset();
};

} // namespace shell
