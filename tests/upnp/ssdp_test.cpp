// SSDP datagrams into the announcement cache: header parsing, USN and max-age rules, expiry on an injected clock,
// observer notices.
#include "ResourceExplorer/UPNP/ssdp/SSDPDB.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>

using namespace upnp;

namespace {

// Stands in as the cache's observer and tallies notices by kind. The tallies and the list of
// changes grow until a test resets them, so a check on them covers what happened since the last
// reset.
struct Counter : SSDPDBObserver {
    int device = 0, service = 0;
    std::vector<SSDPDBChange> changes;
    // Kind 1 counts as a device notice; any other value lands in the service tally.
    int SSDPDBChanged(int* kind) override {
        (*kind == 1 ? device : service)++;
        return 0;
    }
    // Passing the kind on to SSDPDBChanged keeps one tally for both ways of being told: a notice
    // that carries several entries still adds one to device or service, while changes gets each
    // entry.
    int SSDPDBChangedEntries(int* kind, const std::vector<SSDPDBChange>& c) override {
        changes.insert(changes.end(), c.begin(), c.end());
        return SSDPDBChanged(kind);
    }
};

// A parser, its cache and an observer wired together on a clock the test moves by hand. The order
// of the members matters: db reads now through its lambda and parser holds the address of db, so
// each must come after what it uses. Both refer to this very object, so it must not be copied or
// moved.
struct Cache {
    double now = 1000;
    SSDPDB db{[this] { return now; }};
    SSDPParser parser{&db};
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    sockaddr_in from{};
    Cache() {
        db.AddObserver(counter);
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = inet_addr("192.168.1.20");
        from.sin_port = htons(1900);
    }
    // Runs one whole datagram through the parser, with ReInit first because the same parser serves
    // all datagrams of a test. The result is the parser's own code: 0 when the announcement was
    // read, or the negative code for a bad USN.
    int feed(const std::string& datagram) {
        parser.ReInit();
        return parser.Parse(reinterpret_cast<sockaddr*>(&from), reinterpret_cast<const uint8_t*>(datagram.data()),
                            static_cast<uint32_t>(datagram.size()));
    }
    // Looks an entry up by its complete USN, not by the uuid alone. The result is null when there
    // is no such entry, so tests assert on it before reading fields.
    SSDPDBDevice* get(const std::string& usn) { return db.GetDevice(usn.data(), static_cast<uint32_t>(usn.size())); }
    size_t count() { return db.GetDevices().size(); }
};

// The defaults make an announcement the cache accepts: the location names the sender set up in
// Cache and the lifetime is 1800 seconds. A test overrides just the header it is about.
std::string alive(const std::string& usn, const std::string& cacheControl = "max-age=1800",
                  const std::string& location = "http://192.168.1.20:8200/rootDesc.xml",
                  const std::string& nts = "ssdp:alive") {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: " + cacheControl +
           "\r\nLOCATION: " + location + "\r\nSERVER: Linux UPnP/1.0 test/1\r\nNT: x\r\nNTS: " + nts +
           "\r\nUSN: " + usn + "\r\n\r\n";
}

// Unlike an announcement, a search response opens with a status line, has ST in place of NT and
// NTS, and carries no HOST.
std::string response(const std::string& usn, const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=130\r\nDATE: x\r\nST: upnp:rootdevice\r\nUSN: " + usn +
           "\r\nEXT:\r\nSERVER: Linux UPnP/1.0 test/1\r\nLOCATION: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// A goodbye has neither a lifetime nor a location, so the USN is all that tells which entries
// should go.
std::string byebye(const std::string& usn) {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: x\r\nNTS: ssdp:byebye\r\nUSN: " + usn + "\r\n\r\n";
}

// Each row gives a USN, the expected code and, for code 0, the expected parts. Note the
// RenderingControl row: it is announced as a device, yet must come out as a service. The uuid
// keeps its "uuid:" prefix, and a bare uuid is valid but is neither device, root nor service.
TEST(SSDPHelpers, ParseUSN) {
    struct Case {
        const char* usn;
        int rc;
        const char* uuid;
        int isdevice, isroot, isservice;
        const char* type;
        const char* version;
        const char* domain;
    } cases[] = {
        {"uuid:1234", 0, "uuid:1234", 0, 0, 0, "", "", ""},
        {"uuid:1234::upnp:rootdevice", 0, "uuid:1234", 1, 1, 0, "upnp:rootdevice", "", ""},
        {"uuid:1234::urn:schemas-upnp-org:device:MediaServer:1", 0, "uuid:1234", 1, 0, 0, "MediaServer", "1",
         "schemas-upnp-org"},
        {"uuid:1234::urn:schemas-upnp-org:service:ContentDirectory:1", 0, "uuid:1234", 0, 0, 1, "ContentDirectory", "1",
         "schemas-upnp-org"},
        {"uuid:1234::urn:schemas-upnp-org:device:RenderingControl:1", 0, "uuid:1234", 0, 0, 1, "RenderingControl", "1",
         "schemas-upnp-org"},
        {"uuid:1234::urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", 0, "uuid:1234", 0, 0, 1,
         "X_MS_MediaReceiverRegistrar", "1", "microsoft.com"},
        {"uuid:1234::foo:schemas-upnp-org:device:X:1", -4, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"uuid:1234:x", -2, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"uuid:1234::urn:schemas-upnp-org:device", -3, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"uuid:1234::urn:schemas-upnp-org:thing:X:1", -5, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"nouuid:1234", -2, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"uuid:", -1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
        {"", -1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ssdpuuid u;
        int rc = ParseUSN(reinterpret_cast<const uint8_t*>(c.usn), static_cast<uint32_t>(std::strlen(c.usn)), &u);
        EXPECT_EQ(rc, c.rc) << c.usn;
        // Rows that expect a failure hold null strings, which must not reach the std::string
        // comparisons below.
        if (rc != 0) continue;
        // The parts come as a pointer and a length, so the text is cut by length and no terminator
        // is assumed.
        EXPECT_EQ(std::string(u.uuid, u.uuidlen), c.uuid) << c.usn;
        EXPECT_EQ(u.isdevice, c.isdevice) << c.usn;
        EXPECT_EQ(u.isroot, c.isroot) << c.usn;
        EXPECT_EQ(u.isservice, c.isservice) << c.usn;
        // A part the USN does not have may be a null pointer; it is read as an empty string to
        // match the table.
        EXPECT_EQ(std::string(u.type ? u.type : "", u.typelen), c.type) << c.usn;
        EXPECT_EQ(std::string(u.version ? u.version : "", u.versionlen), c.version) << c.usn;
        EXPECT_EQ(std::string(u.domain ? u.domain : "", u.domainlen), c.domain) << c.usn;
    }
}

// Two failures are kept apart: -1 when there is no usable max-age at all, and 0 when max-age is
// there but its value is not a number. The difference matters to the cache, which drops the first
// and stores the second. A number too large for an int stops at INT_MAX rather than wrapping.
TEST(SSDPHelpers, MaxAgeAndCompare) {
    struct Case {
        std::string value;
        int age;
    } cases[] = {
        {"max-age=1800", 1800},
        {"max-age = 1800", 1800},
        {"MAX-AGE=5", 5},
        {"max-age=abc", 0},
        {"no-cache", -1},
        {"=5", -1},
        {"max-age", -1},
        {"  max-age=7  ", 7},
        {"max-age=99999999999999999999", INT_MAX},
        {std::string(1024, 'x'), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            cachecontroltoi(reinterpret_cast<const uint8_t*>(c.value.data()), static_cast<uint32_t>(c.value.size())),
            c.age)
            << c.value;
    auto cmp = [](const char* a, const char* b) {
        return caseinstringcmp(reinterpret_cast<const uint8_t*>(a), static_cast<int>(std::strlen(a)),
                               reinterpret_cast<const uint8_t*>(b), static_cast<int>(std::strlen(b)));
    };
    EXPECT_EQ(cmp("Usn", "USN"), 0);
    // A string that is a prefix of the other sorts before it. "Less" is reported as 255, not as a
    // negative number, so a caller testing for a result below zero would miss it.
    EXPECT_EQ(cmp("USN", "USNX"), 255);
    EXPECT_EQ(cmp("abc", "abd"), 255);
    EXPECT_EQ(cmp("abd", "abc"), 1);
}

// All steps share one cache, so the notice counts add up: the device tally reaches 1 with uuid:1,
// and the service tally reaches 1 with uuid:4.
TEST(SSDPParser, AnnouncementsFillTheCache) {
    Cache c;
    // Header names without regard to case; the NTS value with it.
    std::string lower = "NOTIFY * HTTP/1.1\r\nhost: 239.255.255.250:1900\r\ncache-control: max-age=1800\r\n"
                        "location: http://192.168.1.20/d.xml\r\nserver: s\r\nnt: x\r\nnts: ssdp:alive\r\n"
                        "usn: uuid:1::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
    EXPECT_EQ(c.feed(lower), 0);
    auto* ms = c.get("uuid:1::urn:schemas-upnp-org:device:MediaServer:1");
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->type, "MediaServer");
    EXPECT_EQ(ms->version, "1");
    // The urn is what follows "uuid:1::" in the USN.
    EXPECT_EQ(ms->urn, "urn:schemas-upnp-org:device:MediaServer:1");
    EXPECT_EQ(ms->host, "239.255.255.250:1900");
    // The address stays in network byte order, as inet_addr gives it, while the port is converted
    // back to host order.
    EXPECT_EQ(ms->ip, inet_addr("192.168.1.20"));
    EXPECT_EQ(ms->port, 1900);
    EXPECT_EQ(c.counter->device, 1);

    c.feed(alive("uuid:2::urn:schemas-upnp-org:device:MediaServer:1", "max-age=1800", "http://h/", "SSDP:ALIVE"));
    EXPECT_FALSE(c.get("uuid:2::urn:schemas-upnp-org:device:MediaServer:1"));

    c.feed(alive("uuid:3"));
    ASSERT_TRUE(c.get("uuid:3"));
    EXPECT_EQ(c.get("uuid:3")->uuid, "uuid:3");
    EXPECT_EQ(c.counter->device + c.counter->service, 1) << "a bare uuid is stored without notice";

    c.feed(alive("uuid:1::upnp:rootdevice"));
    auto* root = c.get("uuid:1::upnp:rootdevice");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isroot && root->isdevice);
    EXPECT_EQ(root->type, "upnp:rootdevice");
    // A root device's USN ends in "upnp:rootdevice", which is no urn, so the field stays empty.
    EXPECT_EQ(root->urn, "");

    // The entry is still found under the USN as announced, with "device" in it, but its urn is
    // rewritten to say "service".
    c.feed(alive("uuid:4::urn:schemas-upnp-org:device:RenderingControl:1"));
    auto* rc = c.get("uuid:4::urn:schemas-upnp-org:device:RenderingControl:1");
    ASSERT_TRUE(rc);
    EXPECT_TRUE(rc->isservice && !rc->isdevice);
    EXPECT_EQ(rc->urn, "urn:schemas-upnp-org:service:RenderingControl:1");
    EXPECT_EQ(c.counter->service, 1);

    // The parser hands back the codes of ParseUSN: -4 for a part that should be "urn", -2 for a
    // single colon after the uuid, -3 for too few parts.
    EXPECT_EQ(c.feed(alive("uuid:5::foo:schemas-upnp-org:device:X:1")), -4);
    EXPECT_EQ(c.feed(alive("uuid:5:x")), -2);
    EXPECT_EQ(c.feed(alive("uuid:5::urn:a:device")), -3);
    // "no-cache" yields -1 and the announcement is dropped; a max-age of 0 is a valid lifetime, so
    // that entry is stored.
    c.feed(alive("uuid:6::upnp:rootdevice", "no-cache"));
    EXPECT_FALSE(c.get("uuid:6::upnp:rootdevice"));
    c.feed(alive("uuid:7::upnp:rootdevice", "max-age=0"));
    EXPECT_TRUE(c.get("uuid:7::upnp:rootdevice"));
    c.feed(alive("uuid:8::upnp:rootdevice", "max-age = 1800"));
    ASSERT_TRUE(c.get("uuid:8::upnp:rootdevice"));
    // Expiry is the arrival time plus max-age, here 1000 + 1800 = 2800.
    EXPECT_EQ(c.get("uuid:8::upnp:rootdevice")->expires, c.now + 1800);
}

// In a search response a loopback host is replaced by the sender's address, with port 8200 and the
// path kept. An announcement with the same location is refused instead, as the next test shows.
TEST(SSDPParser, LoopbackLocationOfASearchResponseNamesTheSender) {
    Cache c;
    c.feed(response("uuid:9::upnp:rootdevice", "http://127.0.0.1:8200/rootDesc.xml"));
    ASSERT_TRUE(c.get("uuid:9::upnp:rootdevice"));
    EXPECT_EQ(c.get("uuid:9::upnp:rootdevice")->location, "http://192.168.1.20:8200/rootDesc.xml");
    EXPECT_EQ(c.get("uuid:9::upnp:rootdevice")->host, "");
    EXPECT_EQ(c.count(), 1u);
}

// A description address is taken only when it names the sender: one datagram from any host of the network must
// not make the control point fetch an address of that host's choosing.
TEST(SSDPParser, LocationMustNameTheSender) {
    // The scheme may be in either case, and port and path may be left out. The refused rows
    // include near misses: a longer host name that starts with the sender's address, a user part
    // before it, a port above 65535 and a port with a letter in it.
    const std::pair<const char*, bool> cases[] = {
        {"http://192.168.1.20:8200/rootDesc.xml", true},
        {"HTTP://192.168.1.20/d.xml", true},
        {"http://192.168.1.20", true},
        {"http://127.0.0.1:8200/rootDesc.xml", false},
        {"http://localhost:8200/", false},
        {"http://192.168.1.21:8200/rootDesc.xml", false},
        {"http://192.168.1.20.example.org/", false},
        {"http://attacker@192.168.1.20/", false},
        {"http://192.168.1.20:99999/", false},
        {"http://192.168.1.20:80x/", false},
        {"http://[::1]:8200/", false},
        {"file:///etc/passwd", false},
        {"ftp://192.168.1.20/", false},
        {"", false},
    };
    for (const auto& [location, taken] : cases) {
        SCOPED_TRACE(location);
        // A fresh cache for each location lets every case use the same USN and expect exactly 0 or
        // 1.
        Cache c;
        c.feed(alive("uuid:l::urn:schemas-upnp-org:device:MediaServer:1", "max-age=1800", location));
        // A refused location drops the whole announcement: no entry is stored and no notice goes
        // out.
        EXPECT_EQ(c.count(), taken ? 1u : 0u);
        EXPECT_EQ(c.counter->device, taken ? 1 : 0);
    }
}

// A repeat under another description address keeps the entry where it is and records the other address; the entry
// moves there (with its root and service entries at the same address) only when told its address stopped answering.
// An unchanged repeat of a device entry is told as seen (so a failed description is tried again), while repeats of
// root and service entries stay silent.
TEST(SSDPParser, RepeatedAnnouncementsKeepTheLocationUntilMoved) {
    Cache c;
    const std::string ms = "uuid:m::urn:schemas-upnp-org:device:MediaServer:1";
    const std::string cd = "uuid:m::urn:schemas-upnp-org:service:ContentDirectory:1";
    const std::string a = "http://192.168.1.20:8200/a.xml", b = "http://192.168.1.20:9200/b.xml";
    c.feed(alive(ms, "max-age=1800", a));
    c.feed(alive("uuid:m::upnp:rootdevice", "max-age=1800", a));
    c.feed(alive(cd, "max-age=1800", a));
    // Forgets the notices of the first arrivals, so the sizes checked below count from the repeats
    // on.
    c.counter->changes.clear();
    c.feed(alive(ms, "max-age=1800", a));
    c.feed(alive("uuid:m::upnp:rootdevice", "max-age=1800", a));
    c.feed(alive(cd, "max-age=1800", a));
    // Three repeats came in, but only the device entry's is told.
    ASSERT_EQ(c.counter->changes.size(), 1u);
    EXPECT_EQ(c.counter->changes[0].op, SSDPDBChange::Seen);
    EXPECT_EQ(c.counter->changes[0].entry.usn, ms);

    c.feed(alive(ms, "max-age=1800", b));
    ASSERT_EQ(c.counter->changes.size(), 2u);
    EXPECT_EQ(c.counter->changes[1].op, SSDPDBChange::Seen);
    EXPECT_EQ(c.counter->changes[1].entry.altLocation, b);
    EXPECT_EQ(c.get(ms)->location, a);
    // An address that is not the sender's is not even an alternate.
    c.feed(alive(ms, "max-age=1800", "http://127.0.0.1:9200/b.xml"));
    // The refused address neither replaces the alternate recorded before nor causes a notice.
    EXPECT_EQ(c.get(ms)->altLocation, b);
    EXPECT_EQ(c.counter->changes.size(), 2u);

    // Moving from an address the device is not at does nothing; from its own, every entry there follows.
    EXPECT_EQ(c.db.MoveToAlternate("uuid:m", b), 0);
    // The second argument is the address being left, not the new one. The result is the number of
    // entries moved: all three, although only the device entry was announced under b.
    EXPECT_EQ(c.db.MoveToAlternate("uuid:m", a), 3);
    for (const std::string& usn : {ms, cd, std::string("uuid:m::upnp:rootdevice")}) {
        EXPECT_EQ(c.get(usn)->location, b) << usn;
        EXPECT_TRUE(c.get(usn)->altLocation.empty()) << usn;
    }
    EXPECT_EQ(c.counter->changes.back().op, SSDPDBChange::Moved);
    // Moving changes the entries in place, so the count stays at three.
    EXPECT_EQ(c.count(), 3u);
}

TEST(SSDPParser, MalformedDatagramsChangeNothing) {
    Cache c;
    std::string good = alive("uuid:1::upnp:rootdevice");
    // The first two cases keep valid headers and swap the start line, so only that line can be at
    // fault. All cases go into one cache, and the checks after the loop cover them together.
    const std::string cases[] = {
        "HTTP/1.1 404 Not Found\r\n" + good.substr(good.find("\r\n") + 2),
        "NOTIFY * HTTP/1.0\r\n" + good.substr(good.find("\r\n") + 2),
        good.substr(0, good.size() - 4), // the USN line has no CR LF: not read, so the signature fails
        "",
        "NOTIFY * HTTP/1.1",
        "\r\n\r\n\r\n",
        std::string(5000, ':'),
        "NOTIFY * HTTP/1.1\r\n" + std::string(3000, 'A') + "\r\n\r\n",
        "NOTIFY * HTTP/1.1\r\nUSN:\r\nHOST:\r\nNT:\r\nNTS: ssdp:byebye\r\n\r\n",
    };
    for (const auto& d : cases)
        c.feed(d);
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(c.counter->device + c.counter->service, 0);
}

// The clock starts at 1000, so a is due at 1100 and b at 2800. At 1090 the repeat moves a to 1190;
// it therefore survives the purge at 1150, past its first due time, and goes at 1191, while b
// stays.
TEST(SSDPCache, EntriesExpireByTheirOwnMaxAgeAndRefresh) {
    Cache c;
    c.feed(alive("uuid:a::upnp:rootdevice", "max-age=100"));
    c.feed(alive("uuid:b::upnp:rootdevice", "max-age=1800"));
    // Clears the notices of the two arrivals, so that what is counted next comes from the refresh
    // and the purges.
    c.counter->device = 0;
    c.now += 90;
    EXPECT_EQ(c.db.PurgeExpired(), 0);
    c.feed(alive("uuid:a::upnp:rootdevice", "max-age=100")); // refreshed until now + 100
    c.now += 60;
    EXPECT_EQ(c.db.PurgeExpired(), 0);
    EXPECT_EQ(c.counter->device, 0) << "nothing went, nobody told";
    c.now += 41;
    EXPECT_EQ(c.db.PurgeExpired(), 1);
    EXPECT_EQ(c.counter->device, 1);
    EXPECT_FALSE(c.get("uuid:a::upnp:rootdevice"));
    EXPECT_TRUE(c.get("uuid:b::upnp:rootdevice"));
}

TEST(SSDPCache, ByebyeAndPurgeNotifyOnce) {
    Cache c;
    c.feed(alive("uuid:a::upnp:rootdevice"));
    c.feed(alive("uuid:a::urn:schemas-upnp-org:device:MediaServer:1"));
    c.feed(alive("uuid:a::urn:schemas-upnp-org:service:ContentDirectory:1"));
    c.feed(alive("uuid:b::upnp:rootdevice"));
    c.counter->device = 0;
    // The goodbye names just the MediaServer entry, yet everything under uuid:a goes, the root and
    // service entries too. One device notice covers all three, and uuid:b is left.
    EXPECT_EQ(c.feed(byebye("uuid:a::urn:schemas-upnp-org:device:MediaServer:1")), 0);
    EXPECT_EQ(c.count(), 1u);
    EXPECT_EQ(c.counter->device, 1);
    c.feed(byebye("uuid:a::upnp:rootdevice"));
    EXPECT_EQ(c.counter->device, 1) << "nothing left to remove, no notice";

    // The same observer twice is told once; 256 entries expiring together give one notice.
    c.db.AddObserver(c.counter);
    for (int i = 0; i < 256; ++i)
        c.feed(alive("uuid:n" + std::to_string(i) + "::upnp:rootdevice", "max-age=10"));
    c.counter->device = 0;
    // The clock is now 6000, past 1010 for the new entries and past 2800 for uuid:b, which makes
    // 256 + 1 = 257 removed.
    c.now += 5000;
    EXPECT_EQ(c.db.PurgeExpired(), 257);
    EXPECT_EQ(c.counter->device, 1);
    // One removal is enough although the observer was added twice: the next arrival leaves the
    // tally at 1.
    c.db.RemoveObserver(c.counter);
    c.feed(alive("uuid:z::upnp:rootdevice"));
    EXPECT_EQ(c.counter->device, 1);
}

} // namespace
