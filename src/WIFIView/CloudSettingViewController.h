#pragma once
// The cloud account screen behind the network hub's settings button: a row per service with its sign-out control.
// (Until the cloud drives exist it shows an empty page.)
#include "platform/ui/ViewController.h"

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
    // Whether an account of each service is stored; redraws the rows.
    void setEnable(bool dropbox, bool googleDrive);
    // The popover layout on a wide tablet.
    void setIpadMode();
    CloudSettingDelegate* delegate() const { return m_delegate; }
    void setDelegate(CloudSettingDelegate* delegate) { m_delegate = delegate; }

private:
    CloudSettingDelegate* m_delegate = nullptr;
};
