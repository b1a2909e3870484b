/*
 * Checks URL escaping and IPv4 parsing by direct calls, and questions about interfaces and routes
 * mostly through a separate probe program that prints name=value lines. The namespace test builds
 * interfaces with shell commands inside a throwaway network namespace, runs the probe there and
 * compares the parsed output with a table, so the machine's own network is not touched. Which
 * interface counts as Wi-Fi or cellular is steered by environment variables; the namespace runs
 * clear both first, so that the tester's shell cannot change a result.
 */
#include "shell/NetworkUtil.h"
#include "shell/UIDeviceHardware.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <sstream>

// A percent sign is kept only when two hex digits follow it: "%20" passes unchanged, "100%.srt"
// becomes "100%25.srt" and "%4" becomes "%254". Other bytes are escaped one by one in upper case,
// while lower-case escapes already present keep their case. URL delimiters pass through, so a
// whole address can be given.
TEST(NetworkUtil, EscapesOnlyCharactersAUrlCannotHold) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h/a b.srt", "http://h/a%20b.srt"},
        {"http://h/a%20b.srt", "http://h/a%20b.srt"},
        {"http://h/%e3%81%82?x=%2F", "http://h/%e3%81%82?x=%2F"},
        {"http://h/\xe3\x81\x82.smi", "http://h/%E3%81%82.smi"},
        {"http://h/100%.srt", "http://h/100%25.srt"},
        {"http://h/%4", "http://h/%254"},
        {"http://u:p@h:80/p;x?a=1&b=[2]#f", "http://u:p@h:80/p;x?a=1&b=[2]#f"},
        {"http://h/\"<>\\^`{|}\x7f\n", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%7F%0A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeUrlForRequest(QByteArray(c.in)), QByteArray(c.out)) << c.in;
}

// Only four dotted decimal parts, each in range, are accepted; a leading space, an IPv6 address, a
// host name, and an empty or null string are all refused.
TEST(NetworkUtil, AddressFromString) {
    struct Case {
        QString text;
        bool ok;
    } cases[] = {
        {"192.168.1.20", true}, {"0.0.0.0", true}, {"300.1.1.1", false}, {"1.2.3", false}, {" 1.2.3.4", false},
        {"::1", false},         {"", false},       {QString(), false},   {"host", false},
    };
    for (const auto& c : cases) {
        struct sockaddr_in a;
        // The nonzero fill makes the checks below prove that the function wrote the fields: an
        // untouched port would read 0x5a5a, not 0.
        std::memset(&a, 0x5a, sizeof a);
        EXPECT_EQ(NetworkUtil::addressFromString(c.text, &a), c.ok) << c.text.toStdString();
        if (c.ok) {
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(a.sin_port, 0);
            EXPECT_EQ(a.sin_addr.s_addr, inet_addr(c.text.toLatin1().constData()));
        }
    }
    EXPECT_EQ(NetworkUtil::getIPAddressForHost("127.0.0.1"), "127.0.0.1");
    EXPECT_TRUE(NetworkUtil::hostAvailable("127.0.0.1"));
    // The second class answers alike.
    struct sockaddr_in a {};
    EXPECT_FALSE(NetworkController::addressFromString("300.1.1.1", &a));
    EXPECT_TRUE(NetworkController::addressFromString("10.0.0.1", &a));
    EXPECT_EQ(NetworkController::getIPAddressForHost("127.0.0.1"), "127.0.0.1");
    // The Wi-Fi address depends on the machine, so the two classes are compared with each other
    // and not with a fixed value.
    EXPECT_EQ(NetworkController::localWifiIPAddress(), NetworkUtil::localWifiIPAddress());
}

