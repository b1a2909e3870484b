#pragma once
// The network hub's rules without any widget: paths, the names and titles of a listing, the play URL of a remote
// folder and the download jobs built from a selection.
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace hub {

// '/a/b' -> '/a', '/a' -> '/', 'a' -> '', '' -> '', '/' -> '/'.
QString parentPath(const QString& path);
// '/a' -> 'a', '/' -> '/', '' -> '', 'a/b/' -> 'b'.
QString lastComponent(const QString& path);

// What the hub reads of the browsing handle for titles, play URLs and download jobs.
struct HandleFacts {
    QString type;    // "FTP", "WEBDAV", "DLNA", "DROPBOX", "GOOGLEDRIVE"
    QString base;    // address; begins with "https://" for WebDAV over TLS
    QString current; // the listed folder
    QString user, password;
    QString prefix; // the handle's root folder
    int port = 0;
    int encoding = 0;
    int passive = 2;
    std::function<QString(const QString& name)> uti;         // DLNA resource URL of an entry
    std::function<QString(const QString& name)> downloadUrl; // Google Drive download URL of an entry
};

// "%@:%d" of base and port when there is a base, else "DLNA Server", "Dropbox", "Google Drive" or "Home".
QString sourceName(const HandleFacts& h);

struct ListingLabels {
    bool atRoot = false;
    QString title;    // set only at the root
    QString backText; // null at the root
};
ListingLabels listingLabels(const HandleFacts& h, const QString& currentPath);

// A login written into a server address, moved out of it before the address is kept: the address without it, and
// the user and password fields as they are to be saved. The fields are filled the way a connection reads such an
// address: the address's login counts only while the user field is empty and only with exactly one "@" (user, or
// user ":" password split at the first ":", the password taken only into an empty password field); in every case the
// host is what follows the last "@". So the saved server connects as the address did, and no password is kept in the
// address.
struct FormLogin {
    QString address, user, password;
};
FormLogin loginOutOfAddress(const QString& address, const QString& user, const QString& password);

// The folder URL a remote file plays from; the player appends the entry's name. FTP: "ftp://host:port/folder/"
// (the login goes separately). Otherwise "http(s)://user:password@host:port/folder/" with the user and password
// percent-encoded; an empty folder gives "host:port/", never a doubled slash.
QString playPath(const HandleFacts& h);

// One "Add_Download" element per entry with a name, with the keys the source kind carries; none for an unknown
// kind. `skipped` counts entries left out (no name, or no URL for a DLNA or Google Drive entry).
QList<QVariantMap> downloadElements(const HandleFacts& h, const QVariantList& entries, const QString& folder,
                                    int* skipped = nullptr);
QVariantMap streamingElement(const QString& url, const QString& folder);

// The streaming play list: one regular-file entry of size 1048576 per URL.
QVariantList streamingPlayList(const QStringList& urls);

} // namespace hub

class NetDriveHandler;
class FolderView;
namespace hub {
// What the handle answers now (empty facts for none). With the explorer, the folder is the one it shows: while a
// listing is under way the handle already names the folder being listed, whose entries are not on screen.
HandleFacts factsOf(const NetDriveHandler* handle, const FolderView* shown = nullptr);
} // namespace hub
