// The generated service wrappers and device classes on loopback: the request each operation puts on the wire and the
// outputs it reads back, the two factories' tables, and device classes made from announced descriptions.
#include "ResourceExplorer/UPNP/SoapActions.h"
#include "ResourceExplorer/UPNP/UPnPDevices.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "ResourceExplorer/UPNP/ssdp/SSDP.h"
#include "ResourceExplorer/UPNP/ssdp/SSDPParser.h"
#include "upnp/ssdp_announce.h"
#include "upnp/upnp_http_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <typeindex>

using namespace upnp;
using upnptest::announceTo;
using upnptest::HttpFixture;
using upnptest::httpReply;

namespace {

// Checks the generated SOAP wrappers, the two factories, the device classes and the playlist
// without leaving the local machine. Wire cases call a wrapper against an HTTP peer that plays
// back a chosen reply and records the request. Factory tests compare the runtime class of each
// result with a table, and the device table also serves the test that announces every type. Device
// tests write announcements straight into the SSDP cache, then wait while the manager fetches the
// descriptions from the HTTP fixture.
const std::string kUrn = "urn:schemas-upnp-org:service:";

// Returns the text from the first a up to the next b. With "urn:x#Play" in quotes, the marks # and
// quote give Play. A missing a gives a visible marker that fails the comparison; a missing b gives
// the rest of the string, because substr cuts the oversized length.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
    size_t p = s.find(a);
    if (p == std::string::npos) return "<missing " + a + ">";
    p += a.size();
    return s.substr(p, s.find(b, p) - p);
}

// Answers every action with "<Action>Response" holding the elements the current case asks for.
class SoapPeer {
public:
    // The reply is built from the request's own SOAPACTION header: the part before the # becomes
    // the namespace, the part after it the action name. One peer can thus answer for every service
    // type.
    SoapPeer()
        : server([this](const upnptest::HttpRequestSeen& r) {
              std::string soapAction = r.header("SOAPACTION");
              std::string action = between(soapAction, "#", "\"");
              // Elements and status are read under the lock that answer() takes, so a reply never
              // mixes two cases.
              std::lock_guard<std::mutex> l(mutex);
              return httpReply(
                  status, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<s:Body><u:" +
                              action + "Response xmlns:u=\"" + between(soapAction, "\"", "#") + "\">" + reply +
                              "</u:" + action + "Response></s:Body></s:Envelope>");
          }) {}
    // The setting stays in force for all later requests until the next call.
    void answer(const std::string& elements, int code = 200) {
        std::lock_guard<std::mutex> l(mutex);
        reply = elements;
        status = code;
    }
    std::mutex mutex;
    std::string reply;
    int status = 200;
    // Declared last, so the mutex, reply and status exist before the handler can run and are
    // destroyed only after the server is gone.
    HttpFixture server;
};

struct WireCase {
    const char* what;
    std::string service; // service type after "urn:...:service:"
    // Runs one operation and returns its result. It receives outs empty and has to size it before
    // passing elements by reference.
    std::function<int(const std::string& url, const std::string& urn, std::vector<std::string>& outs)> call;
    std::string action, args;      // the action element's name and its content on the wire
    std::string reply;             // the response's elements
    std::vector<std::string> outs; // what the outputs hold afterwards
};

// The wrapper returned is a temporary that lives for the one operation called on it, so no state
// passes from one case to the next.
template <class W> W make(const std::string& url, const std::string& urn) {
    return W(url, "", urn);
}

