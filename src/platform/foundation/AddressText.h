#pragma once
// Addresses as they may be shown, logged or stored.
#include <QString>
#include <string>

namespace platform {

// The address without the user name and password of its authority: "scheme://user:password@host:port/path" gives
// "scheme://host:port/path". A login never reaches a console line, a settings file or a bookmark through it. Text
// that is not an absolute address ("scheme://...") comes back unchanged.
std::string withoutUserInfo(const std::string& address);
QString withoutUserInfo(const QString& address);

} // namespace platform
