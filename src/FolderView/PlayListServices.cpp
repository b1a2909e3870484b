/*
 * Connects the player's play-list hooks to FolderUtils. Each hook turns the caller's list of maps
 * into folder entries and runs the FolderUtils rule on them; the list hooks then turn the
 * resulting entries back into the caller's own maps.
 */
#include "FolderView/PlayListServices.h"

#include "FolderView/FolderUtils.h"
#include "player/PlayListServices.h"

#include <QHash>
#include <QVariantMap>

namespace {

// The entries of a map list, each remembering the map it came from, so filtered and sorted lists hand back the
// caller's own maps.
struct Converted {
    FolderList list;
    QHash<const FolderListEntry*, QVariant> maps;
};

// Maps are found again by entry address, so a rule has to hand back the same entries and not
// copies of them.
Converted toEntries(const QVariantList& in) {
    Converted c;
    for (const QVariant& v : in) {
        const FolderListEntryRef e = folderListEntryFromMap(v.toMap());
        c.maps.insert(e.get(), v);
        c.list << e;
    }
    return c;
}

// Keeps the order of `list`; an entry that did not come from `c` gives an invalid QVariant.
QVariantList toMaps(const Converted& c, const FolderList& list) {
    QVariantList out;
    for (const FolderListEntryRef& e : list)
        out << c.maps.value(e.get());
    return out;
}

} // namespace

void installPlayListServices() {
    PlayListServices& s = PlayListServices::shared();
    s.allocMediaListFromFolderList = [](const QVariantList& in) {
        const Converted c = toEntries(in);
        return toMaps(c, FolderUtils::allocMediaListFromFolderList(c.list));
    };
    s.allocMusicListFromFolderList = [](const QVariantList& in) {
        const Converted c = toEntries(in);
        return toMaps(c, FolderUtils::allocMusicListFromFolderList(c.list));
    };
    s.getFileIndexFromFolderList = [](const QString& name, const QVariantList& in) {
        return FolderUtils::getFileIndexFromFolderList(name, toEntries(in).list);
    };
    s.findSubIndex = [](const QString& movie, const QVariantList& in) {
        return FolderUtils::findSubIndex(movie, toEntries(in).list);
    };
    s.sortWithMode = [](QVariantList& in, int mode) {
        Converted c = toEntries(in);
        // The sort mode is shared by all users of FolderUtils, so it is put back after sorting;
        // otherwise the player's choice would carry over to other lists.
        const uint8_t saved = FolderUtils::sortMode();
        FolderUtils::setSortMode(static_cast<uint8_t>(mode));
        FolderUtils::sortPathArray(c.list);
        FolderUtils::setSortMode(saved);
        in = toMaps(c, c.list);
    };
}
