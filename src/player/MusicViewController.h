#pragma once
// The music screen behind the player's controls in music mode: the playing track's art and name and the folder's
// track list. (Until it exists this shows nothing.)
#include "platform/ui/ViewController.h"

#include <QString>
#include <QVariantList>

class PlayerHost;

class MusicViewController : public platform::ViewController {
    Q_OBJECT
public:
    // Attaches itself behind the other children of `attach` (the player screen's overlap view).
    MusicViewController(PlayerHost* parent, QWidget* attach);
    ~MusicViewController() override;
    // The player screen's music list (folder list entries) and the tracks' folder.
    void setMusicList(const QVariantList& list, const QString& path);
    // The playing track's file name.
    void setCurrentPlayItem(const QString& name);
};
