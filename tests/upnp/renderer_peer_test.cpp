// The generated wrappers and device classes against real devices on a private link: gmediarender as the media
// renderer (its three services called by wire name, and a playlist from minidlna played track after track) and
// gupnp-network-light as a dimmable light.
#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/MediaRenderer1Device.h"
#include "ResourceExplorer/UPNP/MediaServerObjects.h"
#include "ResourceExplorer/UPNP/UPnPManager.h"
#include "upnp/minidlna_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace upnp;
namespace fs = std::filesystem;

namespace {

// State shared by the whole suite: SetUpTestSuite fills it once, the tests read it, and
// TearDownTestSuite gives it back. A non-empty gSkip holds the reason why SetUp skips each test.
// gNet is owned here until closePeerSide deletes it and sets it to null.
upnptest::Netns* gNet = nullptr;
std::string gSkip, gDir;
// Stays -1 when there is no DISPLAY, which is what the light test looks at to skip itself alone.
pid_t gLight = -1;

using upnptest::readFile;
using upnptest::waitFor;

// The first described device of that type, searching again every few seconds.
template <class Device> std::shared_ptr<Device> findDevice(const std::string& urn, int seconds) {
    // Null is returned when the time runs out, so callers assert on the result before using it.
    std::shared_ptr<Device> found;
    UPnPManager* m = UPnPManager::GetInstance();
    // Two nested waits: each outer round sends a new search, then polls the database for up to 3
    // seconds. The outer limit is only checked between rounds and waitFor tries once more at the
    // end, so 30 seconds can become about 36 when nothing answers.
    waitFor(
        [&] {
            m->SSDP()->searchSSDP();
            return waitFor(
                [&] {
                    // The type is compared first, so `found` is only assigned for a device with
                    // the wanted URN. If the cast then fails it is null again and the loop goes on
                    // to the next device.
                    for (auto& d : m->DB()->rootDevices())
                        if (d->urn == urn && (found = std::dynamic_pointer_cast<Device>(d))) return true;
                    return false;
                },
                3);
        },
        seconds);
    return found;
}

// Lists the direct children of `id`. A missing content directory, a failed browse and an empty
// container all give an empty list, so the caller has to check for what it expected.
MediaObjectList browse(MediaServer1Device& server, const std::string& id) {
    MediaObjectList list;
    auto cd = server.contentDirectory();
    if (!cd) return list;
    std::string result, n, total, update;
    // Start 0 with a requested count of 0 asks for all children in one answer, sorted by ascending
    // title.
    if (cd->BrowseWithObjectID(id, "BrowseDirectChildren", "*", "0", "0", "+dc:title", result, n, total, update) == 0)
        MediaServerBasicObjectParser(list).parseFromData(result);
    return list;
}

// Records the playlist's state reports in order. The mutex lets a report be appended while the
// test copies the vector; readers must take it too.
struct StateLog : MediaPlaylistObserver {
    std::mutex m;
    std::vector<int32_t> states;
    void StateChanged(int32_t state) override {
        std::lock_guard<std::mutex> l(m);
        states.push_back(state);
    }
};

class RendererPeer : public ::testing::Test {
protected:
    // The order matters: the clips must exist before minidlna starts, because it runs with inotify
    // off and its constructor returns only after the scan. Any step that fails leaves its reason
    // in gSkip.
    static void SetUpTestSuite() {
        gNet = upnptest::openPeerSide("renderer", gDir, gSkip);
        if (!gSkip.empty()) return;
        fs::create_directories(gDir + "/media/clips");
        for (const char* name : {"a-first", "b-second"})
            if (!upnptest::makeTone(gDir + "/media/clips/" + name + ".mp3", 2)) {
                gSkip = "ffmpeg could not make the media";
                return;
            }
        // Real-time output, so a track lasts as long as its clip.
        gNet->spawnInServer({"gmediarender", "-I", "srv0", "-u", "5b0c1d2e-7a3f-4e21-8c55-kestrel00002", "-f",
                             "Kestrel Renderer", "--gstout-audiopipe", "fakesink sync=true",
                             "--gstout-videosink=fakesink"},
                            gDir + "/gmediarender.out");
        // Without a display only the light is left out; the renderer tests still run.
        if (std::getenv("DISPLAY"))
            gLight =
                gNet->spawnInServer({"gupnp-network-light", "-i", "srv0", "-n", "Kestrel Light"}, gDir + "/light.out");
        // The object may go out of scope here: it has no destructor that stops the process, so
        // minidlna goes on serving until the namespace pair is removed.
        upnptest::Minidlna server(*gNet, gDir, "Kestrel Clips");
        gSkip = server.error;
    }
    static void TearDownTestSuite() {
        // The manager is released first, while the link to the peers still exists.
        UPnPManager::ReleaseInstance();
        upnptest::closePeerSide(gNet, gDir);
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests need no check of their
        // own for missing peers.
        if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    }
};

TEST_F(RendererPeer, ServicesAnswerEveryWireName) {
    auto renderer = findDevice<MediaRenderer1Device>("urn:schemas-upnp-org:device:MediaRenderer:1", 30);
    ASSERT_TRUE(renderer) << readFile(gDir + "/gmediarender.out");
    auto avt = renderer->avTransport();
    auto rc = renderer->renderingControl();
    auto cm = renderer->connectionManager();
    ASSERT_TRUE(avt && rc && cm);
    EXPECT_EQ(renderer->avTransport(), avt) << "kept once made";

    std::string a, b, c, d, e, f, g, h, i;
    EXPECT_EQ(cm->GetProtocolInfoWithOutSource(a, b), 0);
    EXPECT_NE(b.find("audio/mpeg"), std::string::npos) << b;
    EXPECT_EQ(cm->GetCurrentConnectionIDsWithOutConnectionIDs(a), 0);
    EXPECT_EQ(cm->GetCurrentConnectionInfoWithConnectionID("0", a, b, c, d, e, f, g), 0);

    // This value is read back twice: as text through the wrapper, and further down as the number
    // 27 through SoapActionsRendering.
    EXPECT_EQ(rc->SetVolumeWithInstanceID("0", "Master", "27"), 0);
    std::string volume;
    EXPECT_EQ(rc->GetVolumeWithInstanceID("0", "Master", volume), 0);
    EXPECT_EQ(volume, "27");
    std::string mute, presets;
    EXPECT_EQ(rc->GetMuteWithInstanceID("0", "Master", mute), 0);
    EXPECT_EQ(mute, "0");
    // This renderer has no presets: its list arrives empty, clearing what the text held.
    presets = "unread";
    EXPECT_EQ(rc->ListPresetsWithInstanceID("0", presets), 0);
    EXPECT_EQ(presets, "");

    SoapActionsRendering rendering(renderer->renderingControlService());
    EXPECT_EQ(rendering.getVolume(), 27);
    std::string listed = "unread";
    EXPECT_EQ(rendering.listPesets(listed), 0);
    EXPECT_EQ(listed, "");
    std::string db;
    ASSERT_EQ(rc->GetVolumeDBWithInstanceID("0", "Master", db), 0);
    // The wrapper gives the text from the wire and the other class an int, so the text is
    // converted before comparing.
    EXPECT_EQ(rendering.getVolumeDB(), std::atoi(db.c_str())) << db;

    EXPECT_EQ(avt->GetTransportInfoWithInstanceID("0", a, b, c), 0);
    EXPECT_NE(a, "PLAYING");
    EXPECT_EQ(avt->GetMediaInfoWithInstanceID("0", a, b, c, d, e, f, g, h, i), 0);
    EXPECT_EQ(avt->GetPositionInfoWithInstanceID("0", a, b, c, d, e, f, g, h), 0);
    EXPECT_EQ(avt->GetTransportSettingsWithInstanceID("0", a, b), 0);
    EXPECT_EQ(avt->GetCurrentTransportActionsWithInstanceID("0", a), 0);
    EXPECT_EQ(avt->GetDeviceCapabilitiesWithInstanceID("0", a, b, c), 0);
    // A name the renderer does not know is a SOAP fault, so the calls above were understood.
    EXPECT_EQ(avt->action("GetTransportInfos", nullptr, nullptr), -500);
}

TEST_F(RendererPeer, PlaylistPlaysTrackAfterTrack) {
    auto server = findDevice<MediaServer1Device>("urn:schemas-upnp-org:device:MediaServer:1", 30);
    auto renderer = findDevice<MediaRenderer1Device>("urn:schemas-upnp-org:device:MediaRenderer:1", 30);
    ASSERT_TRUE(server && renderer);
    // Music / Folders / clips
    std::string id = "0";
    std::shared_ptr<MediaServer1ContainerObject> clips;
    for (const char* title : {"Music", "Folders", "clips"}) {
        // Cleared on each level, so a missing title fails the assertion below instead of going on
        // with the parent container found in the round before.
        clips = nullptr;
        for (auto& o : browse(*server, id))
            if (o->isContainer && o->title == title) clips = std::dynamic_pointer_cast<MediaServer1ContainerObject>(o);
        ASSERT_TRUE(clips) << "no container " << title << " under " << id;
        id = clips->objectID;
    }
    MediaPlaylist* list = renderer->playList();
    EXPECT_EQ(renderer->play(), -1) << "nothing loaded, nothing asked";
    ASSERT_EQ(list->loadWithMediaServer(server, clips), 0);
    ASSERT_EQ(list->playList().size(), 2u);
    EXPECT_EQ(list->state(), MediaPlaylist::Stopped);
    auto log = std::make_shared<StateLog>();
    // Added after loading and before playing, so the log starts with the report for the first
    // track.
    list->addObserver(log);

    auto avt = renderer->avTransport();
    ASSERT_TRUE(avt);
    // Both lambdas use fresh strings for each call: an output missing from the reply keeps its old
    // text, which could otherwise pass for the current answer.
    auto transportState = [&] {
        std::string state, status, speed;
        avt->GetTransportInfoWithInstanceID("0", state, status, speed);
        return state;
    };
    auto currentURI = [&] {
        std::string nr, dur, uri, meta, next, nextMeta, play, rec, write;
        avt->GetMediaInfoWithInstanceID("0", nr, dur, uri, meta, next, nextMeta, play, rec, write);
        return uri;
    };
    auto first = std::dynamic_pointer_cast<MediaServer1ItemObject>(list->playList()[0]);
    auto second = std::dynamic_pointer_cast<MediaServer1ItemObject>(list->playList()[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->title, "a-first");
    ASSERT_EQ(renderer->playWithMedia(first), 0);
    EXPECT_EQ(list->state(), MediaPlaylist::Playing);
    EXPECT_TRUE(waitFor([&] { return transportState() == "PLAYING"; }, 10));
    EXPECT_EQ(currentURI(), first->uri);
    EXPECT_FALSE(renderer->protocolInfoSink().empty()) << "read before the first track";
    // At the end of the first clip the renderer reports STOPPED and the second one starts.
    EXPECT_TRUE(waitFor([&] { return list->currentTrack() == 1 && currentURI() == second->uri; }, 20))
        << "track " << list->currentTrack() << ", " << currentURI();
    EXPECT_TRUE(waitFor([&] { return transportState() == "PLAYING"; }, 10));
    // Playing; then stopped and playing again around the second track. The renderer's PLAYING can reach us before
    // the playlist has told its observers, so wait for the third report.
    const auto states = [&] {
        std::lock_guard<std::mutex> l(log->m);
        return log->states;
    };
    EXPECT_TRUE(waitFor([&] { return states().size() >= 3; }, 10));
    // 2 is Playing and 1 is Stopped. The comparison is exact, so an extra report that has arrived
    // by now fails it too.
    EXPECT_EQ(states(), (std::vector<int32_t>{2, 1, 2}));
    list->removeObserver(log);
    // The renderer is shared by the suite, and ServicesAnswerEveryWireName expects it not to be
    // playing, in whatever order the tests run.
    avt->StopWithInstanceID("0");
}

TEST_F(RendererPeer, LightSwitchesAndDims) {
    if (gLight <= 0) GTEST_SKIP() << "the light needs a display";
    auto light = findDevice<DimmableLight1Device>("urn:schemas-upnp-org:device:DimmableLight:1", 30);
    ASSERT_TRUE(light) << readFile(gDir + "/light.out");
    auto power = light->switchPower();
    auto dimming = light->dimming();
    ASSERT_TRUE(power && dimming);
    std::string value;
    // Whatever state the light starts in, going from "0" to "1" is a real change, and it leaves
    // the light on for the dimming below.
    for (const char* target : {"0", "1"}) {
        EXPECT_EQ(power->SetTargetWithnewTargetValue(target), 0);
        EXPECT_EQ(power->GetTargetWithOutRetTargetValue(value), 0);
        EXPECT_EQ(value, target);
        EXPECT_EQ(power->GetStatusWithOutResultStatus(value), 0);
        EXPECT_EQ(value, target);
    }
    EXPECT_EQ(dimming->SetLoadLevelTargetWithnewLoadlevelTarget("40"), 0);
    EXPECT_EQ(dimming->GetLoadLevelStatusWithOutretLoadlevelStatus(value), 0);
    // `value` still held "1" from the switch, so "40" can only come from this reply.
    EXPECT_EQ(value, "40");
    // The action is understood, but this light names its output "retLoadlevelTarget" where the service type says
    // "GetLoadlevelTarget": the output keeps its text.
    value = "kept";
    EXPECT_EQ(dimming->GetLoadLevelTargetWithOutGetLoadlevelTarget(value), 0);
    EXPECT_EQ(value, "kept");
}

} // namespace