// Each row makes one call and is compared in three places: the SOAPACTION header, the exact
// content of the body, and the outputs.
TEST(GeneratedWrappers, RequestsAndRepliesOnTheWire) {
    SoapPeer peer;
    const std::vector<WireCase> cases = {
        {"no argument: an empty action element",
         "Dimming:1",
         [](auto& url, auto& urn, auto&) { return make<SoapActionsDimming1>(url, urn).StepUp(); },
         "StepUp",
         "",
         "",
         {}},
        {"inputs only, values escaped",
         "AVTransport:1",
         [](auto& url, auto& urn, auto&) {
             // The ampersand and the less-than sign have to be escaped, so the speed travels as
             // 1&amp;&lt;2.
             return make<SoapActionsAVTransport1>(url, urn).PlayWithInstanceID("0", "1&<2");
         },
         "Play",
         "<InstanceID>0</InstanceID><Speed>1&amp;&lt;2</Speed>",
         "",
         {}},
        {"outputs only, entities decoded",
         "ConnectionManager:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(2);
             // The outputs are Source, then Sink, while the reply holds Sink first. The expected
             // pair shows that elements are found by name and not by position, and that an empty
             // element gives an empty string.
             return make<SoapActionsConnectionManager1>(url, urn).GetProtocolInfoWithOutSource(o[0], o[1]);
         },
         "GetProtocolInfo",
         "",
         "<Sink>http-get:*:audio/mpeg:*,a&amp;b</Sink><Source></Source>",
         {"", "http-get:*:audio/mpeg:*,a&b"}},
        {"inputs and outputs",
         "RenderingControl:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             return make<SoapActionsRenderingControl1>(url, urn).GetVolumeWithInstanceID("0", "Master", o[0]);
         },
         "GetVolume",
         "<InstanceID>0</InstanceID><Channel>Master</Channel>",
         "<CurrentVolume>42</CurrentVolume>",
         {"42"}},
        {"GetVolumeDB reports under CurrentVolume",
         "RenderingControl:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             // The output is read from CurrentVolume, the same element GetVolume uses, although
             // the action's name ends in DB. The value is handed over as text, sign included.
             return make<SoapActionsRenderingControl1>(url, urn).GetVolumeDBWithInstanceID("0", "LF", o[0]);
         },
         "GetVolumeDB",
         "<InstanceID>0</InstanceID><Channel>LF</Channel>",
         "<CurrentVolume>-12</CurrentVolume>",
         {"-12"}},
        {"eight inputs keep their order",
         "WANIPConnection:1",
         [](auto& url, auto& urn, auto&) {
             // The empty first argument still has to appear as an empty element; leaving it out
             // would change the expected body.
             return make<SoapActionsWANIPConnection1>(url, urn).AddPortMappingWithNewRemoteHost(
                 "", "8080", "TCP", "80", "10.0.0.2", "1", "web", "0");
         },
         "AddPortMapping",
         "<NewRemoteHost></NewRemoteHost><NewExternalPort>8080</NewExternalPort><NewProtocol>TCP</NewProtocol>"
         "<NewInternalPort>80</NewInternalPort><NewInternalClient>10.0.0.2</NewInternalClient><NewEnabled>1"
         "</NewEnabled><NewPortMappingDescription>web</NewPortMappingDescription><NewLeaseDuration>0"
         "</NewLeaseDuration>",
         "",
         {}},
        {"one input, eight outputs from one reply",
         "WANPPPConnection:1",
         [](auto& url, auto& urn, auto& o) {
             // The old text shows what happens to an output the reply lacks. Seven of the eight
             // elements come back: the description is missing, so o[6] keeps its old value, while
             // the lease duration, sent first, still lands in o[7].
             o.assign(8, "old");
             return make<SoapActionsWANPPPConnection1>(url, urn).GetGenericPortMappingEntryWithNewPortMappingIndex(
                 "3", o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
         },
         "GetGenericPortMappingEntry",
         "<NewPortMappingIndex>3</NewPortMappingIndex>",
         "<NewLeaseDuration>8</NewLeaseDuration><NewRemoteHost>1</NewRemoteHost><NewExternalPort>2</NewExternalPort>"
         "<NewProtocol>3</NewProtocol><NewInternalPort>4</NewInternalPort><NewInternalClient>5</NewInternalClient>"
         "<NewEnabled>6</NewEnabled>",
         {"1", "2", "3", "4", "5", "6", "old", "8"}},
        {"a wire name in lower case keeps its case",
         "Dimming:1",
         [](auto& url, auto& urn, auto&) {
             // The element starts with a small n and has a small l in level, unlike the action's
             // own name. The body is compared exactly, so both must survive.
             return make<SoapActionsDimming1>(url, urn).SetLoadLevelTargetWithnewLoadlevelTarget("50");
         },
         "SetLoadLevelTarget",
         "<newLoadlevelTarget>50</newLoadlevelTarget>",
         "",
         {}},
        {"an output spelt unlike its action",
         "Dimming:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             // The action says LoadLevel and the element Loadlevel; a lookup built from the
             // action's spelling would find nothing.
             return make<SoapActionsDimming1>(url, urn).GetLoadLevelTargetWithOutGetLoadlevelTarget(o[0]);
         },
         "GetLoadLevelTarget",
         "",
         "<GetLoadlevelTarget>75</GetLoadlevelTarget>",
         {"75"}},
        {"an output whose wire name begins with Out",
         "DeviceProtection:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             // In other method names Out only marks an output, as in WithOutId for the element Id.
             // Here it belongs to the wire name, so the element looked up is OutMessage and not
             // Message.
             return make<SoapActionsDeviceProtection1>(url, urn).SendSetupMessageWithProtocolType("sip", "hello", o[0]);
         },
         "SendSetupMessage",
         "<ProtocolType>sip</ProtocolType><InMessage>hello</InMessage>",
         "<OutMessage>welcome</OutMessage>",
         {"welcome"}},
        {"OutOutboundPinholeTimeout",
         "WANIPv6FirewallControl:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             // The element begins with the letters Out as part of the word Outbound; cutting them
             // off would leave a name the reply does not hold.
             return make<SoapActionsWANIPv6FirewallControl1>(url, urn).GetOutboundPinholeTimeoutWithRemoteHost(
                 "h", "1", "c", "2", "6", o[0]);
         },
         "GetOutboundPinholeTimeout",
         "<RemoteHost>h</RemoteHost><RemotePort>1</RemotePort><InternalClient>c</InternalClient>"
         "<InternalPort>2</InternalPort><Protocol>6</Protocol>",
         "<OutboundPinholeTimeout>3600</OutboundPinholeTimeout>",
         {"3600"}},
        {"an action spelt with a small letter inside",
         "InputConfig:1",
         [](auto& url, auto& urn, auto&) {
             // The small s in session has to reach both the header and the body element, since
             // both comparisons respect case.
             return make<SoapActionsInputConfig1>(url, urn).StopInputsessionWithSessionID("s1");
         },
         "StopInputsession",
         "<SessionID>s1</SessionID>",
         "",
         {}},
        {"the media server's wrapper comes from the same table",
         "ContentDirectory:1",
         [](auto& url, auto& urn, auto& o) {
             o.resize(1);
             return make<SoapActionsContentDirectory1>(url, urn).GetSystemUpdateIDWithOutId(o[0]);
         },
         "GetSystemUpdateID",
         "",
         "<Id>17</Id>",
         {"17"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.answer(c.reply);
        // The fixture keeps every request since it started, so the count is taken before the call.
        // One more afterwards proves a single request with no repeat.
        size_t before = peer.server.requests().size();
        // Fresh for every row: a case without outputs leaves it empty and so equals its empty
        // expected list.
        std::vector<std::string> outs;
        std::string urn = kUrn + c.service;
        ASSERT_EQ(c.call(peer.server.url("/ctl"), urn, outs), 0);
        auto reqs = peer.server.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        // The header value carries its own quotes around the type, a # and the action, as in
        // "urn:schemas-upnp-org:service:Dimming:1#StepUp".
        EXPECT_EQ(reqs.back().header("SOAPACTION"), "\"" + urn + "#" + c.action + "\"");
        EXPECT_EQ(between(reqs.back().body, "<s:Body>", "</s:Body>"),
                  "<u:" + c.action + " xmlns:u=\"" + urn + "\">" + c.args + "</u:" + c.action + ">");
        EXPECT_EQ(outs, c.outs);
    }
    // A failed exchange reaches the caller, also from an action without outputs.
    peer.answer("<s:Fault/>", 500);
    // The HTTP status 500 comes back as -500, so a caller can tell it from the 0 of a finished
    // exchange.
    EXPECT_EQ(
        SoapActionsSwitchPower1(peer.server.url("/ctl"), "", kUrn + "SwitchPower:1").SetTargetWithnewTargetValue("1"),
        -500);
}