TEST(NetworkUtil, CellularIsOffOnThisMachine) {
    // Without a cellular pattern no interface counts as cellular.
    std::string out;
    // env -u drops the variable for the child process only.
    ASSERT_EQ(testsupport::runCommand("env -u KESTREL_CELLULAR_IF " + testsupport::toolPath("netutil-probe"), &out), 0);
    EXPECT_NE(out.find("hasCellular=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("isCellNetwork=0\n"), std::string::npos) << out;
}

namespace {

// Runs the probe in a fresh network namespace after `setup`; empty when namespaces are not permitted here.
std::map<std::string, std::string> probeInNamespace(const std::string& setup, const std::string& env,
                                                    const std::string& hosts = "") {
    // "true" stands in for an empty setup because a command line cannot begin with "&&". The
    // assignments in env come after the -u options, so a row's own setting holds while the other
    // variable stays unset.
    std::string script = (setup.empty() ? std::string("true") : setup) + " && env -u KESTREL_WIFI_IF " +
                         "-u KESTREL_CELLULAR_IF " + env + " " + testsupport::toolPath("netutil-probe") + " " + hosts;
    std::string out;
    std::map<std::string, std::string> values;
    // The script sits between single quotes, so setup, env and hosts must not contain one. The -r
    // option maps the user to root in the new namespace, which is what lets the ip commands run; a
    // failing setup step or probe gives an empty map.
    if (testsupport::runCommand("unshare -rn sh -c '" + script + "' 2>/dev/null", &out) != 0) return values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Creates a veth pair as well as the namespace, since every setup with an interface other than
// loopback needs both.
bool namespacesPermitted() {
    return testsupport::runCommand("unshare -rn ip link add t0 type veth peer name t1 >/dev/null 2>&1") == 0;
}

// The peer ap0 is brought up too, because a veth end has no carrier until both ends are up. wlan0
// gets two addresses, .2 and then .3, and the table expects .3.
const char* kWifi = "ip link set lo up && ip link add wlan0 type veth peer name ap0 && ip link set ap0 up && "
                    "ip addr add 192.168.50.2/24 dev wlan0 && ip addr add 192.168.50.3/24 dev wlan0 && "
                    "ip link set wlan0 up";
// Does not bring loopback up; a row that uses it without kWifi does that itself.
const char* kCellular = "ip link add wwan0 type veth peer name bs0 && ip link set bs0 up && "
                        "ip addr add 10.64.0.2/24 dev wwan0 && ip link set wwan0 up";

std::string ipv4Number(const char* dotted) {
    return std::to_string(static_cast<uint32_t>(inet_addr(dotted)));
}

} // namespace

TEST(NetworkUtilNamespace, InterfacesAndRoutes) {
    if (!namespacesPermitted()) GTEST_SKIP() << "network namespaces are not permitted here";
    const std::string cellularPattern = "KESTREL_CELLULAR_IF=wwan*";
    struct Case {
        const char* name;
        std::string setup;
        std::string env;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"no network at all",
         "",
         cellularPattern,
         {{"hasCellular", "0"},
          {"isCellNetwork", "0"},
          {"connectedToNetwork", "0"},
          {"localWifiIPAddress", "error"},
          {"localWifiAddressIPV4", "0"},
          {"hostAvailable(no-such-host.invalid)", "0"},
          {"hostAvailable(203.0.113.5)", "0"}}},
        {"loopback only",
         "ip link set lo up",
         cellularPattern,
         {{"connectedToNetwork", "0"}, {"localWifiIPAddress", "error"}, {"hostAvailable(127.0.0.1)", "1"}}},
        {"Wi-Fi with a default route",
         std::string(kWifi) + " && ip route add default via 192.168.50.1",
         cellularPattern,
         {{"hasCellular", "0"},
          {"isCellNetwork", "0"},
          {"connectedToNetwork", "1"},
          {"localWifiIPAddress", "192.168.50.3"},
          {"localWifiAddressIPV4", ipv4Number("192.168.50.3")},
          {"hostAvailable(203.0.113.5)", "1"}}},
        {"Wi-Fi without a default route",
         kWifi,
         cellularPattern,
         {{"connectedToNetwork", "0"},
          {"localWifiIPAddress", "192.168.50.3"},
          {"hostAvailable(192.168.50.9)", "1"},
          {"hostAvailable(203.0.113.5)", "0"}}},
        {"cellular default route",
         std::string(kWifi) + " && " + kCellular + " && ip route add default via 10.64.0.1",
         cellularPattern,
         {{"hasCellular", "1"},
          {"isCellNetwork", "1"},
          {"connectedToNetwork", "1"},
          {"localWifiIPAddress", "192.168.50.3"}}},
        {"cellular present, Wi-Fi default route",
         std::string(kWifi) + " && " + kCellular + " && ip route add default via 192.168.50.1",
         cellularPattern,
         {{"hasCellular", "1"}, {"isCellNetwork", "0"}, {"connectedToNetwork", "1"}}},
        {"cellular only: it is not taken for Wi-Fi",
         std::string("ip link set lo up && ") + kCellular + " && ip route add default via 10.64.0.1",
         cellularPattern,
         {{"isCellNetwork", "1"}, {"localWifiIPAddress", "error"}}},
        {"no cellular pattern: cellular stays off",
         std::string(kWifi) + " && " + kCellular + " && ip route add default via 10.64.0.1",
         "",
         {{"hasCellular", "0"}, {"isCellNetwork", "0"}, {"connectedToNetwork", "1"}}},
        {"Wi-Fi named by the environment",
         std::string(kWifi) + " && " + kCellular,
         "KESTREL_WIFI_IF=wwan0",
         {{"localWifiIPAddress", "10.64.0.2"}}},
    };
    for (const auto& c : cases) {
        std::string hosts;
        for (const auto& [key, value] : c.expected)
            if (key.rfind("hostAvailable(", 0) == 0) hosts += " " + key.substr(14, key.size() - 15);
        auto got = probeInNamespace(c.setup, c.env, hosts);
        ASSERT_FALSE(got.empty()) << c.name << ": the probe did not run";
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(got[key], value) << c.name << ": " << key;
    }
}
