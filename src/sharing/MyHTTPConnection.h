#pragma once
// The web share: folder pages with links and an upload form, file downloads, and the form's multipart upload.
#include "sharing/HTTPServer.h"

#include <QString>
#include <memory>

class MyHTTPConnection : public HTTPConnection {
    Q_OBJECT
public:
    MyHTTPConnection(platform::Socket* socket, HTTPServer* server);
    ~MyHTTPConnection() override;

    bool supportsMethod(const QByteArray& method, const QString& path) override;
    // Starts a fresh upload state.
    bool supportsPOST(const QString& path, uint64_t size);
    bool isBrowseable(const QString&) const { return true; }
    bool isThisFolderLocking(const QString& folder, const QString& name) const;
    // The page of a folder; `notice` (may be empty) tells how the last upload went.
    QString createBrowseableIndex(const QString& folder, const QString& notice = QString());
    std::unique_ptr<HTTPResponse> httpResponseForMethod(const QByteArray& method, const QString& path) override;
    void prepareForBodyWithSize(uint64_t size) override;
    void processDataChunk(const QByteArray& chunk) override;

    // The file name of a part's Content-Disposition line, reduced to one safe name; empty when it has none or it
    // cannot be stored (error then says why).
    static QString uploadFileName(const QByteArray& dispositionLine, QString* error = nullptr);

    struct Upload;

private:
    // The folder whose page a request path shows (the folder itself for "…/", else the containing folder); empty
    // when the path leads nowhere the share may go.
    QString folderForRequestPath(const QString& path, QString* mapped = nullptr) const;
    void startStoring(Upload& u);
    void writeUploadBytes(Upload& u, const char* data, qsizetype size);
    QString finishUpload(int& status);

    std::unique_ptr<Upload> m_multipartData;
    QString m_currentPath;
};
