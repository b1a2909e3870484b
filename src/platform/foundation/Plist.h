#pragma once
// Property lists (XML or binary in, XML out) as Qt values:
// dict <-> QVariantMap, array <-> QVariantList, string <-> QString, integer <-> qlonglong, real <-> double,
// true/false <-> bool, data <-> QByteArray, date <-> QDateTime.
#include <QVariant>
#include <string>

namespace platform {

// Parses plist bytes; an invalid QVariant when they are not a property list.
QVariant plistFromData(const std::string& bytes);
// The XML form of value; empty when value holds a type a property list cannot carry.
std::string plistToXml(const QVariant& value);

// Reads a plist file; an invalid QVariant when it is missing or not a property list.
QVariant readPlist(const std::string& path);
// Writes value as an XML plist, replacing the file atomically; the file gets the permission bits `mode`.
bool writePlist(const std::string& path, const QVariant& value, unsigned mode = 0644);

} // namespace platform
