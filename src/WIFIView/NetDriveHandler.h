#pragma once
// The browsing handle the network screens hold: one explorer handle per open source, opened from the connection
// form (FTP, WebDAV) or by kind (DLNA, DROPBOX, GOOGLEDRIVE). Each new entry list reaches the delegate on the main
// thread as an array of entry dictionaries ("name", "size", "type", "NSFileCreationDate").
#include "ResourceExplorer/KSExplorer.h"

#include <QString>
#include <QVariantList>

#include <memory>
#include <mutex>

class KSNetDrive;

class NetDriveHandlerDelegate {
public:
    virtual ~NetDriveHandlerDelegate() = default;
    virtual void updateListFromHandler(const QVariantList& entries) {}
    virtual void updateStatus(const QString& text) {}
};

// What the connection form hands over: its kind (0 FTP, 1 WebDAV) and its fields.
struct NetDriveClientForm {
    int clientType = 0;
    QString address;
    int port = 0;
    QString user, password;
    int encoding = 0;
    int passive = 2;
    QString prefix; // the URL tag (WebDAV)
};

// Made with std::make_shared by its owner, so a play list can keep it open after the owner lets it go.
class NetDriveHandler : public ex_owner, public std::enable_shared_from_this<NetDriveHandler> {
public:
    NetDriveHandler();
    ~NetDriveHandler() override;

    void startFromClientView(const NetDriveClientForm& form);
    void start(const QString& kind);
    void navigate(const QString& path);

    QString getType() const;
    bool isDLNA() const { return getType() == QLatin1String("DLNA"); }
    bool isDropBox() const { return getType() == QLatin1String("DROPBOX"); }
    void* getObject() const;
    QString getUTI(const QString& name) const;
    QString getCurrent() const;
    QString getBase() const;
    QString getUser() const;
    QString getPassword() const;
    int getPort() const;
    int getEncoding() const;
    int getPassive() const;
    QString prefix() const { return m_prefix; }
    void setPrefix(const QString& p) { m_prefix = p; }

    // Cloud sources: links in flight for Dropbox playback (the player waits until none is), a Dropbox entry's
    // temporary link request, and a Google Drive entry's "gd" URL and size (empty and 0 for other sources).
    // countRequestURL, getDownloadURL and, for the cloud kinds, getUTI may be asked from any thread.
    int countRequestURL() const;
    void requestStreamURL(const QString& name);
    QString getDownloadURL(const QString& name) const;
    int64_t getFileSize(const QString& name) const;

    // The entry dictionaries of the handle's current list (dot entries left out, media servers kept).
    QVariantList buildEntries() const;
    ex_handle* handle() const { return m_handle; }
    NetDriveHandlerDelegate* delegate = nullptr;

private:
    void releaseHandle();
    void updateList(const QVariantList& entries);
    static void cb_list(ex_handle* h);
    static void cb_status(ex_handle* h, const char* text);

    void setHandle(ex_handle* h);

    ex_handle* m_handle = nullptr;
    // Guards m_handle against the readers on other threads (the player's open thread); the handle's own fields
    // change on the main thread only.
    mutable std::mutex m_handleLock;
    QString m_prefix;
    // Renewed with every handle: a list built for a released handle never reaches the delegate.
    std::shared_ptr<NetDriveHandler*> m_alive;
};

// How the handle answers the playback object: the kind and the FTP passive flag as they are now, DLNA resource URLs
// of the listing shown now, Google Drive and Dropbox URLs from the handle as they come. The answer keeps the handle
// open while it lives (when the handle is owned by a std::shared_ptr). Main thread.
std::shared_ptr<KSNetDrive> makePlayerDrive(NetDriveHandler* handle);