// Gives the class of the object itself, not of the pointer's declared type. A null pointer maps to
// void, which lets a table row say that nothing is made.
template <class T> std::type_index typeOf(const std::shared_ptr<T>& p) {
    return p ? std::type_index(typeid(*p)) : std::type_index(typeid(void));
}

TEST(GeneratedFactories, SoapWrapperPerServiceType) {
    SoapActionFactory factory;
    // A row with void expects the factory to return null for that type.
    const std::vector<std::pair<std::string, std::type_index>> table = {
        {"AVTransport:1", typeid(SoapActionsAVTransport1)},
        {"ConnectionManager:1", typeid(SoapActionsConnectionManager1)},
        {"ContentDirectory:1", typeid(SoapActionsContentDirectory1)},
        {"RenderingControl:1", typeid(SoapActionsRenderingControl1)},
        {"SwitchPower:1", typeid(SoapActionsSwitchPower1)},
        {"Dimming:1", typeid(SoapActionsDimming1)},
        {"WANIPConnection:1", typeid(SoapActionsWANIPConnection1)},
        {"WANPPPConnection:1", typeid(SoapActionsWANPPPConnection1)},
        // Wrapper classes exist for these, but services of these types get none.
        {"WANIPConnection:2", typeid(void)},
        {"Messaging:1", typeid(void)},
        {"LANHostConfigManagement:1", typeid(void)},
        // Types match exactly.
        {"AVTransport:2", typeid(void)},
        {"avtransport:1", typeid(void)},
    };
    for (const auto& [type, cls] : table) {
        SCOPED_TRACE(type);
        // The three addresses are a description URL, a relative control path and an event path
        // that starts at the root, so both ways of resolving are covered.
        auto w = factory.allocSoapWithURN(kUrn + type, "http://10.0.0.9:49152/dev/desc.xml", "ctl/x", "/evt/x");
        EXPECT_EQ(typeOf(w), cls);
        // Rows that expect no wrapper are done here, as there is no object to question further.
        if (!w) continue;
        EXPECT_EQ(w->upnpNameSpace(), kUrn + type);
        // A relative path replaces only the last part of the description's path: desc.xml goes and
        // /dev/ stays.
        EXPECT_EQ(w->actionURL(), "http://10.0.0.9:49152/dev/ctl/x");
        // A path with a leading slash replaces the whole path, so /dev/ is gone.
        EXPECT_EQ(w->eventURL(), "http://10.0.0.9:49152/evt/x");
    }
}

