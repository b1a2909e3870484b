#pragma once
// The music screen behind the player's controls in music mode: the playing track's art and name and the folder's
// track list (MusicTableView), whose panel lies in the player screen's view above its other children.
#include "platform/ui/ViewController.h"
#include "player/MusicTableView.h"

#include <QLabel>
#include <QPointer>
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
    // Shows (true) or hides the list panel (the phone's list button).
    void showMusicList(bool show);
    void layoutSubviews();
    void landscapeLayout();
    void portraitLayout();

    QWidget* musicFullView() const { return m_musicFullView; }
    QWidget* musicFrame() const { return m_musicFrame; }
    QWidget* infoFrame() const { return m_infoFrame; }
    QLabel* imageView() const { return m_imageView; }
    QLabel* albumLabel() const { return m_albumLabel; }
    QLabel* songLabel() const { return m_songLabel; }
    // The playing track's artist and album from its record (empty when unknown).
    QLabel* detailLabel() const { return m_detailLabel; }
    QLabel* listTitleImage() const { return m_listTitleImage; }
    MusicTableView* musicTableView() const { return m_musicTableView; }
    QString currentPath() const { return m_currentPath; }
    PlayerHost* parentScreen() const { return m_parent; }

protected:
    void loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<PlayerHost> m_parent;
    QPointer<QWidget> m_musicFullView;
    QPointer<QWidget> m_musicFrame;
    QPointer<QWidget> m_infoFrame;
    QPointer<QLabel> m_listTitleImage;
    QPointer<MusicTableView> m_musicTableView;
    QPointer<QLabel> m_imageView;
    QPointer<QLabel> m_albumLabel;
    QPointer<QLabel> m_songLabel;
    QPointer<QLabel> m_detailLabel;
    QString m_currentPath;
    QVariantList m_list;
};
