// The XML readers of the control point: asset matching, hostile documents, DIDL-Lite objects, SOAP envelopes and
// replies, device and service descriptions (served from a loopback fixture).
#include "ResourceExplorer/UPNP/BasicParser.h"
#include "ResourceExplorer/UPNP/BasicUPnPService.h"
#include "ResourceExplorer/UPNP/MediaServer1Device.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/SoapActions.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"
#include "upnp/upnp_http_fixture.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>
#include <mutex>

using namespace upnp;
using upnptest::HttpFixture;
using upnptest::httpReply;

namespace {

// Collects log text for the lifetime of the object. The sink lambda captures this, so the object
// must stay where it was built. The mutex covers both the appending and the search in has(),
// because log lines may come from a thread other than the test's.
struct LogCapture {
    std::mutex m;
    std::string text;
    LogCapture() {
        setLogSink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            text += l;
        });
    }
    // Detaches the sink before the string and the mutex it writes to are destroyed. It installs
    // nullptr instead of an earlier sink, so captures cannot be nested: the end of an inner one
    // would silence the outer one too.
    ~LogCapture() { setLogSink(nullptr); }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        return text.find(s) != std::string::npos;
    }
};

TEST(BasicParser, AssetMatching) {
    BasicParser p;
    // The order of registration matters here, since the first asset that fits a stack is the one
    // returned. The indexes in the cases below count these calls from 0.
    p.addAsset({"root", "device"}, nullptr, nullptr);
    p.addAsset({"*", "device", "deviceList", "device"}, nullptr, nullptr);
    p.addAsset({"propertyset", "property", "*"}, nullptr, nullptr);
    p.addAsset({"propertyset", "property", "Volume"}, nullptr, nullptr); // shadowed by the wildcard before it
    using S = std::vector<std::string>;
    struct Case {
        S stack;
        int asset; // index, -1 none
    } cases[] = {
        {{"root", "device"}, 0},
        {{"root", "device", "deviceList", "device"}, 1},
        {{"a", "b", "device", "deviceList", "device"}, 1},
        {{"device", "deviceList", "device"}, -1}, // a leading * stands for at least one element
        {{"propertyset", "property", "Volume"}, 2},
        {{"propertyset", "property"}, -1},
        {{"propertyset", "property", "a", "b"}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        BasicParserAsset* a = p.getAssetForElementStack(c.stack);
        // A negative index means that no asset may match. The stack size is printed on failure as
        // a hint to which case broke.
        if (c.asset < 0) {
            EXPECT_EQ(a, nullptr) << c.stack.size();
        } else {
            ASSERT_NE(a, nullptr) << c.stack.size();
            // Assets are identified by pointer: a second stack that can only match the expected
            // asset must return the same address. For Volume the probe is Q, which fits the
            // wildcard but not the literal entry, so equal pointers show that the wildcard
            // registered earlier took Volume.
            EXPECT_EQ(a, p.getAssetForElementStack(c.asset == 0   ? S{"root", "device"}
                                                   : c.asset == 1 ? S{"x", "device", "deviceList", "device"}
                                                                  : S{"propertyset", "property", "Q"}));
        }
    }
    BasicParser star;
    star.addAsset({"*"}, nullptr, nullptr);
    // A lone * needs exactly the same as a leading one: one element satisfies it, an empty stack
    // does not.
    EXPECT_NE(star.getAssetForElementStack({"x"}), nullptr);
    EXPECT_EQ(star.getAssetForElementStack({}), nullptr);
}

TEST(BasicParser, CollectsEachElementsOwnText) {
    // With true the parser works on local names, so the assets are written as r and a although the
    // document says x:r and x:a.
    BasicParser p(true);
    std::string a, b, empty = "unset";
    std::vector<std::string> events;
    p.addAsset(
        {"r", "a"}, [&](const std::string& e) { events.push_back("a:" + e); }, [&](const std::string& v) { a = v; });
    p.addAsset({"r", "a", "b"}, nullptr, [&](const std::string& v) { b = v; });
    p.addAsset({"r", "e"}, nullptr, [&](const std::string& v) { empty = v; });
    // The text of a arrives in two pieces around its child b: " one " and "four" join to " one
    // four", with the leading blank kept. The text of b joins plain characters, a decoded &amp;
    // and a CDATA section into one value.
    ASSERT_EQ(p.parseFromData("<x:r xmlns:x='u'><x:a> one <b>two &amp; <![CDATA[<three>]]></b>four</x:a><e/></x:r>"),
              0);
    EXPECT_EQ(a, " one four");
    EXPECT_EQ(b, "two & <three>");
    // An empty element still reports its value, as an empty string. Without that call the variable
    // would keep "unset".
    EXPECT_EQ(empty, "");
    // The event callback runs once at the start tag and once at the end tag. The child b was
    // registered with a null event callback, so it adds nothing here.
    EXPECT_EQ(events, (std::vector<std::string>{"a:ElementStart", "a:ElementStop"}));
    // Without namespace support the prefix is part of the name.
    BasicParser plain;
    std::string got;
    plain.addAsset({"x:r"}, nullptr, [&](const std::string& v) { got = v; });
    ASSERT_EQ(plain.parseFromData("<x:r>t</x:r>"), 0);
    EXPECT_EQ(got, "t");
}

TEST(BasicParser, RefusesHostileDocuments) {
    LogCapture log;
    // Each level repeats the one below ten times: lol1 holds 10 copies of "lol", lol2 100, lol3
    // 1000, and the root asks for ten lol3. Fully expanded that would be 10,000 copies or 30,000
    // characters from a document of a few hundred bytes.
    std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;"
        "&lol;&lol;&lol;&lol;&lol;\"><!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;"
        "&lol1;\"><!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
        "<root>&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;</root>";
    // After the expanding entities come an external entity, an undeclared one, a mismatched end
    // tag, unclosed elements, a run of bare < characters, 300 nested start tags without an end,
    // and an empty document.
    const std::string cases[] = {
        laughs,
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><root>&x;</root>",
        "<root>&undeclared;</root>",
        "<root><a></root>",
        "<root><a>",
        std::string(300, '<'),
        [] {
            std::string deep;
            for (int i = 0; i < 300; ++i)
                deep += "<a>";
            return deep;
        }(),
        "",
    };
    for (const auto& doc : cases) {
        // A fresh parser and a fresh text for each document keep one failure from influencing the
        // next.
        BasicParser p;
        std::string text;
        p.addAsset({"root"}, nullptr, [&](const std::string& v) { text = v; });
        EXPECT_EQ(p.parseFromData(doc), -1) << doc.substr(0, 80);
        // "root:" is how the superuser's line in /etc/passwd begins, so finding it would mean that
        // the external entity was read. Whether the value callback ran before the parse failed is
        // left open; what counts is that its text is neither the file nor an expansion.
        EXPECT_EQ(text.find("root:"), std::string::npos);
        EXPECT_LT(text.size(), 100u) << "no entity was expanded";
    }
    EXPECT_TRUE(log.has("Parser Error"));
}

// Five objects in document order: container 64, item i1, container 65, item i2 without a resource,
// and item i3 with one file: and one http resource. The tests address them by position, so
// inserting an object in the middle shifts their indexes. The size 5000000000 is above 2^32
// (4294967296), so it cannot fit in 32 bits.
const char* kDidl =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
    "<container id=\"64\" parentID=\"0\" childCount=\"4\"><dc:title>Browse Folders</dc:title>"
    "<upnp:class>object.container.storageFolder</upnp:class></container>"
    "<item id=\"i1\" parentID=\"64\"><dc:title>Tom &amp; Jerry</dc:title><upnp:class>object.item.audioItem.musicTrack"
    "</upnp:class><upnp:artist>A</upnp:artist><dc:date>2020-01-02</dc:date>"
    "<res protocolInfo=\"a\" size=\"5000000000\" duration=\"1:02:03.500\" bitrate=\"4000\" nrAudioChannels=\"2\">"
    "http://10.0.0.2/1.mkv</res>"
    "<res protocolInfo=\"b\" size=\"12\">http://10.0.0.2/1.mp4</res></item>"
    "<container id=\"65\" parentID=\"0\"><dc:title>Second</dc:title></container>"
    "<item id=\"i2\" parentID=\"64\"><dc:title>No res</dc:title></item>"
    "<item id=\"i3\" parentID=\"64\"><dc:title>Local</dc:title><res protocolInfo=\"c\">file:///etc/passwd</res>"
    "<res protocolInfo=\"d\" duration=\"90\">http://10.0.0.2/3.mp3</res></item>"
    "</DIDL-Lite>";

TEST(DIDLLite, ContainersItemsAndResources) {
    LogCapture log;
    MediaObjectList all;
    MediaServerBasicObjectParser p(all);
    ASSERT_EQ(p.parseFromData(kDidl), 0);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_TRUE(all[0]->isContainer);
    EXPECT_EQ(all[0]->objectID, "64");
    EXPECT_EQ(all[0]->title, "Browse Folders");
    // The static_casts in this test are unchecked and rest on the order in kDidl: positions 0 and
    // 2 are containers, positions 1, 3 and 4 are items.
    EXPECT_EQ(static_cast<MediaServer1ContainerObject&>(*all[0]).childCount, "4");
    auto& i1 = static_cast<MediaServer1ItemObject&>(*all[1]);
    EXPECT_EQ(i1.title, "Tom & Jerry");
    EXPECT_EQ(i1.objectClass, "object.item.audioItem.musicTrack");
    EXPECT_EQ(i1.artist, "A");
    EXPECT_EQ(i1.date, "2020-01-02");
    ASSERT_EQ(i1.resources.size(), 2u);
    EXPECT_EQ(i1.resources[0].size, 5000000000LL) << "sizes past 4 GiB stay whole";
    // 1:02:03.500 is 1 * 3600 + 2 * 60 + 3 = 3723 seconds; the fraction is dropped.
    EXPECT_EQ(i1.resources[0].durationInSeconds, 3723);
    EXPECT_EQ(i1.resources[0].bitrate, 4000);
    EXPECT_EQ(i1.resources[0].nrAudioChannels, 2);
    // The collection pairs each protocolInfo with its URL and keeps document order.
    EXPECT_EQ(i1.uriCollection.entries, (std::vector<std::pair<std::string, std::string>>{
                                            {"a", "http://10.0.0.2/1.mkv"}, {"b", "http://10.0.0.2/1.mp4"}}));
    // The item's own uri, protocolInfo and size come from the last resource, the mp4. The size
    // here is the attribute's text, while the entries in resources hold it as a number.
    EXPECT_EQ(i1.uri, "http://10.0.0.2/1.mp4");
    EXPECT_EQ(i1.protocolInfo, "b");
    EXPECT_EQ(i1.size, "12");
    auto& i2 = static_cast<MediaServer1ItemObject&>(*all[3]);
    EXPECT_TRUE(i2.resources.empty());
    EXPECT_TRUE(i2.uriCollection.entries.empty());
    EXPECT_EQ(i2.uri, "");
    // A file: resource never becomes playable; the http one beside it does.
    auto& i3 = static_cast<MediaServer1ItemObject&>(*all[4]);
    // The refused resource leaves no trace in resources or in uriCollection, so the http resource
    // that follows it in the document sits at index 0. Looking up the refused protocolInfo gives
    // an empty string.
    ASSERT_EQ(i3.resources.size(), 1u);
    EXPECT_EQ(i3.resources[0].protocolInfo, "d");
    EXPECT_EQ(i3.uriCollection.get("c"), "");
    // The accepted resource says duration="90", without the colons of the h:mm:ss form, and the
    // item's seconds stay at 0.
    EXPECT_EQ(i3.durationInSeconds, 0);
    EXPECT_TRUE(log.has("Refused resource URL of item i3"));

    MediaObjectList items;
    // The second argument limits the list to items: five objects less the two containers leave
    // three.
    MediaServerBasicObjectParser onlyItems(items, true);
    ASSERT_EQ(onlyItems.parseFromData(kDidl), 0);
    EXPECT_EQ(items.size(), 3u);
}

TEST(DIDLLite, BrokenEscapingKeepsWhatCameBefore) {
    MediaObjectList all;
    MediaServerBasicObjectParser p(all);
    std::string doc = std::string(kDidl);
    // A bare & followed by a blank is not well-formed XML, so the parser stops inside this last
    // item. The five objects before it were already appended and remain, while the broken one is
    // not added. A caller can therefore get -1 together with a filled list.
    doc.insert(doc.find("</DIDL-Lite>"), "<item id=\"bad\"><dc:title>Tom & Jerry</dc:title></item>");
    EXPECT_EQ(p.parseFromData(doc), -1);
    EXPECT_EQ(all.size(), 5u);
    MediaObjectList none;
    MediaServerBasicObjectParser other(none);
    // Well-formed XML with another root element is not an error: the parse returns 0 and the item
    // is ignored because its path does not start at DIDL-Lite.
    EXPECT_EQ(other.parseFromData("<NotDIDL><item id=\"1\"/></NotDIDL>"), 0);
    EXPECT_TRUE(none.empty());
}

// Wraps a body in a SOAP envelope. The text goes in unchanged, so a caller that puts a document
// inside an element must escape it first.
std::string soapReply(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
}

TEST(SoapAction, BrowseEnvelopeAndReply) {
    std::string result = "<DIDL-Lite><item id=\"1\"><dc:title>x &amp; y</dc:title></item></DIDL-Lite>";
    // The same DIDL-Lite text as it travels inside Result, escaped once more: its &amp; becomes
    // &amp;amp;. Reading the reply removes exactly one level, so the output equals result and
    // still holds x &amp; y for the DIDL-Lite parser to decode.
    std::string escaped = "&lt;DIDL-Lite&gt;&lt;item id=&quot;1&quot;&gt;&lt;dc:title&gt;x &amp;amp; "
                          "y&lt;/dc:title&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;";
    HttpFixture server([&](const upnptest::HttpRequestSeen&) {
        return httpReply(200, soapReply("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                                        "<Result>" +
                                        escaped +
                                        "</Result><NumberReturned>1</NumberReturned>"
                                        "<TotalMatches>7</TotalMatches><Extra>z</Extra></u:BrowseResponse>"));
    });
    SoapActionsContentDirectory1 cd(server.url("/ctl/ContentDir"), "",
                                    "urn:schemas-upnp-org:service:ContentDirectory:1");
    // The reply has no UpdateID, so update is preset to show that it is left alone. In the other
    // direction, the reply's Extra element has no output to go to and is ignored.
    std::string out, returned, total, update = "keep";
    ASSERT_EQ(
        cd.BrowseWithObjectID("0", "BrowseDirectChildren", "*", "0", "1000", "+dc:title", out, returned, total, update),
        0);
    EXPECT_EQ(out, result);
    EXPECT_EQ(returned, "1");
    EXPECT_EQ(total, "7");
    EXPECT_EQ(update, "keep") << "an output the reply lacks keeps its content";
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/ctl/ContentDir");
    // The action header is the service type, a # and the action name, with the quotes being part
    // of the value.
    EXPECT_EQ(reqs[0].header("SOAPACTION"), "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
    EXPECT_EQ(reqs[0].header("CONTENT-TYPE"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(reqs[0].header("CONTENT-LENGTH"), std::to_string(reqs[0].body.size()));
    // The search is case sensitive and starts just after the uppercase header, looking for a
    // second one in the usual mixed-case spelling, such as an HTTP library might add by itself.
    EXPECT_EQ(reqs[0].head.find("Content-Length", reqs[0].head.find("CONTENT-LENGTH") + 1), std::string::npos)
        << "one length header";
    // The body is compared as a whole, so the order of the arguments is fixed along with their
    // names and values.
    EXPECT_EQ(reqs[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse "
              "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0</ObjectID><BrowseFlag>"
              "BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>"
              "1000</RequestedCount><SortCriteria>+dc:title</SortCriteria></u:Browse></s:Body></s:Envelope>");
}

// Paging of a folder is bounded by what the server really sends, whatever counts it claims.
TEST(SoapAction, BrowsePagingFollowsWhatArrives) {
    struct Case {
        const char* name;
        int items; // children in every page
        const char *returned, *total;
        size_t requests, children; // expected
    };
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits, and the 23-digit number does not
    // fit in 64 bits either. In the last case the fixture sends two children on each request: the
    // running count goes 2, 4, 6, and paging stops once it has reached the total of 5, after three
    // requests with six children.
    const Case cases[] = {
        {"claims 2^32 returned, sends one", 1, "4294967296", "4294967296", 1, 1},
        {"claims 2^64 and more", 1, "99999999999999999999999", "99999999999999999999999", 1, 1},
        {"negative counts", 1, "-1", "-5", 1, 1},
        {"claims children, sends none", 0, "1000", "5000", 1, 0},
        {"an honest server of 5 in pages of 2", 2, "2", "5", 3, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is built in escaped form, since it is placed as text inside Result.
        std::string didl = "&lt;DIDL-Lite&gt;";
        for (int i = 0; i < c.items; ++i)
            didl +=
                "&lt;item id=&quot;" + std::to_string(i) + "&quot;&gt;&lt;dc:title&gt;t&lt;/dc:title&gt;&lt;/item&gt;";
        didl += "&lt;/DIDL-Lite&gt;";
        HttpFixture server([&](const upnptest::HttpRequestSeen&) {
            return httpReply(200, soapReply("<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:"
                                            "ContentDirectory:1\"><Result>" +
                                            didl + "</Result><NumberReturned>" + c.returned +
                                            "</NumberReturned><TotalMatches>" + c.total +
                                            "</TotalMatches></u:BrowseResponse>"));
        });
        SoapActionsContentDirectory1 cd(server.url("/ctl"), "", "urn:schemas-upnp-org:service:ContentDirectory:1");
        MediaObjectList objects;
        size_t asked = 0;
        // The callback answers true 19 times and false from the 20th call on, a backstop that lets
        // runaway paging show up as a wrong request count instead of a hanging test. Odd counts
        // are no error: the result is 0 in each case.
        EXPECT_EQ(browseAllChildren(cd, "0", objects, 2, [&](unsigned, long) { return ++asked < 20; }), 0);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(objects.size(), c.children);
    }
}

TEST(SoapAction, ValuesAreEscapedAndCountedInBytes) {
    // Nothing is sent to this address; envelope() just builds the text.
    SoapAction a("http://127.0.0.1:1/", "", "urn:x");
    // The first value holds the five characters that XML predefines entities for. The second is
    // one letter in two UTF-8 bytes, which must come through unchanged and not as a character
    // reference.
    SoapAction::Inputs in{{"ObjectID", "a&b<c>\"'"}, {"Title", "\xc3\xa9"}};
    std::string body = a.envelope("Act", &in);
    EXPECT_NE(body.find("<ObjectID>a&amp;b&lt;c&gt;&quot;&apos;</ObjectID>"), std::string::npos);
    EXPECT_NE(body.find("<Title>\xc3\xa9</Title>"), std::string::npos);
}

TEST(SoapAction, FailuresAreNegative) {
    HttpFixture fault([](const upnptest::HttpRequestSeen& r) {
        if (r.path == "/fault") return httpReply(500, soapReply("<s:Fault><faultcode>s:Client</faultcode></s:Fault>"));
        if (r.path == "/other")
            return httpReply(200, soapReply("<u:PlayResponse xmlns:u=\"urn:x\"><Result>no</Result></u:PlayResponse>"));
        return httpReply(200, "<broken");
    });
    std::string out = "before";
    // The outputs hold a pointer to out, and the same map serves the calls below, so "before" has
    // to survive each of them.
    SoapAction::Outputs outs{{"Result", &out}};
    // An HTTP error status comes back negated, so 500 gives -500 and a caller can tell it from the
    // plain -1 of the cases below.
    EXPECT_EQ(SoapAction(fault.url("/fault"), "", "urn:x").action("Browse", nullptr, &outs), -500);
    EXPECT_EQ(out, "before");
    // The reply is well formed and the status is 200, so the call succeeds. Its Result sits under
    // PlayResponse, though, and outputs are filled from BrowseResponse when the action is Browse.
    EXPECT_EQ(SoapAction(fault.url("/other"), "", "urn:x").action("Browse", nullptr, &outs), 0);
    EXPECT_EQ(out, "before") << "another action's response fills nothing";
    EXPECT_EQ(SoapAction(fault.url("/bad"), "", "urn:x").action("Browse", nullptr, &outs), -1);
    // A server that is not there is a failure, not an empty answer.
    int closedPort;
    {
        // The fixture lives just long enough to be given a port. Leaving the block shuts it down,
        // which yields a port number with no listener behind it.
        HttpFixture gone([](const upnptest::HttpRequestSeen&) { return std::string(); });
        closedPort = gone.port();
    }
    EXPECT_EQ(SoapAction("http://127.0.0.1:" + std::to_string(closedPort) + "/", "", "urn:x")
                  .action("Browse", nullptr, &outs),
              -1);
    EXPECT_EQ(SoapAction("file:///etc/passwd", "", "urn:x").action("Browse", nullptr, &outs), -1);
}

// The root device carries the icons and a ContentDirectory service with /old addresses; the
// embedded device uuid:inner has a service of the same type with relative addresses and no icons
// of its own. The extra text goes in ahead of the first device, which is where the tests put a
// URLBase.
std::string deviceDescription(const std::string& extra = "") {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
           "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Root Name</friendlyName><UDN>uuid:root</UDN><iconList>"
           "<icon><mimetype>image/svg+xml</mimetype><width>48</width><height>48</height><url>/i.svg</url></icon>"
           "<icon><mimetype>image/png</mimetype><width>16</width><height>16</height><url>/i16.png</url></icon>"
           "<icon><mimetype>image/png</mimetype><width>120</width><height>120</height><url>/i120.png</url></icon>"
           "<icon><mimetype>image/x-icon</mimetype><width>32</width><height>32</height><depth>8</depth>"
           "<url>/i32.ico</url></icon>"
           "<icon><mimetype>image/png</mimetype><width>64</width><height>64</height><url>/i64.png</url></icon>"
           "</iconList><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
           "</serviceType><SCPDURL>/old.xml</SCPDURL><controlURL>/old</controlURL><eventSubURL>/old</eventSubURL>"
           "</service></serviceList><deviceList><device><friendlyName>Inner Name</friendlyName><UDN>uuid:inner</UDN>"
           "<serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<SCPDURL>cd.xml</SCPDURL><controlURL>ctl/cd</controlURL><eventSubURL>evt/cd</eventSubURL></service>"
           "</serviceList></device></deviceList></device></root>";
}

// One variable of each kind: one limited by a list of values, one by a range, and one without
// limits.
const char* kScpd =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><serviceStateTable>"
    "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string</dataType>"
    "<allowedValueList><allowedValue>A</allowedValue><allowedValue>B</allowedValue></allowedValueList></stateVariable>"
    "<stateVariable><name>Level</name><dataType>ui2</dataType><allowedValueRange><minimum>0</minimum>"
    "<maximum>100</maximum></allowedValueRange></stateVariable>"
    "<stateVariable><name>Plain</name><dataType>uri</dataType></stateVariable>"
    "</serviceStateTable></scpd>";

TEST(Descriptions, DeviceNameIconAndServiceURLs) {
    QByteArray png;
    {
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        // The pixels do not matter, the bytes just have to decode as a picture. They are served
        // under an .ico path, so the name and the actual format differ on purpose.
        QImage(32, 32, QImage::Format_RGB32).save(&out, "PNG");
    }
    std::mutex iconLock; // the server's thread reads what the test changes
    std::string iconBytes(png.constData(), static_cast<size_t>(png.size()));
    // A port of the same host where nothing listens (it was free a moment ago).
    int closedPort = 0;
    {
        HttpFixture gone([](const upnptest::HttpRequestSeen&) { return std::string(); });
        closedPort = gone.port();
    }
    // The slash at the end matters: evt/cd resolves to /base/evt/cd, whereas against /base it
    // would replace that last segment and give /evt/cd.
    const std::string closedBase = "http://127.0.0.1:" + std::to_string(closedPort) + "/base/";
    // The same description is served from two directories, so relative addresses in it resolve
    // differently depending on where it was fetched. /sub/cd.xml is the one path with a service
    // description behind it; unknown paths get a 404.
    HttpFixture server([&](const upnptest::HttpRequestSeen& r) {
        if (r.path == "/desc.xml" || r.path == "/sub/desc.xml") return httpReply(200, deviceDescription());
        if (r.path == "/base.xml") return httpReply(200, deviceDescription("<URLBase>" + closedBase + "</URLBase>"));
        // A URLBase on a system port of the host is not the device's: the description's own address is the base.
        if (r.path == "/sysbase.xml")
            return httpReply(200, deviceDescription("<URLBase>http://127.0.0.1:1/base/</URLBase>"));
        if (r.path == "/i32.ico") {
            std::lock_guard<std::mutex> l(iconLock);
            return httpReply(200, iconBytes);
        }
        if (r.path == "/sub/cd.xml") return httpReply(200, kScpd);
        return httpReply(404, "");
    });
    SSDPDBDevice_ObjC entry;
    // The uuid picks the device inside the description, here the embedded one, so the root's name
    // must not be reported.
    entry.uuid = "uuid:inner";
    entry.urn = "urn:schemas-upnp-org:device:MediaServer:1";
    entry.type = "MediaServer";
    entry.version = "1";
    entry.location = server.url("/desc.xml");
    BasicUPnPDevice inner(entry, nullptr);
    ASSERT_EQ(inner.loadDeviceDescriptionFromXML(), 0);
    EXPECT_EQ(inner.friendlyName.value_or(""), "Inner Name");
    EXPECT_EQ(inner.udn.value_or(""), "uuid:inner");
    EXPECT_EQ(inner.type, "MediaServer:1");
    // 16 first; 120 is further from 48; the 32-pixel ico is closer; 64 ties with 32 and the earlier stays.
    EXPECT_EQ(inner.smallIconHeight, 32);
    EXPECT_EQ(inner.smallIconDepth, 8);
    EXPECT_EQ(inner.smallIconURL, "/i32.ico");
    EXPECT_EQ(inner.smallIcon, std::string(png.constData(), static_cast<size_t>(png.size())));
    // What is no picture is not kept as one.
    {
        std::lock_guard<std::mutex> l(iconLock);
        iconBytes = "<html>404 Not Found</html>";
    }
    BasicUPnPDevice noIcon(entry, nullptr);
    ASSERT_EQ(noIcon.loadDeviceDescriptionFromXML(), 0);
    // The choice of icon depends on the description alone, so the URL is set as before; the
    // downloaded bytes do not decode and are dropped.
    EXPECT_EQ(noIcon.smallIconURL, "/i32.ico");
    EXPECT_TRUE(noIcon.smallIcon.empty());
    entry.uuid = "uuid:nobody";
    BasicUPnPDevice nobody(entry, nullptr);
    // A description without the wanted uuid still loads with 0. Callers have to look at
    // friendlyName, which stays unset, to notice that the device was not found.
    EXPECT_EQ(nobody.loadDeviceDescriptionFromXML(), 0);
    EXPECT_FALSE(nobody.friendlyName);

    // The service of the embedded device: a later service element of the same type wins; relative URLs resolve
    // against the description's URL, or against URLBase when there is one.
    SSDPDBDevice_ObjC svcEntry;
    svcEntry.urn = "urn:schemas-upnp-org:service:ContentDirectory:1";
    svcEntry.location = server.url("/sub/desc.xml");
    auto service = std::make_shared<BasicUPnPService>(svcEntry, nullptr);
    // Success here takes two fetches: the device description, then the service description at
    // /sub/cd.xml. Using the root's /old.xml, or resolving cd.xml against the server's root, would
    // end in a 404.
    ASSERT_EQ(service->process(), 0);
    // The control address is stored as written in the description, while GetUPnPEventURL() returns
    // the event address already resolved.
    EXPECT_EQ(service->controlURL, "ctl/cd");
    EXPECT_EQ(service->GetUPnPEventURL(), server.url("/sub/evt/cd"));
    auto vars = service->stateVariables();
    ASSERT_EQ(vars.size(), 3u);
    // The class of a variable follows from its limits: allowedValueList gives a StateVariableList
    // and allowedValueRange a StateVariableRange. The casts give null for another class, hence the
    // assertions before the members are read.
    auto list = std::dynamic_pointer_cast<StateVariableList>(vars["A_ARG_TYPE_BrowseFlag"]);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->variableType, 2);
    EXPECT_EQ(list->dataType, 1);
    EXPECT_EQ(list->list, (std::vector<std::string>{"A", "B"}));
    auto range = std::dynamic_pointer_cast<StateVariableRange>(vars["Level"]);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->dataType, 2);
    EXPECT_EQ(range->min, 0);
    EXPECT_EQ(range->max, 100);
    EXPECT_EQ(vars["Plain"]->variableType, 1);
    EXPECT_EQ(vars["Plain"]->dataType, 0);
    size_t before = server.requests().size();
    // 1 means that the service was processed earlier, as distinct from 0 for a first success and
    // -1 for a failure.
    EXPECT_EQ(service->process(), 1);
    EXPECT_EQ(server.requests().size(), before) << "a processed service fetches nothing";

    svcEntry.location = server.url("/base.xml");
    auto based = std::make_shared<BasicUPnPService>(svcEntry, nullptr);
    // The device description itself loads; the fetch of the service description from the URLBase
    // port is what fails. The addresses were taken over before that, so the event URL is available
    // although the service does not count as processed.
    EXPECT_EQ(based->process(), -1) << "its description lives on an unreachable port";
    EXPECT_EQ(based->GetUPnPEventURL(), closedBase + "evt/cd");
    EXPECT_FALSE(based->isProcessed());

    svcEntry.location = server.url("/sysbase.xml");
    auto sysBased = std::make_shared<BasicUPnPService>(svcEntry, nullptr);
    // The result is not checked: cd.xml now resolves to /cd.xml, which the fixture answers with a
    // 404. The event URL is what shows which base was used.
    sysBased->process();
    EXPECT_EQ(sysBased->GetUPnPEventURL(), server.url("/evt/cd"));
}

TEST(Descriptions, HostileDescriptionsAreRefused) {
    LogCapture log;
    HttpFixture server([](const upnptest::HttpRequestSeen& r) {
        // Practically endless: a reader that took it all would never return.
        if (r.path == "/huge.xml") return std::string("STREAM:1125899906842624");
        // The UDN equals the uuid the test asks for, so the device would be found and its name
        // filled if the document were accepted.
        if (r.path == "/entity.xml")
            return httpReply(200, "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                                  "<root><device><UDN>uuid:1</UDN><friendlyName>&x;</friendlyName></device></root>");
        if (r.path == "/redirect.xml")
            return std::string("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                               "Content-Length: 0\r\n\r\n");
        return httpReply(404, "");
    });
    SSDPDBDevice_ObjC entry;
    entry.uuid = "uuid:1";
    // A reply without end, an external entity, a redirect to a file: address and a 404 must look
    // alike to the caller: -1 and no name.
    for (const char* path : {"/huge.xml", "/entity.xml", "/redirect.xml", "/missing.xml"}) {
        entry.location = server.url(path);
        BasicUPnPDevice d(entry, nullptr);
        EXPECT_EQ(d.loadDeviceDescriptionFromXML(), -1) << path;
        EXPECT_FALSE(d.friendlyName) << path;
    }
    // Ties the failure of the endless reply to the size limit, since -1 alone could also come from
    // a broken connection.
    EXPECT_TRUE(log.has("reply larger than"));
    // Two schemes other than http, a word without a scheme and an empty location fail in the same
    // way as an unusable reply.
    for (const char* bad : {"file:///etc/passwd", "ftp://127.0.0.1/x.xml", "x", ""}) {
        entry.location = bad;
        BasicUPnPDevice d(entry, nullptr);
        EXPECT_EQ(d.loadDeviceDescriptionFromXML(), -1) << bad;
    }
}

} // namespace
