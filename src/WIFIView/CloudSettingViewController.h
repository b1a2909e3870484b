#pragma once
// The cloud account screen behind the network hub's settings button: a row per service (Dropbox, Google Drive),
// each with a "Logout" control that is active only while an account of that service is stored. Signing out and
// leaving are told to the delegate (the hub), which signs out at the token store. Main thread.
#include "platform/ui/ViewController.h"

#include <QPointer>

class QLabel;
class QPushButton;
class CloudSettingViewController;

class CloudSettingDelegate {
public:
    virtual ~CloudSettingDelegate() = default;
    virtual void disapperCloudSetting(CloudSettingViewController* screen) = 0;
    virtual void logoutDropbox() = 0;
    virtual void logoutGoogleDrive() = 0;
};

class CloudSettingViewController : public platform::ViewController {
    Q_OBJECT
public:
    CloudSettingViewController();
    ~CloudSettingViewController() override;
    // The screen's title (the popover's navigation bar shows it): the localized "ConnectSetting".
    QString title() const { return m_title; }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;
    // Whether an account of each service is stored; redraws the rows.
    void setEnable(bool dropbox, bool googleDrive);
    // The popover layout on a wide tablet: no top bar, two 320 x 75 rows, a clear background.
    void setIpadMode();
    bool isIpadMode() const { return m_ipadMode; }
    bool isDropbox() const { return m_isDropbox; }
    bool isGoogle() const { return m_isGoogle; }
    CloudSettingDelegate* delegate() const { return m_delegate; }
    void setDelegate(CloudSettingDelegate* delegate) { m_delegate = delegate; }

    // Nib actions.
    void pressedBack();
    void pressedLogoutDropbox();
    void pressedLogoutGoogleDrive();

private:
    void drawRow(QPushButton* button, QLabel* label, QLabel* arrow, bool signedIn);
    void placeLabels();

    QPointer<QWidget> categoryDropbox, categoryGoogle, categoryTop;
    QPointer<QLabel> labelViewTitle, labelDropboxLogout, labelGoogleLogout, moreDropbox, moreGoogle;
    QPointer<QPushButton> btnDropbox, btnGoogleDrive;
    bool m_isDropbox = false;
    bool m_isGoogle = false;
    bool m_ipadMode = false;
    QString m_title;
    CloudSettingDelegate* m_delegate = nullptr;
};