// Each device type of the factory's table and the class made for it; near misses give the plain device.
const std::vector<std::pair<std::string, std::type_index>>& deviceTable() {
    // Built on the first call and then shared by reference between both device tests. The last
    // three rows are the near misses: another version, other letter case and a trailing space.
    static const std::vector<std::pair<std::string, std::type_index>> table = {
        {"MediaRenderer:1", typeid(MediaRenderer1Device)},
        {"MediaServer:1", typeid(MediaServer1Device)},
        {"BinaryLight:1", typeid(BinaryLight1Device)},
        {"DimmableLight:1", typeid(DimmableLight1Device)},
        {"WANConnectionDevice:1", typeid(WANConnection1Device)},
        {"WANConnectionDevice:2", typeid(WANConnection2Device)},
        {"DigitalSecurityCamera:1", typeid(DigitalSecurityCamera1Device)},
        {"InternetGatewayDevice:2", typeid(InternetGateway2Device)},
        {"WANDevice:2", typeid(WAN2Device)},
        {"LANDevice:1", typeid(LAN1Device)},
        {"TelephonyClient:1", typeid(TelephonyClient1Device)},
        {"TelephonyServer:1", typeid(TelephonyServer1Device)},
        {"InternetGatewayDevice:1", typeid(BasicUPnPDevice)},
        {"binarylight:1", typeid(BasicUPnPDevice)},
        {"BinaryLight:1 ", typeid(BasicUPnPDevice)},
    };
    return table;
}

