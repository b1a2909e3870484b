#pragma once
// What the bars, the popups and the music screen ask of the live player screen. The player screen
// (KestrelMainView) derives from this; exactly one lives at a time and mainPlayerView() returns it.
#include "shell/TabScreens.h"

#include <QString>
#include <QVariantList>

class KSMainPlayer;
struct FileInfo;
class MusicViewController;

class PlayerHost : public shell::PlayerScreen {
    Q_OBJECT
public:
    using shell::PlayerScreen::PlayerScreen;
    ~PlayerHost() override;

    // The live player screen, or none.
    static PlayerHost* mainPlayerView();
    // Set by the player screen when it is made, cleared when it goes (releaseImmediate / destruction).
    static void setMainPlayerView(PlayerHost* screen);

    // ---- services for the popups (host and colour/speed/subtitle/information) ----
    virtual KSMainPlayer* player() const { return nullptr; }
    // A popup closed (its argument: the popup).
    virtual void popupViewEnd(QObject* popup) {}
    virtual void redrawRenderView() {}
    virtual void colorControlChanged(int on) {}
    // Reopens the current entry in the decoding mode stored in its record.
    virtual void decodeModeChange() {}

    // ---- the play list ----
    // The current entry's full path (the folder path joined with the entry's name).
    virtual QString getCurrentPathName() const { return {}; }
    virtual bool isBrowserPlay() const { return false; }
    // The current entry's record, locked; release with ReleaseFileInfoWithUnlock (shell/FileInfo.h).
    virtual FileInfo* CreateFileInfoWithLock() { return nullptr; }
    virtual QVariantList folderList() const { return {}; }
    virtual MusicViewController* musicView() const { return nullptr; }
    // Plays the list entry at `index` (the music list's rows).
    virtual void playFile(int index) {}
    // The right-hand music panel's speed label on a tablet (the transport bar sets it).
    virtual void setSpeedLabel(const QString& text) {}

    // Width of the right-hand panels (menu buttons; repeat, shuffle and speed in music mode) at the screen's edge.
    static constexpr int kRightPanelWidth = 56;

    // Heights of the bar areas, 0 while the bars are hidden (the caption views lay themselves out by them).
    static int topBarSize();
    static int bottomBarSize();

protected:
    // The player screen keeps these current.
    static void setBarSizes(int top, int bottom);
};
