#pragma once
// The sharing screens: the settings screen (ports, client encoding, Start and OK) and the status screen that runs
// the FTP and web-share servers while it is open. (Until they exist both show an empty page.)
#include "shell/BaseViewController.h"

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

// Nib "WebShareSettings" ("WebShareSettings_iPad" on a tablet); `parent` is the network hub.
class WebShareSettings : public shell::BaseViewController {
    Q_OBJECT
public:
    WebShareSettings(platform::ViewController* parent, const QString& nib, WebShareSettingsDelegate* delegate);
    ~WebShareSettings() override;
    WebShareSettingsDelegate* delegate() const { return m_delegate; }

private:
    WebShareSettingsDelegate* m_delegate;
};

// Nib "WebShareView" ("WebShareView_iPad" on an iPad); loading its view starts both servers.
class WebShareController : public shell::BaseViewController {
    Q_OBJECT
public:
    WebShareController(platform::ViewController* parent, const QString& nib, WebShareControllerDelegate* delegate);
    ~WebShareController() override;
    WebShareControllerDelegate* delegate() const { return m_delegate; }

private:
    WebShareControllerDelegate* m_delegate;
};