TEST(GeneratedFactories, DeviceClassPerDeviceType) {
    DeviceFactory factory;
    const std::string d = "urn:schemas-upnp-org:device:";
    const auto& table = deviceTable();
    for (const auto& [type, cls] : table) {
        SCOPED_TRACE(type);
        // Only the type is filled in, so the class can be chosen from nothing else. Unlike the
        // SOAP factory, an unknown type gives a plain device and not null.
        SSDPDBDevice_ObjC entry;
        entry.urn = d + type;
        EXPECT_EQ(typeOf(factory.allocDeviceForSSDPDevice(entry, nullptr)), cls);
    }
}

// Polls every 20 ms and asks once more after the deadline, so a change in the last pause still
// counts. The condition can run again after it was true, so it must be repeatable and without side
// effects.
bool waitFor(const std::function<bool()>& pred, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && !pred())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred();
}

// The uuid serves as both the name and the UDN. All services share /scpd.xml, while each has its
// own control path, such as /ctl/Dimming:1. Nothing is escaped, so arguments must be free of
// markup characters.
std::string description(const std::string& uuid, const std::string& deviceType,
                        const std::vector<std::string>& services) {
    std::string s = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>" +
                    deviceType + "</deviceType><friendlyName>" + uuid + "</friendlyName><UDN>" + uuid +
                    "</UDN><serviceList>";
    for (const auto& svc : services)
        s += "<service><serviceType>" + kUrn + svc + "</serviceType><SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl/" +
             svc + "</controlURL></service>";
    return s + "</serviceList></device></root>";
}

// A description of every device type in the factory's table, announced and described: each device leaves the
// database as its own class.
TEST(GeneratedDevices, EveryTableTypeArrivesAsItsClass) {
    const std::string d = "urn:schemas-upnp-org:device:";
    std::vector<std::pair<std::string, std::type_index>> table;
    // Drops the type with the trailing space, leaving 14 of the 15 rows. The two other near misses
    // stay and have to arrive as plain devices.
    for (const auto& row : deviceTable())
        if (row.first.find(' ') == std::string::npos) table.push_back(row);
    HttpFixture server([&](const upnptest::HttpRequestSeen& r) {
        // The number in the path is the row: for /3.xml the conversion starts after the slash and
        // stops at the dot, giving 3.
        const size_t i = std::strtoul(r.path.c_str() + 1, nullptr, 10);
        if (i >= table.size()) return httpReply(404, "");
        // The empty service list keeps this test to the device class; no service description is
        // needed.
        return httpReply(200, description("uuid:dev" + std::to_string(i), d + table[i].first, {}));
    });
    // The clock stands still at 1000, so no announcement grows old while descriptions are fetched.
    // It is captured by reference and therefore declared before the SSDP object that reads it.
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    // The manager is given a pointer to the local ssdp, which is declared first and so outlives
    // it.
    UPnPManager manager(0, &ssdp);
    // Parsing straight into the manager's cache takes the place of receiving datagrams from a
    // socket.
    SSDPParser parser(manager.SSDP()->cache());
    // The row number goes into both the path and the uuid, so a device can be traced back to its
    // row whatever order the devices arrive in.
    for (size_t i = 0; i < table.size(); ++i)
        announceTo(parser, server.url("/" + std::to_string(i) + ".xml"),
                   "uuid:dev" + std::to_string(i) + "::" + d + table[i].first);
    // Descriptions are fetched in the background, so the test waits for the full count; on failure
    // it prints how many came.
    ASSERT_TRUE(waitFor([&] { return manager.DB()->rootDevices().size() == table.size(); }, 20))
        << manager.DB()->rootDevices().size();
    for (const auto& dev : manager.DB()->rootDevices()) {
        // The prefix uuid:dev is 8 characters long, so uuid:dev12 gives row 12.
        const size_t i = std::strtoul(dev->uuid.c_str() + 8, nullptr, 10);
        ASSERT_LT(i, table.size()) << dev->uuid;
        SCOPED_TRACE(table[i].first);
        EXPECT_EQ(typeOf(dev), table[i].second);
        // The name stands only in the description, so a match proves that it was fetched and read,
        // not just announced.
        EXPECT_EQ(dev->friendlyName.value_or(""), "uuid:dev" + std::to_string(i)) << "described";
    }
}

