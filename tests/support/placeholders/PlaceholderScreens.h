#pragma once
// Stand-ins for the screens the root controller hosts: each shows its name and records what it was asked, so a test
// can run the root controller with only the screens it looks at and see what reached the others.
#include "shell/TabScreens.h"

#include <QStringList>

namespace shell::placeholders {

// What every stand-in records.
struct CallLog {
    QStringList calls;
    void add(const QString& call) { calls << call; }
};

class PlaceholderLibrary : public LibraryScreen {
    Q_OBJECT
public:
    explicit PlaceholderLibrary(MainViewController* parent);
    ~PlaceholderLibrary() override;
    void doRefresh() override;
    bool checkLock() override;
    // What checkLock answers (tests set it); the stand-in presents no pad itself.
    bool lockAnswer = false;
    CallLog log;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

class PlaceholderNetworkHub : public NetworkHubScreen {
    Q_OBJECT
public:
    explicit PlaceholderNetworkHub(MainViewController* parent);
    ~PlaceholderNetworkHub() override;
    void afterLinkedDropbox() override;
    CallLog log;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

class PlaceholderWebBrowser : public BaseViewController {
    Q_OBJECT
public:
    explicit PlaceholderWebBrowser(MainViewController* parent);
    ~PlaceholderWebBrowser() override;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

class PlaceholderSettings : public BaseViewController {
    Q_OBJECT
public:
    explicit PlaceholderSettings(MainViewController* parent);
    ~PlaceholderSettings() override;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

class PlaceholderPlayer : public PlayerScreen {
    Q_OBJECT
public:
    explicit PlaceholderPlayer(MainViewController* parent);
    ~PlaceholderPlayer() override;
    void setIsBrowserPlay(bool on) override;
    void setBrowerItem(const QVariant& item) override;
    void setFolderList(const QVariantList& list, const QString& currentPath, const QString& currentFile) override;
    void setFolderList_list_currentPath_currentFile_user_password_encoding(
        NetDriveHandler* drive, const QVariantList& list, const QString& currentPath, const QString& currentFile,
        const QString& user, const QString& password, int encoding) override;
    void setPauseAfterLoading() override;
    void releaseImmediate() override;
    bool canBecomeFirstResponder() const override { return true; }

    CallLog log;
    QVariantList list;
    QString currentPath;
    QString currentFile;
    bool network = false;
    bool pauseAfterLoading = false;
    bool browserPlay = false;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

class PlaceholderDownloadCenter : public DownloadCenterScreen {
    Q_OBJECT
public:
    PlaceholderDownloadCenter(MainViewController* parent, const QString& nib);
    ~PlaceholderDownloadCenter() override;
    void addNewDownloadElement(const QVariantMap& element) override;
    void restart() override;
    void setEnableDisplayUpdate(bool on) override;
    QVariantList elements;
    bool displayUpdate = false;
    int restarts = 0;
    static int created;
    static int alive;

protected:
    void loadView() override;
};

// Counters back to zero.
void resetCounters();

// Clears every factory (ScreenFactories::reset) and sets the six screens' factories to the stand-ins; a test then
// replaces the ones it wants real.
void useStandIns();

} // namespace shell::placeholders
