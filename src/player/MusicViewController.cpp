#include "player/MusicViewController.h"

MusicViewController::MusicViewController(PlayerHost*, QWidget*) {}
MusicViewController::~MusicViewController() = default;
void MusicViewController::setMusicList(const QVariantList&, const QString&) {}
void MusicViewController::setCurrentPlayItem(const QString&) {}