// Devices announced over SSDP come out of the database as the class of their type, and their accessors hand out
// the services and the wrappers the SOAP factory makes for them.
TEST(GeneratedDevices, AccessorsOfAnnouncedDevices) {
    HttpFixture server([](const upnptest::HttpRequestSeen& r) {
        if (r.path == "/light.xml")
            return httpReply(200, description("uuid:light", "urn:schemas-upnp-org:device:DimmableLight:1",
                                              {"SwitchPower:1", "Dimming:1"}));
        if (r.path == "/camera.xml")
            return httpReply(200, description("uuid:camera", "urn:schemas-upnp-org:device:DigitalSecurityCamera:1",
                                              {"DigitalSecurityCameraSettings:1"}));
        // Both devices' services share this description with its empty state table, which is
        // enough for them to count as processed.
        if (r.path == "/scpd.xml") return httpReply(200, "<?xml version=\"1.0\"?><scpd><serviceStateTable/></scpd>");
        // Every control path gets the same GetStatus reply, so the test has to check the request's
        // path to know which service was called. The namespace is a mere x, and the output is
        // still expected to be read.
        if (r.path.rfind("/ctl/", 0) == 0)
            return httpReply(200, "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
                                  "envelope/\"><s:Body><u:GetStatusResponse xmlns:u=\"x\"><ResultStatus>1"
                                  "</ResultStatus></u:GetStatusResponse></s:Body></s:Envelope>");
        return httpReply(404, "");
    });
    double now = 1000;
    SSDP ssdp([&now] { return now; });
    UPnPManager manager(0, &ssdp); // not started: nothing goes on the network
    SSDPParser parser(manager.SSDP()->cache());
    auto announce = [&](const std::string& path, const std::string& usn) { announceTo(parser, server.url(path), usn); };
    // Device and services are announced one by one under a shared uuid. The five announcements
    // have to end as two root devices.
    announce("/light.xml", "uuid:light::urn:schemas-upnp-org:device:DimmableLight:1");
    announce("/light.xml", "uuid:light::" + kUrn + "SwitchPower:1");
    announce("/light.xml", "uuid:light::" + kUrn + "Dimming:1");
    announce("/camera.xml", "uuid:camera::urn:schemas-upnp-org:device:DigitalSecurityCamera:1");
    announce("/camera.xml", "uuid:camera::" + kUrn + "DigitalSecurityCameraSettings:1");
    ASSERT_TRUE(waitFor([&] { return manager.DB()->rootDevices().size() == 2; }, 10));
    std::shared_ptr<DimmableLight1Device> light;
    std::shared_ptr<DigitalSecurityCamera1Device> camera;
    for (auto& dev : manager.DB()->rootDevices()) {
        // A cast to the wrong class gives null, so each pointer is set by its own device in
        // whatever order the database lists them.
        if (auto l = std::dynamic_pointer_cast<DimmableLight1Device>(dev)) light = l;
        if (auto c = std::dynamic_pointer_cast<DigitalSecurityCamera1Device>(dev)) camera = c;
    }
    ASSERT_TRUE(light);
    ASSERT_TRUE(camera);

    auto dimming = light->dimming();
    ASSERT_TRUE(dimming);
    // The description gives only a path; the accessor's wrapper has to hold it resolved against
    // the server's address.
    EXPECT_EQ(dimming->actionURL(), server.url("/ctl/Dimming:1"));
    // The accessor hands out the wrapper that belongs to the service itself, so both ways lead to
    // one object.
    EXPECT_EQ(dimming, light->dimmingService()->soap());
    // Taken after the first access, so the unchanged count below shows that a second access sends
    // no request.
    size_t fetched = server.requests().size();
    EXPECT_EQ(light->dimming(), dimming) << "kept once made";
    EXPECT_EQ(server.requests().size(), fetched);
    std::string status;
    auto power = light->switchPower();
    ASSERT_TRUE(power);
    EXPECT_EQ(power->GetStatusWithOutResultStatus(status), 0);
    EXPECT_EQ(status, "1");
    // The last request went to SwitchPower and not to Dimming, though both services belong to the
    // same light.
    EXPECT_EQ(server.requests().back().path, "/ctl/SwitchPower:1");

    // The SOAP factory makes no wrapper for the camera's services: the service is there, its wrapper is not.
    auto settings = camera->digitalSecurityCameraSettingsService();
    ASSERT_TRUE(settings);
    // The service is read and usable as such even when no wrapper class is made for its type, so
    // callers have to check the wrapper for null separately.
    EXPECT_TRUE(settings->isProcessed());
    EXPECT_FALSE(camera->digitalSecurityCameraSettings());
    EXPECT_FALSE(camera->digitalSecurityCameraStillImageService()) << "not announced";
}

} // namespace

