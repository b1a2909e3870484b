#include "player/PopupViewController.h"

PopupViewController* PopupViewController::colorView(PlayerHost*) { return nullptr; }
PopupViewController* PopupViewController::infoView(PlayerHost*) { return nullptr; }
PopupViewController* PopupViewController::subtitleView(PlayerHost*) { return nullptr; }
PopupViewController* PopupViewController::speedView(PlayerHost*, QWidget*, QPointF) { return nullptr; }
PopupViewController* PopupViewController::speedBottomView(PlayerHost*) { return nullptr; }
