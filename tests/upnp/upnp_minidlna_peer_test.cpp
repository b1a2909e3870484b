// The control point against real devices on a private link: minidlna as the media server (discovery, description,
// services, browsing of every object, byebye) and gmediarender as an event source.
#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "support/TestSupport.h"
#include "upnp/minidlna_fixture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace upnp;
namespace fs = std::filesystem;

namespace {

// Drives the UPnP control point against real programs that run in a second network namespace.
// Suite setup opens the link, fills a media folder and starts minidlna once; the tests then search
// through the shared UPnPManager instance and wait until its database shows what they expect.
// Tests share that instance, the link and the server process. The byebye test ends the server, so
// a test that needs it has to run earlier.
upnptest::Netns* gNet = nullptr;
// Empty means the peers are ready. Otherwise it holds the reason setup stopped, and SetUp skips
// each test with it.
std::string gSkip;
std::string gDir;
// Kept outside setup so that the byebye test can stop the process. It stays -1 when setup returns
// early, a value that Netns::stop ignores.
pid_t gMinidlna = -1;
const char* kMinidlnaRoot = upnptest::Minidlna::kDescription;

using upnptest::readFile;
using upnptest::waitFor;

// The counters are atomic because the test thread reads them while callbacks may be arriving on
// another thread.
struct CountingObserver : UPnPDBObserver {
    std::atomic<int> will{0}, updated{0};
    void UPnPDBWillUpdate(UPnPDB*) override { ++will; }
    void UPnPDBUpdated(UPnPDB*) override { ++updated; }
};

// Keeps the whole history of events under a mutex, so a test can look for a value after later
// events have come in.
struct EventSink : BasicUPnPServiceObserver {
    std::mutex m;
    std::vector<StringMap> events;
    void UPnPEvent(BasicUPnPService*, const StringMap& e) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
    }
    // An empty value matches whatever the key holds: has("Volume") accepts any volume, while
    // has("Volume", "33") needs one event with exactly 33.
    bool has(const std::string& key, const std::string& value = "") {
        std::lock_guard<std::mutex> l(m);
        for (auto& e : events) {
            auto it = e.find(key);
            if (it != e.end() && (value.empty() || it->second == value)) return true;
        }
        return false;
    }
};

// The match on the type is exact, version included. No match gives an empty vector, which the
// tests use as their waiting condition.
std::vector<std::shared_ptr<BasicUPnPDevice>> devicesOfType(const std::string& urn) {
    std::vector<std::shared_ptr<BasicUPnPDevice>> out;
    for (auto& d : UPnPManager::GetInstance()->DB()->rootDevices())
        if (d->urn == urn) out.push_back(d);
    return out;
}

class MinidlnaPeer : public ::testing::Test {
protected:
    // The media is laid out before the server starts, so its first scan finds it. Each early
    // return leaves gSkip filled.
    static void SetUpTestSuite() {
        gNet = upnptest::openPeerSide("upnp", gDir, gSkip);
        if (!gSkip.empty()) return;
        fs::create_directories(gDir + "/media/Music/many");
        std::string tone = gDir + "/media/Music/tone.mp3";
        if (!upnptest::makeTone(tone)) {
            gSkip = "ffmpeg could not make the media";
            return;
        }
        // The ampersand has to be escaped in the server's XML; the browsing test looks for this
        // title in its decoded form.
        fs::copy_file(tone, gDir + "/media/Music/Tom & Jerry.mp3");
        // Hard links give 500 names, t001 to t500, to one file's data. Each therefore has the size
        // of tone.mp3, which the browsing test compares.
        for (int i = 1; i <= 500; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/t%03d.mp3", i);
            fs::create_hard_link(tone, gDir + "/media/Music/many" + name);
        }
        upnptest::Minidlna server(*gNet, gDir, "Kestrel Test");
        gMinidlna = server.pid;
        gSkip = server.error;
    }
    static void TearDownTestSuite() {
        // The manager goes before the link and the folder, so it is not left working on a network
        // that has been taken away.
        UPnPManager::ReleaseInstance();
        upnptest::closePeerSide(gNet, gDir);
    }
    void SetUp() override {
        if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    }
};

