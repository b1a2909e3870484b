#pragma once
// The small popups over the player screen (picture colour, media information, subtitle tracks, speed).
// The player screen and the transport bar open them through the class functions below; each popup keeps itself
// alive until it closes and then tells its parent (PlayerHost::popupViewEnd).
// (Until the popups exist these open nothing and return nullptr.)
#include "platform/ui/ViewController.h"

#include <QPointF>

class PlayerHost;

class PopupViewController : public platform::ViewController {
    Q_OBJECT
public:
    static PopupViewController* colorView(PlayerHost* parent);
    static PopupViewController* infoView(PlayerHost* parent);
    static PopupViewController* subtitleView(PlayerHost* parent);
    // Attached to `connect` (the button that opened it), moved by `offset` points.
    static PopupViewController* speedView(PlayerHost* parent, QWidget* connect, QPointF offset);
    static PopupViewController* speedBottomView(PlayerHost* parent);
};
