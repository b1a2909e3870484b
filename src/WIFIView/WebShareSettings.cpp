#include "WIFIView/WebShareSettings.h"

WebShareSettings::WebShareSettings(platform::ViewController* parent, const QString& nib,
                                   WebShareSettingsDelegate* delegate)
    : shell::BaseViewController(parent, nib), m_delegate(delegate) {}
WebShareSettings::~WebShareSettings() = default;

WebShareController::WebShareController(platform::ViewController* parent, const QString& nib,
                                       WebShareControllerDelegate* delegate)
    : shell::BaseViewController(parent, nib), m_delegate(delegate) {}
WebShareController::~WebShareController() = default;
