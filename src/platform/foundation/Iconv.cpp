#include "platform/foundation/Iconv.h"

#include <cerrno>
#include <iconv.h>

namespace platform {

Iconv::Iconv(const std::string& to, const std::string& from, bool discardInvalid) : m_discard(discardInvalid) {
    // glibc has no iconvctl: "//IGNORE" on the target asks it to skip what it cannot convert.
    std::string target = discardInvalid ? to + "//IGNORE" : to;
    m_cd = reinterpret_cast<void*>(iconv_open(target.c_str(), from.c_str()));
}

Iconv::~Iconv() {
    if (isValid())
        iconv_close(reinterpret_cast<iconv_t>(m_cd));
}

bool Iconv::convert(const char* in, size_t length, std::string& out) {
    out.clear();
    m_incomplete = false;
    if (!isValid())
        return false;
    iconv_t cd = reinterpret_cast<iconv_t>(m_cd);
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // reset the shift state
    char* src = const_cast<char*>(in);
    size_t srcLeft = length;
    std::string buf(length * 2 + 16, '\0');
    size_t used = 0;
    bool ok = true;
    auto room = [&]() -> std::pair<char*, size_t> { return {buf.data() + used, buf.size() - used}; };
    while (true) {
        auto [dst, dstLeft] = room();
        char* dstStart = dst;
        size_t before = srcLeft;
        size_t r = srcLeft ? iconv(cd, &src, &srcLeft, &dst, &dstLeft) : iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        used += static_cast<size_t>(dst - dstStart);
        if (r != static_cast<size_t>(-1)) {
            if (srcLeft == 0 && before != 0)
                continue; // flush the shift state next round
            break;
        }
        if (errno == E2BIG) {
            buf.resize(buf.size() * 2 + 16);
            continue;
        }
        if (errno == EILSEQ && m_discard) {
            // glibc reports EILSEQ after skipping with //IGNORE; go on with what is left, and step over a
            // byte only when nothing moved.
            if (srcLeft == before && srcLeft > 0) {
                ++src;
                --srcLeft;
            }
            if (srcLeft == 0) {
                auto [d2, l2] = room();
                char* s2 = d2;
                iconv(cd, nullptr, nullptr, &d2, &l2);
                used += static_cast<size_t>(d2 - s2);
                break;
            }
            continue;
        }
        if (errno == EINVAL && m_discard) { // a truncated sequence at the very end
            m_incomplete = true;
            break;
        }
        ok = false;
        break;
    }
    buf.resize(used);
    out.swap(buf);
    return ok;
}

bool convertText(const std::string& to, const std::string& from, const std::string& in, std::string& out,
                 bool discardInvalid) {
    Iconv cv(to, from, discardInvalid);
    return cv.convert(in, out);
}

} // namespace platform
