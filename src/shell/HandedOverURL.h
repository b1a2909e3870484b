#pragma once
// What a URL handed over from outside asks for, decided without side effects so it can be checked in isolation.
#include <QString>
#include <QUrl>
#include <optional>

namespace shell {

// One play request of the product scheme: the media and up to two subtitle files.
struct PlayRequest {
    QString media;
    std::optional<QString> sub1;
    std::optional<QString> sub2;
};

// The product-scheme parser: "kestrel://?url=MEDIA&subtitle=SUB1&subtitle_aux=SUB2", or the text after "://" (else
// ":/", else all of it). Nothing when the media text is empty or exactly "ftp:/". Each parameter is looked for only
// after the one before it, so out-of-order or overlapping keys never produce a range that runs backwards.
std::optional<PlayRequest> parseProductURL(const QString& absoluteString);

// The absolute string with percent escapes replaced as UTF-8; unchanged when the result is not valid UTF-8.
QString removePercentEscapes(const QString& text);

enum class HandOverKind {
    PlayFile,        // a file outside the Inbox: played where it is
    DropboxRedirect, // the Dropbox sign-in redirect
    ProductScheme,   // "kestrel:" — parsed by parseProductURL
    GoogleRedirect,  // the Google sign-in redirect
    PlayAddress,     // a network address the player reads (http, https, rtsp, ftp, ftps, sftp, smb): played
    Other,           // anything else: the Inbox hand-over on newer systems
};

// Schemes are compared whole (case-insensitively): an empty Dropbox key matches nothing. The Inbox is the folder
// "Inbox" of Kestrel's own Documents folder `documentsRoot`; a folder of that name anywhere else is the user's.
HandOverKind classifyHandedOverURL(const QUrl& url, const QString& dropboxKey, const QString& documentsRoot);

// The name a handed-over item takes inside "INBOX": the URL's last path component, or empty when that is not a
// plain name ("", ".", "..", or one holding a separator or NUL).
QString inboxItemName(const QUrl& url);

// Moves a handed-over file into Documents/INBOX under inboxItemName(url). Only file URLs are taken: nothing is
// fetched from elsewhere. An existing item of that name is never replaced: the move fails and the source stays.
// Returns the destination path, or empty on any failure.
QString moveIntoInbox(const QUrl& url, const QString& documentsRoot);

} // namespace shell
