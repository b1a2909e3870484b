#pragma once
// Subtitle text encodings: naming a character set through the "encoding" strings table, and turning subtitle
// bytes into text in a chosen set or by detection within a group.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// (group index << 16) | entry index; -1 = not chosen (the default applies).
using SubtitleEncoding = int32_t;

// Names from the "encoding" table: the group's name, the entry's charset name (or "Auto"); empty when missing.
QString subtitleEncodingGroupName(int group);
QString subtitleEncodingEntryName(const QString& groupName, int entry);
// The group names from 0 up to the first empty one (at most 100), and a group's entries (at most `limit`).
QStringList subtitleEncodingGroups();
QStringList subtitleEncodingEntries(int group, int limit = 100);
// Entry 0 of the group named by the "defaultEncoding" text of the "custom" table; -1 when no group has that name.
SubtitleEncoding defaultSubtitleEncodingFromStrings();

// Converts `count` bytes from the named set to UTF-8. With `discard`, invalid input is skipped; without it, it
// fails the conversion. None when the set cannot be opened or the bytes do not convert. The result ends at the
// first zero character, as a C string would.
std::optional<QByteArray> toUTF8(const QString& fromSet, const char* bytes, size_t count, bool discard);

// The text of `count` bytes in the chosen encoding, falling back to the ASCII reading and then to " ".
QString StringConvert(const char* bytes, size_t count, SubtitleEncoding value);
// Detection within the value's group; none when nothing, not even the last resort, converts.
std::optional<QString> StringConvertAuto(const char* bytes, size_t count, SubtitleEncoding value);

// The encoding picker's preview of a file's bytes: "Auto" converts everything, an explicit set only the first
// 2048 bytes (a character cut at that end is dropped, not a failure).
QString subtitleEncodingPreview(const QByteArray& content, SubtitleEncoding value);

// Where the choice is kept: by default the subtitle file's own FileInfo record (-1 when never chosen) and
// SettingValue.subtitleEncoding for every other file. Tests and tools may put other lookups in their place.
struct SubtitleEncodingStore {
    std::function<SubtitleEncoding(const QString& path)> fileEncoding;
    std::function<SubtitleEncoding()> defaultEncoding;
};
void setSubtitleEncodingStore(SubtitleEncodingStore store);
// The per-file choice when it is not negative, else the default.
SubtitleEncoding subtitleEncodingForFile(const QString& path);
// Keeps a choice made for one subtitle file: in its record, saved at once, and as the default for every file.
bool storeSubtitleEncodingChoice(const QString& path, SubtitleEncoding value);