TEST_F(MinidlnaPeer, FirstSearchFindsAndDescribesTheServer) {
    UPnPManager* m = UPnPManager::GetInstance();
    // The call only sends the question; answers and the description come in later, hence the wait
    // that follows.
    m->SSDP()->searchSSDP();
    const std::string urn = "urn:schemas-upnp-org:device:MediaServer:1";
    ASSERT_TRUE(waitFor([&] { return !devicesOfType(urn).empty(); }, 60)) << "no media server described";
    auto servers = devicesOfType(urn);
    // The server announces itself several times over, and these announcements have to merge into
    // one device.
    ASSERT_EQ(servers.size(), 1u);
    auto server = std::dynamic_pointer_cast<MediaServer1Device>(servers[0]);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->friendlyName.value_or(""), "Kestrel Test");
    // The left side comes from the description and the right side from the announcements; both
    // have to name the same device.
    EXPECT_EQ(server->udn.value_or(""), server->uuid);
    EXPECT_EQ(server->xmlLocation, kMinidlnaRoot);
    EXPECT_EQ(server->type, "MediaServer:1");
    // Its announcements: root, device and three services, all under one uuid.
    auto snapshot = m->SSDP()->SSDPObjCDevices();
    int root = 0, services = 0;
    for (auto& e : *snapshot) {
        // The snapshot covers the whole cache, so entries of other devices must not enter the
        // counts.
        if (e.uuid != server->uuid) continue;
        root += e.isroot;
        services += e.isservice;
    }
    EXPECT_EQ(root, 1);
    EXPECT_EQ(services, 3);
    // The 48-pixel PNG is the icon taken, fetched as real PNG bytes.
    EXPECT_EQ(server->smallIconHeight, 48);
    // The hex escape ends at P, which is no hex digit, so the literal is four bytes: 0x89, P, N
    // and G.
    EXPECT_EQ(server->smallIcon.substr(0, 4), "\x89PNG");

    auto svc = server->getServices();
    EXPECT_TRUE(svc.count("urn:schemas-upnp-org:service:ContentDirectory:1"));
    EXPECT_TRUE(svc.count("urn:schemas-upnp-org:service:ConnectionManager:1"));
    auto cd = server->contentDirectory();
    ASSERT_TRUE(cd);
    EXPECT_EQ(server->contentDirectory(), cd) << "the wrapper is made once";
    auto cds = server->contentDirectoryService();
    ASSERT_TRUE(cds);
    EXPECT_TRUE(cds->isProcessed());
    EXPECT_TRUE(cds->isSupportForEvents()) << "minidlna accepts SUBSCRIBE";
    auto vars = cds->stateVariables();
    ASSERT_TRUE(vars.count("A_ARG_TYPE_BrowseFlag"));
    auto flag = std::dynamic_pointer_cast<StateVariableList>(vars["A_ARG_TYPE_BrowseFlag"]);
    ASSERT_TRUE(flag);
    EXPECT_EQ(flag->dataType, 1);
    EXPECT_EQ(flag->list, (std::vector<std::string>{"BrowseMetadata", "BrowseDirectChildren"}));

    std::string result, returned, total, update;
    // Object 0 is the root of a ContentDirectory. The call asks for its children from index 0, at
    // most 1000 of them.
    ASSERT_EQ(cd->BrowseWithObjectID("0", "BrowseDirectChildren", "*", "0", "1000", "+dc:title", result, returned,
                                     total, update),
              0);
    MediaObjectList objects;
    MediaServerBasicObjectParser parser(objects);
    ASSERT_EQ(parser.parseFromData(result), 0);
    ASSERT_FALSE(objects.empty());
    EXPECT_TRUE(objects[0]->isContainer);
    // The count reported by the server is text, so the parsed count is turned into text too.
    // Equality shows that parsing lost no object.
    EXPECT_EQ(std::to_string(objects.size()), returned);
}

