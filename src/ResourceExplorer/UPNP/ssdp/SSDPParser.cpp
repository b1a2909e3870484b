/*
 * Splits one SSDP datagram into a start line and headers, finds the message type whose signature
 * the headers fulfil, and lets it update the cache. Headers and parsed USNs are pointers with
 * lengths into the receive buffer, not NUL-terminated copies, so they are valid only until the
 * buffer is reused; ReInit has to come before each Parse. Alive notices and search responses share
 * processAnnouncement, which inserts or refreshes an entry, while a byebye removes what is cached
 * for its uuid. The cache is changed under its lock, and its observers are told after that lock is
 * released.
 */
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace upnp {

namespace {

bool startsWith(const uint8_t* p, int len, const char* prefix) {
    int n = static_cast<int>(std::strlen(prefix));
    // The length is tested first, so a short text is not read past its end.
    return len >= n && std::memcmp(p, prefix, n) == 0;
}

int lowerByte(uint8_t c) {
    // Only A to Z are changed, whatever the locale, so other bytes must match exactly.
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

} // namespace

int caseinstringcmp(const uint8_t* a, int alen, const uint8_t* b, int blen) {
    // Only 0 is useful as a result, not the order: "NT" against "NTS" gives 255 in either
    // direction.
    if (alen != blen) return 255;
    for (int i = 0; i < alen; ++i) {
        int ca = lowerByte(a[i]), cb = lowerByte(b[i]);
        if (ca != cb) return ca < cb ? 255 : 1;
    }
    return 0;
}

int getchar(const uint8_t* bytes, int len, char c) {
    return getchar(bytes, len, c, 1);
}

int getchar(const uint8_t* bytes, int len, char c, int n) {
    if (!bytes || n < 1) return -1;
    // n counts down on matches only, so the index of the n-th one is returned: in "uuid:ab::x" the
    // second colon is at 7. Fewer than n matches give -1.
    for (int i = 0; i < len; ++i)
        if (bytes[i] == static_cast<uint8_t>(c) && --n == 0) return i;
    return -1;
}

const uint8_t* lefttrim(const uint8_t* bytes, int len) {
    int i = 0;
    // A text of spaces alone gives a pointer to its end, so the caller has to work out the
    // remaining length before reading.
    while (i < len && bytes[i] == ' ')
        ++i;
    return bytes + i;
}

void trimspaces(const uint8_t** bytes, uint32_t* len) {
    const uint8_t* p = *bytes;
    uint32_t n = *len;
    // Only the space character is trimmed, so a tab stays part of the text. The length test comes
    // first, which lets a text of spaces alone end with length 0.
    while (n > 0 && *p == ' ') {
        ++p;
        --n;
    }
    while (n > 0 && p[n - 1] == ' ')
        --n;
    *bytes = p;
    *len = n;
}

int GetHeaderValueFromCollection(const SSDPHeaders& headers, const uint8_t* name, int namelen, uint8_t** value,
                                 int* valuelen) {
    // The first header of that name wins, whatever its case. On -1 the outputs are left as they
    // were; on 0 the value points into the datagram and must not be written to despite its type.
    for (const auto& h : headers) {
        if (caseinstringcmp(h.name, static_cast<int>(h.namelen), name, namelen) == 0) {
            *value = const_cast<uint8_t*>(h.value);
            *valuelen = static_cast<int>(h.valuelen);
            return 0;
        }
    }
    return -1;
}

// Takes a USN apart by the positions of its colons. In
// "uuid:ab::urn:schemas-upnp-org:service:AVTransport:1" they are at 4, 7, 8, 12, 29, 37 and 49,
// which gives the uuid "uuid:ab", the type "AVTransport" and the version "1". The results point
// into `usn`. A failure can leave `out` partly filled, so it is to be used only after a result of
// 0.
int ParseUSN(const uint8_t* usn, uint32_t ulen, ssdpuuid* out) {
    if (ulen == 0 || !out || !usn) return -1;
    int len = static_cast<int>(ulen);
    if (!startsWith(usn, len, "uuid")) return -2;
    *out = ssdpuuid();
    const char* s = reinterpret_cast<const char*>(usn);
    int p1 = getchar(usn, len, ':', 1);
    // A missing colon, or one that is the last byte, leaves no uuid to read.
    if (p1 < 0 || p1 == len - 1) return -1;
    out->uuid = s;
    int p2 = getchar(usn, len, ':', 2);
    // A bare "uuid:ab" is accepted with none of the flags set; processAnnouncement caches such an
    // entry without a notice.
    if (p2 < 0) {
        out->uuidlen = ulen;
        return 0;
    }
    out->uuidlen = static_cast<uint32_t>(p2);
    int p3 = getchar(usn, len, ':', 3);
    // The uuid has to be followed by two adjacent colons; a missing third one, -1, fails here as
    // well.
    if (p3 != p2 + 1) return -2;
    const uint8_t* rest = usn + p3 + 1;
    int restlen = len - p3 - 1;
    // This form has no further fields, so it must be handled before the test for seven colons. 15
    // is the length of the text compared, and anything after it is ignored.
    if (startsWith(rest, restlen, "upnp:rootdevice")) {
        out->isdevice = 1;
        out->isroot = 1;
        out->type = reinterpret_cast<const char*>(rest);
        out->typelen = 15;
        return 0;
    }
    int p4 = getchar(usn, len, ':', 4), p5 = getchar(usn, len, ':', 5), p6 = getchar(usn, len, ':', 6),
        p7 = getchar(usn, len, ':', 7);
    if (p4 < 0 || p5 < 0 || p6 < 0 || p7 < 0) return -3;
    if (p4 - p3 - 1 >= 2 && !startsWith(rest, restlen, "urn")) return -4;
    out->urn = reinterpret_cast<const char*>(rest);
    out->urnlen = static_cast<uint32_t>(restlen);
    out->domain = s + p4 + 1;
    out->domainlen = static_cast<uint32_t>(p5 - p4 - 1);
    const uint8_t* kind = usn + p5 + 1;
    int kindlen = p6 - p5 - 1;
    if (startsWith(kind, kindlen, "device"))
        out->isdevice = 1;
    else if (startsWith(kind, kindlen, "service"))
        out->isservice = 1;
    else
        return -5;
    out->type = s + p6 + 1;
    out->typelen = static_cast<uint32_t>(p7 - p6 - 1);
    // The version is whatever follows the seventh colon, up to the end of the USN.
    out->version = s + p7 + 1;
    out->versionlen = static_cast<uint32_t>(len - p7 - 1);
    // RenderingControl counts as a service even when it is announced as a device.
    // processAnnouncement corrects the urn of such an entry to match.
    if (out->typelen == 16 && std::memcmp(out->type, "RenderingControl", 16) == 0) {
        out->isdevice = 0;
        out->isroot = 0;
        out->isservice = 1;
    }
    return 0;
}

int cachecontroltoi(const uint8_t* value, uint32_t len) {
    // One byte of the buffer is kept for the NUL, which strchr and strtol need and a header value
    // does not have.
    if (!value || len > 1023) return -1;
    char buf[1024];
    std::memcpy(buf, value, len);
    buf[len] = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf);
    uint32_t n = len;
    trimspaces(&p, &n);
    // max-age has to be the first directive: "max-age=1800" gives 1800, but "no-cache,
    // max-age=1800" gives -1.
    if (n < 7 || caseinstringcmp(p, 7, reinterpret_cast<const uint8_t*>("max-age"), 7) != 0) return -1;
    const char* eq = std::strchr(buf, '=');
    if (!eq || eq == buf) return -1;
    // The number after '=' as atoi reads it, but bounded: leading white space, sign, digits, clamped to int.
    errno = 0;
    // Text without digits gives 0 and a negative number is returned as it is; the caller refuses
    // only values below 0.
    long v = std::strtol(eq + 1, nullptr, 10);
    // A value of 3000000000 ends up as 2147483647 instead of wrapping to a negative age.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<int>(v);
}

int SSDPMessage::AddSignatureHeader(const char* name, const char* value) {
    SSDP_HTTP_HEADER h;
    // Only the pointers are kept, so both texts must outlive the message; string literals do.
    h.name = reinterpret_cast<const uint8_t*>(name);
    h.namelen = static_cast<uint32_t>(std::strlen(name));
    h.value = reinterpret_cast<const uint8_t*>(value);
    h.valuelen = static_cast<uint32_t>(std::strlen(value));
    mSignature.push_back(h);
    return static_cast<int>(mSignature.size());
}

bool SSDPMessage::CanProcess(const SSDPHeaders& headers) {
    // A message without a signature matches nothing, where the loop below would let it match
    // everything.
    if (mSignature.empty() || headers.empty()) return false;
    for (const auto& sig : mSignature) {
        bool found = false;
        for (const auto& h : headers) {
            if (h.namelen != sig.namelen ||
                caseinstringcmp(h.name, static_cast<int>(h.namelen), sig.name, static_cast<int>(sig.namelen)) != 0)
                continue;
            // A signature value of length 0 asks only that the header is there. Any other value
            // must match byte for byte, case included, and if the header is repeated one matching
            // copy is enough.
            if (sig.valuelen > 0 && (h.valuelen != sig.valuelen || std::memcmp(h.value, sig.value, sig.valuelen) != 0))
                continue;
            found = true;
            break;
        }
        // Each signature header is required, in any order; additional headers in the datagram do
        // no harm.
        if (!found) return false;
    }
    return true;
}

namespace {

bool headerValue(const SSDPHeaders& headers, const char* name, const uint8_t** value, int* len) {
    uint8_t* v = nullptr;
    int l = 0;
    // The outputs are written only on success, so callers can keep a value they set beforehand.
    if (GetHeaderValueFromCollection(headers, reinterpret_cast<const uint8_t*>(name),
                                     static_cast<int>(std::strlen(name)), &v, &l) != 0)
        return false;
    *value = v;
    *len = l;
    return true;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, and the result is not searched again.
    size_t pos = s.find(from);
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
}

// The description address of an announcement is only taken when it names the sender itself: an http URL whose host
// is the sender's IPv4 address in dotted form. Anything else would let one datagram from any host on the network
// make the control point fetch an address of that host's choosing (a loopback service, another machine).
bool locationNamesSender(const std::string& location, const sockaddr_in* sender) {
    // Without an IPv4 sender nothing is accepted, so after a true result processAnnouncement can
    // use the sender without testing it for null.
    if (!sender || sender->sin_family != AF_INET) return false;
    static const char kScheme[] = "http://";
    const size_t n = sizeof kScheme - 1;
    if (location.size() <= n || strncasecmp(location.c_str(), kScheme, n) != 0) return false;
    // The host runs up to the first of these characters. A host name or a user part before the
    // address then fails inet_pton.
    const size_t end = location.find_first_of(":/?#", n);
    const std::string host = location.substr(n, end == std::string::npos ? std::string::npos : end - n);
    in_addr addr{};
    // 15 is the length of the longest dotted IPv4 address, four groups of three digits and three
    // dots.
    if (host.empty() || host.size() > 15 || inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    if (end != std::string::npos && location[end] == ':') {
        // A port, if any, is decimal and in range; the path follows it.
        const size_t portEnd = location.find_first_of("/?#", end + 1);
        const std::string port =
            location.substr(end + 1, portEnd == std::string::npos ? std::string::npos : portEnd - end - 1);
        // At most five digits reach atoi, so its result cannot exceed 99999 and the range test is
        // reliable.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(port.c_str()) > 65535)
            return false;
    }
    return addr.s_addr == sender->sin_addr.s_addr;
}

// The shared body of the alive and search-response handlers.
int processAnnouncement(SSDPDB* db, const sockaddr* sender, const SSDPHeaders& headers, bool searchResponse) {
    // Everything that can reject the announcement happens before the cache is locked. A malformed
    // USN gives a negative result, while an address or max-age that is not accepted gives 0 and
    // leaves the cache alone.
    const uint8_t* usn = nullptr;
    int usnlen = 0;
    if (!headerValue(headers, "USN", &usn, &usnlen) || usnlen <= 0) return -1;
    ssdpuuid parsed;
    int rc = ParseUSN(usn, static_cast<uint32_t>(usnlen), &parsed);
    if (rc < 0) return rc;
    if (!db) return 0;
    const sockaddr_in* sin =
        sender && sender->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sender) : nullptr;
    std::string location;
    const uint8_t* v = nullptr;
    int vl = 0;
    if (headerValue(headers, "LOCATION", &v, &vl)) location.assign(reinterpret_cast<const char*>(v), vl);
    // A device may answer a search with its own loopback address. The sender's address is put in
    // its place first, since the check below would refuse the loopback one.
    if (searchResponse && sin) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
        char repl[32];
        std::snprintf(repl, sizeof repl, "://%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        replaceAll(location, "://127.0.0.1", repl);
    }
    if (!locationNamesSender(location, sin)) return 0;
    const uint8_t* cc = nullptr;
    int cclen = 0;
    const int maxAge =
        headerValue(headers, "CACHE-CONTROL", &cc, &cclen) ? cachecontroltoi(cc, static_cast<uint32_t>(cclen)) : -1;
    // A missing or unreadable max-age is refused, but 0 passes and makes an entry that the next
    // sweep drops.
    if (maxAge < 0) return 0;

    int notifyKind = 0;
    SSDPDBChange change;
    // Held until the entry is filled and copied, so the sweep can neither delete it nor see it
    // half made. GetDevice and InsertDevice lock again, which the recursive mutex allows.
    db->Lock();
    SSDPDBDevice* entry = db->GetDevice(reinterpret_cast<const char*>(usn), static_cast<uint32_t>(usnlen));
    if (entry) {
        // A repeated announcement keeps the entry alive for its new max-age. One that names another description
        // address (a device on two interfaces, or one that restarted on another port) does not move the entry: the
        // address is kept as its alternate, and the device database moves the entry there only once the current
        // address stops answering. Either way a device whose description could not be read is looked at again.
        db->SetMaxAge(entry, maxAge);
        if (entry->location != location) {
            entry->altLocation = location;
            entry->altIp = sin->sin_addr.s_addr;
            entry->altPort = ntohs(sin->sin_port);
            entry->altHost.clear();
            // Cleared first, so an announcement without HOST does not keep the host of an earlier
            // alternate.
            if (headerValue(headers, "HOST", &v, &vl)) entry->altHost.assign(reinterpret_cast<const char*>(v), vl);
        }
        change.op = SSDPDBChange::Seen;
        change.entry = *entry;
        // Repeats for root and service entries refresh the cache silently; only the device's own
        // entry causes a notice.
        if (entry->isdevice && !entry->isroot) notifyKind = 1;
    } else {
        entry = db->InsertDevice(reinterpret_cast<const char*>(usn), static_cast<uint32_t>(usnlen));
        entry->ip = sin->sin_addr.s_addr;
        entry->port = ntohs(sin->sin_port);
        entry->isdevice = parsed.isdevice;
        entry->isroot = parsed.isroot;
        entry->isservice = parsed.isservice;
        if (parsed.type) entry->type.assign(parsed.type, parsed.typelen);
        // A root entry has only its type; the urn and version come from the longer form of the
        // USN.
        if (!parsed.isroot) {
            if (parsed.urn) entry->urn.assign(parsed.urn, parsed.urnlen);
            if (parsed.version) entry->version.assign(parsed.version, parsed.versionlen);
        }
        if (headerValue(headers, "HOST", &v, &vl)) entry->host.assign(reinterpret_cast<const char*>(v), vl);
        entry->location = location;
        // Goes with the RenderingControl case in ParseUSN, so that the urn agrees with the service
        // flag.
        replaceAll(entry->urn, "schemas-upnp-org:device:RenderingControl:1",
                   "schemas-upnp-org:service:RenderingControl:1");
        db->SetMaxAge(entry, maxAge);
        change.op = SSDPDBChange::Added;
        change.entry = *entry;
        // Device and root entries go out as kind 1 and services as kind 2; an entry from a bare
        // uuid has no flag and gets no notice.
        if (entry->isdevice || entry->isroot)
            notifyKind = 1;
        else if (entry->isservice)
            notifyKind = 2;
    }
    db->Unlock();
    // Sent from the copy after unlocking, because observers take locks that rank before the
    // cache's.
    if (notifyKind == 1) db->DeviceUpdate(change);
    if (notifyKind == 2) db->ServiceUpdate(change);
    return 0;
}

} // namespace

SSDPNotifyAlive::SSDPNotifyAlive() {
    AddSignatureHeader("HOST", "");
    AddSignatureHeader("CACHE-CONTROL", "");
    AddSignatureHeader("LOCATION", "");
    AddSignatureHeader("NT", "");
    // The NTS value is what tells this message from a byebye or an update, which have the same
    // start line.
    AddSignatureHeader("NTS", "ssdp:alive");
    AddSignatureHeader("SERVER", "");
    AddSignatureHeader("USN", "");
}

int SSDPNotifyAlive::Process(const sockaddr* sender, const SSDPHeaders& headers) {
    return processAnnouncement(mDB, sender, headers, false);
}

SSDPNotifyBye::SSDPNotifyBye() {
    AddSignatureHeader("HOST", "");
    AddSignatureHeader("NT", "");
    AddSignatureHeader("NTS", "ssdp:byebye");
    AddSignatureHeader("USN", "");
}

int SSDPNotifyBye::Process(const sockaddr*, const SSDPHeaders& headers) {
    const uint8_t* usn = nullptr;
    int usnlen = 0;
    if (!headerValue(headers, "USN", &usn, &usnlen) || usnlen <= 0) return -1;
    ssdpuuid parsed;
    int rc = ParseUSN(usn, static_cast<uint32_t>(usnlen), &parsed);
    if (rc < 0) return rc;
    // The whole uuid goes, not just the USN named: a byebye for one service removes the device and
    // its other services too. The key includes the "uuid:" prefix, as in the cache's index.
    if (mDB) mDB->DeleteDevicesByUuid(parsed.uuid, parsed.uuidlen);
    return rc;
}

SSDPNotifyUpdate::SSDPNotifyUpdate() {
    AddSignatureHeader("HOST", "");
    AddSignatureHeader("LOCATION", "");
    AddSignatureHeader("NT", "");
    AddSignatureHeader("NTS", "ssdp:update");
    AddSignatureHeader("USN", "");
}

SSDPSearchReq::SSDPSearchReq() {
    AddSignatureHeader("HOST", "");
    AddSignatureHeader("MAN", "ssdp:discover");
    AddSignatureHeader("ST", "");
}

SSDPSearchResp::SSDPSearchResp() {
    // No value marks a search response; it is known by its start line and by having all these
    // headers, with ST where a notice has NT.
    AddSignatureHeader("CACHE-CONTROL", "");
    AddSignatureHeader("EXT", "");
    AddSignatureHeader("LOCATION", "");
    AddSignatureHeader("SERVER", "");
    AddSignatureHeader("ST", "");
    AddSignatureHeader("USN", "");
}

int SSDPSearchResp::Process(const sockaddr* sender, const SSDPHeaders& headers) {
    // The last argument turns on the replacement of a loopback address by the sender's.
    return processAnnouncement(mDB, sender, headers, true);
}

SSDPParser::SSDPParser(SSDPDB* db) : mDB(db) {
    // Parse tries the messages in this order. They share the cache pointer, which is not owned
    // here.
    mMessages.push_back(std::make_unique<SSDPNotifyAlive>());
    mMessages.push_back(std::make_unique<SSDPNotifyBye>());
    mMessages.push_back(std::make_unique<SSDPNotifyUpdate>());
    mMessages.push_back(std::make_unique<SSDPSearchReq>());
    mMessages.push_back(std::make_unique<SSDPSearchResp>());
    for (auto& m : mMessages)
        m->SetDB(db);
}

SSDPParser::~SSDPParser() = default;

int SSDPParser::ReInit() {
    // The old headers point into a buffer that may hold the next datagram by now. Without mKind
    // back at 0, the next start line would be taken for a header.
    mHeaders.clear();
    for (auto& m : mMessages)
        m->ReInit();
    mKind = 0;
    return 0;
}

int SSDPParser::Parse(const sockaddr* sender, const uint8_t* buf, uint32_t len) {
    if (!buf) return 0;
    // The position plus one is the kind that GetType is compared with, so the order of these lines
    // matters.
    static const char* kStartLines[] = {"NOTIFY * HTTP/1.1", "M-SEARCH * HTTP/1.1", "HTTP/1.1 200 OK"};
    uint32_t pos = 0;
    while (pos < len) {
        uint32_t end = pos;
        // Looking one byte ahead is bounded by `len`, so a CR at the very end is not taken for a
        // line end.
        while (end + 1 < len && !(buf[end] == '\r' && buf[end + 1] == '\n'))
            ++end;
        if (end + 1 >= len) break; // a last line without CR LF is not read
        const uint8_t* line = buf + pos;
        uint32_t linelen = end - pos;
        pos = end + 2;
        if (linelen == 0) break; // the empty line ends the header block
        if (mKind == 0) {
            for (int k = 0; k < 3; ++k) {
                size_t n = std::strlen(kStartLines[k]);
                // The start line must match exactly, in length and case; trailing spaces or
                // another HTTP version make the datagram ignored.
                if (linelen == n && std::memcmp(line, kStartLines[k], n) == 0) mKind = k + 1;
            }
            if (mKind == 0) return 0;
            continue;
        }
        SSDP_HTTP_HEADER h;
        // Only the first colon separates, so values may contain more: "NTS: ssdp:alive" gives
        // "NTS" and, once trimmed, "ssdp:alive".
        int colon = getchar(line, static_cast<int>(linelen), ':');
        // A line without a colon is kept as a name with an empty value.
        if (colon < 0) {
            h.name = line;
            h.namelen = linelen;
            h.value = line + linelen;
            h.valuelen = 0;
        } else {
            h.name = line;
            h.namelen = static_cast<uint32_t>(colon);
            h.value = line + colon + 1;
            h.valuelen = linelen - colon - 1;
        }
        trimspaces(&h.name, &h.namelen);
        trimspaces(&h.value, &h.valuelen);
        mHeaders.push_back(h);
    }
    if (mKind == 0) return 0;
    for (auto& m : mMessages) {
        if (m->GetType() != mKind || !m->CanProcess(mHeaders)) continue;
        int rc = m->Process(sender, mHeaders);
        // A result of 1 hands the datagram on to the next matching message; any other result,
        // errors included, ends the search.
        if (rc == 1) continue;
        return rc;
    }
    return 0;
}

} // namespace upnp