namespace {

// Writes its name and the state number into a log that several observers share, so one list shows
// both which changes were reported and in which order.
struct States : MediaPlaylistObserver {
    explicit States(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void StateChanged(int32_t state) override { log.push_back(name + std::to_string(state)); }
    // A reference to the test's own list, so that list has to outlive the use of the observer.
    std::vector<std::string>& log;
    std::string name;
};

// The playlist's states without a reachable server: a failed load still leaves it loaded, stopped and empty.
TEST(MediaPlaylist, StatesAndTracks) {
    MediaPlaylist list;
    EXPECT_EQ(list.play(), -1) << "never loaded";
    // Without a server the load is refused outright and the state does not move, unlike the failed
    // load below.
    EXPECT_EQ(list.loadWithMediaServer(nullptr, std::make_shared<MediaServer1ContainerObject>()), -1);
    EXPECT_EQ(list.state(), MediaPlaylist::NotLoaded);

    SSDPDBDevice_ObjC entry;
    entry.urn = "urn:schemas-upnp-org:device:MediaServer:1";
    // Built directly from a bare entry with no description, so there is no content directory to
    // browse and the load has to fail.
    auto server = std::make_shared<MediaServer1Device>(entry, nullptr);
    EXPECT_EQ(list.loadWithMediaServer(server, std::make_shared<MediaServer1ContainerObject>()), -1);
    // The failed load returns -1 and still moves the state, so a caller cannot take -1 to mean
    // that nothing changed.
    EXPECT_EQ(list.state(), MediaPlaylist::Stopped);
    EXPECT_EQ(list.mediaServer(), server);
    EXPECT_FALSE(list.GetCurrentTrackItem());
    // The list is empty, so even the first index is out of range; a negative one is refused in the
    // same way.
    EXPECT_EQ(list.setTrackByNumber(0), -1);
    EXPECT_EQ(list.setTrackByNumber(-1), -1);

    std::vector<std::string> log;
    auto a = std::make_shared<States>(log, "a"), b = std::make_shared<States>(log, "b");
    // The result is the number of observers after the call, here 1 and then 2; removal below
    // returns the 1 that is left.
    EXPECT_EQ(list.addObserver(a), 1u);
    EXPECT_EQ(list.addObserver(b), 2u);
    EXPECT_EQ(list.stop(), 0) << "already stopped: no change";
    // Playing succeeds even with no tracks. The first call changes the state and is reported; the
    // second finds it already playing, returns 0 and reports nothing.
    EXPECT_EQ(list.play(), 0);
    EXPECT_EQ(list.play(), 0);
    // Returns 0, yet the expected log holds no entry for it.
    EXPECT_EQ(list.changeState(MediaPlaylist::NotLoaded), 0);
    // Failing to move to another track leaves the list playing, so the stop that follows is still
    // a real change.
    EXPECT_EQ(list.nextTrack(), -1) << "no track follows";
    EXPECT_EQ(list.prevTrack(), -1);
    EXPECT_EQ(list.stop(), 0);
    // Seven calls make only two reported changes: 2 from the first play and 1 from the last stop.
    // Each goes to a before b, the order in which they were added.
    EXPECT_EQ(log, (std::vector<std::string>{"a2", "b2", "a1", "b1"}));
    EXPECT_EQ(list.removeObserver(a), 1u);

    // The entry still carries the media server type. That does not matter here, as the class is
    // constructed directly and no factory looks at the type.
    MediaRenderer1Device renderer(entry, nullptr);
    EXPECT_EQ(renderer.play(), -1) << "no current track: nothing is sent";
}

} // namespace
