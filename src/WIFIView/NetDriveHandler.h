#pragma once
// The browsing handle the network screens hold: one explorer handle per open source, opened from the connection
// form (FTP, WebDAV) or by kind (DLNA, DROPBOX, GOOGLEDRIVE). Each new entry list reaches the delegate on the main
// thread as an array of entry dictionaries ("name", "size", "type", "NSFileCreationDate").
#include "ResourceExplorer/KSExplorer.h"

#include <QString>
#include <QVariantList>

#include <memory>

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

class NetDriveHandler : public ex_owner {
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

    ex_handle* m_handle = nullptr;
    QString m_prefix;
    // Renewed with every handle: a list built for a released handle never reaches the delegate.
    std::shared_ptr<NetDriveHandler*> m_alive;
};
