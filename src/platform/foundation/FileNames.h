#pragma once
// File names as text and back, byte for byte.
//
// A Linux file name is a string of bytes that need not be UTF-8. Qt's own conversion replaces bytes that are not
// UTF-8 with U+FFFD, after which the name no longer reaches its file. Here each such byte is kept as a lone
// surrogate U+DC80..U+DCFF (the byte + 0xDC00), which no valid UTF-8 text decodes to, and turned back into the same
// byte on the way out; a name that is valid UTF-8 converts exactly as QString::fromUtf8/toUtf8 would.
#include <QByteArray>
#include <QString>

namespace platform {

// The file name (or path) as text; bytes that are not UTF-8 are kept as escapes.
QString fileNameText(const QByteArray& bytes);
QString fileNameText(const char* bytes);
// The bytes of a file name (or path) given as text: the inverse of fileNameText.
QByteArray fileNameBytes(const QString& text);
// True when the text carries bytes that are not UTF-8.
bool hasEscapedBytes(const QString& text);
// A name to show on screen: each byte that is not UTF-8 shows as its Latin-1 letter (0xA0-0xFF, the common legacy
// case, so "caf\xe9" reads "café"), or as U+FFFD (0x80-0x9F). Valid names are returned unchanged.
QString displayFileName(const QString& text);

} // namespace platform
