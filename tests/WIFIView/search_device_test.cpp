// The Bonjour search's own rules: service types to protocol numbers, host-name decoding, the address choice, and the
// search without a daemon to ask.
#include "netfile/ksn.h" // before Qt: its records use names that Qt defines as macros

#include "WIFIView/KSSearchDevice.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

KSSearchDevice::Address v4(const char* text) {
    KSSearchDevice::Address a;
    a.family = AF_INET;
    a.text = text;
    inet_pton(AF_INET, text, &a.ipv4);
    return a;
}

KSSearchDevice::Address v6(const char* text) {
    KSSearchDevice::Address a;
    a.family = AF_INET6;
    a.text = text;
    return a;
}

uint32_t ip(const char* text) {
    uint32_t v = 0;
    inet_pton(AF_INET, text, &v);
    return v;
}

} // namespace

TEST(SearchDevice, ServiceTypesMapToProtocols) {
    const std::pair<const char*, int32_t> cases[] = {
        {"_smb._tcp.", KSN_SMB},     {"_ftp._tcp.", KSN_FTP},      {"_sftp._tcp.", KSN_SFTP},
        {"_ftps._tcp.", KSN_FTPS},   {"_webdav._tcp.", KSN_HTTP},  {"_webdavs._tcp.", KSN_HTTPS},
        {"_webdav._tcp", KSN_HTTP},  {"_http._tcp.", KSN_UNKNOWN}, {"", KSN_UNKNOWN},
        {"_SMB._tcp.", KSN_UNKNOWN},
    };
    for (const auto& [type, protocol] : cases)
        EXPECT_EQ(protocol, KSSearchDevice::toIntProtocol(type)) << type;
    EXPECT_EQ(6u, KSSearchDevice::searchTypes().size());
}

TEST(SearchDevice, HostNamesAreDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"Office\\032Mac.local.", "Office Mac.local"},
        {"plain.local.", "plain.local"},
        {"a\\.b.local.", "a.b.local"},          // an escaped dot
        {"a\\\\b.local.", "a\\b.local"},        // an escaped backslash
        {"x\\300y.", "x300y"},                  // 300 is no byte: its first digit, then "00" as text
        {"\\2551.", std::string("\xff") + "1"}, // 255 is
        {"tail\\", "tai"},                      // a backslash at the very end is dropped, then the last character
        {"\\0", ""},
        {"", ""},
        {"caf\\195\\169.local.", "caf\xc3\xa9.local"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(out, KSSearchDevice::transmogrify(in)) << in;
}

TEST(SearchDevice, AddressOnTheDevicesNetwork) {
    const uint32_t mask24 = ip("255.255.255.0");
    struct Case {
        std::vector<KSSearchDevice::Address> addresses;
        uint32_t wifi, mask;
        std::optional<std::string> chosen;
    } cases[] = {
        {{v6("fe80::1"), v4("192.168.1.7"), v4("192.168.1.8")}, ip("192.168.1.5"), mask24, "192.168.1.7"},
        {{v4("10.0.0.9")}, 0, 0, "10.0.0.9"},  // no Wi-Fi address: any IPv4 address
        {{v6("fe80::1")}, 0, 0, std::nullopt}, // IPv6 only never qualifies
        {{}, ip("192.168.1.5"), mask24, std::nullopt},
        // Bits set beyond the device's are another network, not a match.
        {{v4("255.255.255.9")}, ip("192.168.1.5"), mask24, std::nullopt},
        {{v4("11.0.0.2")}, ip("10.0.0.1"), ip("255.0.0.0"), std::nullopt},
        {{v4("10.7.8.9")}, ip("10.0.0.1"), ip("255.0.0.0"), "10.7.8.9"},
        {{v4("192.168.2.1"), v4("192.168.1.200")}, ip("192.168.1.5"), 0, "192.168.1.200"}, // unknown mask: /24
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.chosen, KSSearchDevice::makeAddress(c.addresses, c.wifi, c.mask));
}

namespace {
int g_warnings = 0;
void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtWarningMsg && msg.contains(QLatin1String("Bonjour"))) ++g_warnings;
}
} // namespace

TEST(SearchDevice, WithoutADaemonNothingIsReportedAndOneLineIsLogged) {
    // A system bus that is not there: the avahi client cannot start.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrel-test-bus");
    auto previous = qInstallMessageHandler(countWarnings);
    int reports = 0;
    {
        KSSearchDevice search;
        search.setUpdate_callback([&reports](int32_t, const KSFoundServer*) { ++reports; });
        search.beginSearch();
        search.beginSearch();
        KSSearchDevice other;
        other.beginSearch();
        // Whatever the searches hand to the event loop comes before a round trip through it that starts now.
        bool roundTrip = false;
        QTimer::singleShot(0, [&roundTrip] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [&roundTrip] { roundTrip = true; },
                                      Qt::QueuedConnection);
        });
        EXPECT_TRUE(testsupport::runUntil([&roundTrip] { return roundTrip; }));
        EXPECT_FALSE(search.isSettled());
        search.endSearch();
        EXPECT_FALSE(search.update_callback());
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(0, reports);
    EXPECT_EQ(1, g_warnings);
}
