#pragma once
// The library's play-list rules as the player screen uses them (the library is built after the player, so it hands
// them over at start-up: installPlayListServices in FolderView/PlayListServices.h). Lists are folder-list entries
// as maps with "name", "size" and "type".
#include <QString>
#include <QVariantList>
#include <functional>

struct PlayListServices {
    // Files that are subtitles or at least 102400 bytes / music names of more than 102400 bytes, in list order.
    std::function<QVariantList(const QVariantList&)> allocMediaListFromFolderList;
    std::function<QVariantList(const QVariantList&)> allocMusicListFromFolderList;
    // The first entry named exactly `name`; -1 when none.
    std::function<int(const QString& name, const QVariantList&)> getFileIndexFromFolderList;
    // The subtitle entry that goes with a movie path or name; -1 when none.
    std::function<int(const QString& movie, const QVariantList&)> findSubIndex;
    // Sorts the list in place in the given sort mode (4 random, 0 name) and puts the library's mode back.
    std::function<void(QVariantList&, int mode)> sortWithMode;

    static PlayListServices& shared();
};

// "size" of an entry; 0 outside the list.
qint64 playListLength(const QVariantList& list, int index);
// "name" of an entry; empty outside the list.
QString playListName(const QVariantList& list, int index);
