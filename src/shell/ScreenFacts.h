#pragma once
// What the shell's screens lay themselves out by: the screen facts of the device information, and the two settings
// the screens read (the landscape lock and the root menu's slide width, from the shell's stores).

class QWidget;

namespace shell {

// The current screen size in points: the main window's on a tablet; on a phone the sides ordered by orientation.
double currentScreenWidth();
double currentScreenHeight();
bool isPadScreen();
// A phone with a home indicator and no home button: 375 × 812 or 414 × 896 points in either orientation.
bool isiPhoneX();
// A phone whose screen mode is more than 960 pixels high.
bool is4InchiPhone();
// The system version as a number (12.0 unless the profile says otherwise).
float systemVersion();
// 0 while the status bar is hidden, else its smaller side (20).
double statusBarHeight();

// Fits a full-screen view below the status bar (inside the safe area on a phone from system 11 on).
void statusbarLayout(QWidget* view);

bool useLandscape();
double menuSlideWidth();
// The mask full-screen controllers answer: 24 (landscape) with the landscape lock on, else 30.
int fullScreenOrientationMask();
bool fullScreenShouldAutorotate(int orientation);

} // namespace shell
