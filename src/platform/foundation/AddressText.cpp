#include "platform/foundation/AddressText.h"

#include <cctype>

namespace platform {

std::string withoutUserInfo(const std::string& address) {
    const size_t mark = address.find("://");
    if (mark == std::string::npos || mark == 0) return address;
    for (size_t i = 0; i < mark; ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return address; // not a scheme
    }
    const size_t authority = mark + 3;
    const size_t end = address.find_first_of("/?#", authority);
    const size_t at = address.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at == std::string::npos || at < authority) return address;
    return address.substr(0, authority) + address.substr(at + 1);
}

QString withoutUserInfo(const QString& address) {
    if (!address.contains(QLatin1Char('@'))) return address;
    return QString::fromStdString(withoutUserInfo(address.toStdString()));
}

} // namespace platform