TEST_F(MinidlnaPeer, UpnpBrowseListsEveryObjectInPages) {
    std::string out;
    // The tool runs as its own process on the client side. Pages of 128 split 500 files into
    // requests from 0, 128, 256 and 384, the last bringing 116. Its stderr goes to a file so that
    // stdout holds only the listing.
    std::string cmd = "ip netns exec " + gNet->cp + " env KESTREL_BROWSE_PAGE=128 " +
                      testsupport::toolPath("upnp-browse") + " 15 2>" + gDir + "/browse.err";
    ASSERT_EQ(testsupport::runCommand(cmd, &out), 0);
    std::string err = readFile(gDir + "/browse.err");
    ASSERT_EQ(out.rfind("server\tKestrel Test\tuuid:", 0), 0u) << out.substr(0, 300) << err;
    EXPECT_NE(out.find(std::string("\t") + kMinidlnaRoot + "\n"), std::string::npos);
    // The folder of 500 files under Browse Folders: every item, each with its http resource and real size.
    std::istringstream lines(out);
    std::string line, manyId;
    int items = 0, tom = 0;
    auto size = std::to_string(fs::file_size(gDir + "/media/Music/tone.mp3"));
    while (std::getline(lines, line)) {
        // The fields used are the kind at 0, the object id at 2, the title at 3 and an item's
        // resource at 4.
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string part;
        while (std::getline(ls, part, '\t'))
            f.push_back(part);
        // Only the first container titled many sets the id, so a later one of the same name cannot
        // move the count. Its line has to come before those of its items.
        if (f.size() >= 4 && f[0] == "container" && f[3] == "many" && manyId.empty()) manyId = f[2];
        if (f.size() >= 4 && f[0] == "item" && f[3] == "Tom & Jerry") ++tom;
        // The added dollar sign keeps siblings apart: with the id 64$1, an item 64$1$5 counts and
        // 64$10$5 does not.
        if (!manyId.empty() && f.size() == 5 && f[0] == "item" && f[2].rfind(manyId + "$", 0) == 0) {
            ++items;
            EXPECT_EQ(f[4].rfind("http-get:*:audio/mpeg:", 0), 0u) << line;
            // The spaces around the size make it match as a whole number, not as the tail of a
            // longer one.
            EXPECT_NE(f[4].find(" " + size + " http://10.77.0.2:8200/MediaItems/"), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(manyId.empty());
    EXPECT_EQ(items, 500);
    EXPECT_GE(tom, 1) << "an escaped title arrives decoded";
    // A second page that starts at 128 proves the folder was read in pages and not in one reply.
    EXPECT_NE(err.find("page: " + manyId + " from 128 of 500"), std::string::npos) << err;
}

TEST_F(MinidlnaPeer, RendererEventsArriveAndCarryStateVariables) {
    pid_t renderer =
        gNet->spawnInServer({"gmediarender", "-I", "srv0", "-u", "9c2a6b1e-0d1c-4c70-9a55-kestrel00001", "-f",
                             "Kestrel Renderer", "--gstout-audiosink=fakesink", "--gstout-videosink=fakesink"},
                            gDir + "/gmediarender.out");
    ASSERT_GT(renderer, 0);
    UPnPManager* m = UPnPManager::GetInstance();
    const std::string urn = "urn:schemas-upnp-org:device:MediaRenderer:1";
    ASSERT_TRUE(waitFor(
        [&] {
            // A search sent before the renderer listens is lost, so each round of the outer wait
            // sends a new one.
            m->SSDP()->searchSSDP();
            return waitFor([&] { return !devicesOfType(urn).empty(); }, 2);
        },
        20))
        << readFile(gDir + "/gmediarender.out");
    auto device = devicesOfType(urn)[0];
    auto sink = std::make_shared<EventSink>();
    // Observe before processing: the device sends its first event as soon as the subscription exists.
    auto services = device->getServices();
    ASSERT_TRUE(services.count("urn:schemas-upnp-org:service:RenderingControl:1"));
    // The check above matters here: indexing a map with a missing key would insert an empty
    // service.
    auto rc = services["urn:schemas-upnp-org:service:RenderingControl:1"];
    rc->addObserver(sink);
    EXPECT_EQ(rc->process(), 0);
    // The lookup has to return the very object that carries the observer, not a second one for the
    // same type.
    EXPECT_EQ(device->getServiceForType("urn:schemas-upnp-org:service:RenderingControl:1"), rc);
    // Subscribing happened while processing; the first NOTIFY carries every evented variable through LastChange.
    ASSERT_TRUE(rc->isSupportForEvents());
    EXPECT_TRUE(waitFor([&] { return sink->has("Volume"); }, 60));
    SoapAction control(resolveUrl(rc->baseURL, rc->controlURL), "", rc->urn);
    SoapAction::Inputs in{{"InstanceID", "0"}, {"Channel", "Master"}, {"DesiredVolume", "33"}};
    EXPECT_EQ(control.action("SetVolume", &in, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return sink->has("Volume", "33"); }, 60)) << "the change arrives as an event";
    // A wrong action is a SOAP fault.
    EXPECT_EQ(control.action("NoSuchAction", nullptr, nullptr), -500);
    rc->removeObserver(sink);
    // If an assertion ends the test earlier, the Netns destructor stops the renderer, as its pid
    // is still in the list.
    gNet->stop(renderer);
}

TEST_F(MinidlnaPeer, ByebyeRemovesTheServerInOneChange) {
    UPnPManager* m = UPnPManager::GetInstance();
    const std::string urn = "urn:schemas-upnp-org:device:MediaServer:1";
    // Searching again lets this test run by itself, without the ones before it.
    m->SSDP()->searchSSDP();
    ASSERT_TRUE(waitFor([&] { return !devicesOfType(urn).empty(); }, 60));
    auto observer = std::make_unique<CountingObserver>();
    // Added only once the server is described, so its arrival is not counted. The database gets a
    // raw pointer, so the observer is removed before it is destroyed.
    m->DB()->addObserver(observer.get());
    gNet->stop(gMinidlna); // SIGTERM: minidlna says byebye for each of its announcements, then ends
    EXPECT_TRUE(waitFor([&] { return devicesOfType(urn).empty(); }, 60));
    // An announcement sent after minidlna ended is read after all its byebyes: once it is in the cache, a repeated
    // report of the removal would have come. (A service's announcement changes no described device.)
    const std::string marker = "uuid:kestrel-after-byebye";
    ASSERT_TRUE(gNet->sendToGroupFromServer(
        "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=60\r\n"
        "LOCATION: http://10.77.0.2:1/marker.xml\r\nSERVER: s\r\nNT: x\r\nNTS: ssdp:alive\r\nUSN: " +
        marker + "::urn:schemas-upnp-org:service:ContentDirectory:1\r\n\r\n"));
    EXPECT_TRUE(waitFor(
        [&] {
            for (auto& e : *m->SSDP()->SSDPObjCDevices())
                if (e.uuid == marker) return true;
            return false;
        },
        60));
    // The root, device and service byebyes together make one removal, with one call before it and
    // one after.
    EXPECT_EQ(observer->will.load(), 1);
    EXPECT_EQ(observer->updated.load(), 1);
    m->DB()->removeObserver(observer.get());
}

} // namespace
