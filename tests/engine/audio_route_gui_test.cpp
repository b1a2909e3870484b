// The audio route on the desktop, against a real PulseAudio server that the test starts with two null sinks: a
// loudspeaker and headphones. Changing the server's default sink is a route change; while a file plays, it pauses
// the player.
// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSMainPlayer.h"
#include "engine/ar_renderer.h"
#include "platform/av/AudioQueue.h"
#include "platform/av/AudioRoute.h"
#include "player/EngineServices.h"
#include "shell/SettingValue.h"
#include "support/EngineFixtures.h"
#include "support/RingContext.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pulse/def.h>

namespace {

// One sound server for the whole program, reached through PULSE_SERVER (set before the session first connects).
class SoundServer : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        const QString socket = m_dir.filePath(QStringLiteral("native"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        env.remove(QStringLiteral("PULSE_SERVER"));
        m_server.setProcessEnvironment(env);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start(QStringLiteral("pulseaudio"),
                       {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "--log-level=error", "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                        "module-null-sink sink_name=speaker", "-L",
                        "module-null-sink sink_name=phones sink_properties=device.form_factor=headphone"});
        ASSERT_TRUE(m_server.waitForStarted(5000)) << "pulseaudio is missing (scripts/setup installs it)";
        qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
        qputenv("SDL_AUDIODRIVER", "pulseaudio"); // the sound goes to the server too
        QElapsedTimer t;
        t.start();
        while (pactl("info") != 0 && t.elapsed() < 10000)
            QThread::msleep(50);
        ASSERT_EQ(pactl("info"), 0) << "the sound server did not come up";
    }
    void TearDown() override {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }
    static int pactl(const std::string& args) { return testsupport::runCommand("pactl " + args + " >/dev/null"); }
    qint64 pid() const { return m_server.processId(); }

private:
    QTemporaryDir m_dir;
    QProcess m_server;
};

SoundServer* const kSoundServer = static_cast<SoundServer*>(::testing::AddGlobalTestEnvironment(new SoundServer));

bool threadNamed(const std::string& wanted) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == wanted) return true;
    }
    return false;
}

class TestParent : public KSMainPlayerParent {
public:
    TestParent() {
        window.resize(320, 240);
        window.show();
    }
    QWidget* view() override { return &window; }
    void afterLoading(bool ok) override { ++loads; }
    void playCtrl() override { ++toggles; }
    QWidget window;
    int loads = 0, toggles = 0;
};

} // namespace

TEST(AudioRoute, HeadphoneOutputs) {
    struct Case {
        const char *port, *formFactor, *bus, *profile;
        int type;
        bool headphones;
    } cases[] = {
        {"analog-output-headphones", "", "pci", "", PA_DEVICE_PORT_TYPE_UNKNOWN, true},
        {"analog-output-speaker", "internal", "pci", "", PA_DEVICE_PORT_TYPE_SPEAKER, false},
        {"[Out] Headset", "", "usb", "", PA_DEVICE_PORT_TYPE_HEADSET, true},
        {"hdmi-output-0", "", "pci", "", PA_DEVICE_PORT_TYPE_HDMI, false},
        {"headset-output", "headset", "bluetooth", "a2dp_sink", PA_DEVICE_PORT_TYPE_UNKNOWN, true},
        {"", "", "bluetooth", "a2dp-sink", PA_DEVICE_PORT_TYPE_UNKNOWN, true},
        {"", "", "bluetooth", "headset_head_unit", PA_DEVICE_PORT_TYPE_UNKNOWN, false}, // a call, not music
        {"", "", "", "", PA_DEVICE_PORT_TYPE_UNKNOWN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.bus + " " + c.profile);
        EXPECT_EQ(platform::isHeadphoneOutput(c.port, c.type, c.formFactor, c.bus, c.profile), c.headphones);
    }
}

// A new player reads the route without holding the window: the first read connects to the server and waits for its
// answer (with a server that does not answer, for the session's bound of 2 s), on a thread of its own. The first test
// to reach the server, while it is stopped.
TEST(AudioRoute, APlayerReadsTheRouteOffTheWindowsThread) {
    ASSERT_EQ(kill(static_cast<pid_t>(kSoundServer->pid()), SIGSTOP), 0);
    TestParent parent;
    KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
    const bool readingBeside = threadNamed("audio-route");
    ASSERT_EQ(kill(static_cast<pid_t>(kSoundServer->pid()), SIGCONT), 0);
    EXPECT_TRUE(readingBeside) << "the route was read on the window's thread";
    // Once the server answers, the session has the route.
    EXPECT_TRUE(
        testsupport::runUntil([] { return !platform::AudioSession::shared().currentRoute().sink.isEmpty(); }, 60000));
    player->closePlayer();
    delete player;
}

// The route follows the server's default sink, and only a change of it reaches the listeners, on the main thread.
TEST(AudioRoute, FollowsTheDefaultSink) {
    auto& session = platform::AudioSession::shared();
    ASSERT_EQ(SoundServer::pactl("set-default-sink phones"), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return session.currentRoute().sink == "phones"; }, 10000));
    EXPECT_TRUE(session.currentRoute().headphones);

    // Each report with the route it found. The server's events are taken in their order, so once the loudspeaker's
    // report is in, a report of the volume change before it would be in as well.
    QStringList reported;
    bool onMain = true;
    const int id = session.addRouteChangeListener([&] {
        reported << session.currentRoute().sink;
        onMain = onMain && QThread::currentThread() == qApp->thread();
    });
    ASSERT_EQ(SoundServer::pactl("set-sink-volume phones 50%"), 0); // the same route
    ASSERT_EQ(SoundServer::pactl("set-default-sink speaker"), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return reported.contains("speaker"); }, 60000))
        << reported.join(' ').toStdString();
    EXPECT_EQ(reported, QStringList{"speaker"});
    EXPECT_TRUE(onMain);
    EXPECT_EQ(session.currentRoute().sink, "speaker");
    EXPECT_FALSE(session.currentRoute().headphones);

    // A removed listener hears no more: a listener still there hears the next change, and the removed one would
    // have heard it in the same round.
    session.removeRouteChangeListener(id);
    int witnessed = 0;
    const int witness = session.addRouteChangeListener([&] { ++witnessed; });
    ASSERT_EQ(SoundServer::pactl("set-default-sink phones"), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return witnessed > 0; }, 60000));
    EXPECT_EQ(session.currentRoute().sink, "phones");
    EXPECT_EQ(reported, QStringList{"speaker"});
    session.removeRouteChangeListener(witness);
}

// Unplugging the headphones (the default sink moves from them to the loudspeaker) pauses a playing file and asks
// the screen to show paused; a closed player no longer listens.
TEST(AudioRoute, UnpluggingHeadphonesPausesPlayback) {
    GetGlobalValue()->clear();
    GetGlobalValue()->systemVersion = 12.0f;
    ResetSettingValue();
    testsupport::TempDocuments docs;
    QTemporaryDir media;
    const std::string file = testsupport::makeMedia(
        media.path().toStdString(), "av.mp4",
        "-f lavfi -i testsrc2=s=160x120:r=25:d=10 -f lavfi -i sine=f=440:r=48000:d=10 -c:v libx264 -c:a aac -shortest");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(SoundServer::pactl("set-default-sink phones"), 0);
    ASSERT_TRUE(
        testsupport::runUntil([] { return platform::AudioSession::shared().currentRoute().sink == "phones"; }, 10000));

    TestParent parent;
    KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
    player->setURL(file.c_str(), nullptr, 0);
    player->setModeQuickTime(0, 0, 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return parent.loads > 0; }, 20000));
    player->resume();
    ASSERT_TRUE(testsupport::runUntil([&] { return player->currentPlaybackTime() > 0.3f; }, 10000));
    ASSERT_EQ(player->playbackStatus(), 1);

    ASSERT_EQ(SoundServer::pactl("set-default-sink speaker"), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return player->playbackStatus() == 0; }, 10000));
    EXPECT_EQ(parent.toggles, 1);
    // Paused: nothing moves the clock on (the frame loop rests), and it stays where it stopped.
    const float frozen = player->currentPlaybackTime();
    EXPECT_FALSE(player->displayLinkTicking());
    QCoreApplication::processEvents();
    EXPECT_FLOAT_EQ(player->currentPlaybackTime(), frozen);

    // A closed player no longer listens: a listener added after it hears the next change, in the same round the
    // player's own listener would have.
    player->closePlayer();
    int witnessed = 0;
    const int witness = platform::AudioSession::shared().addRouteChangeListener([&] { ++witnessed; });
    ASSERT_EQ(SoundServer::pactl("set-default-sink phones"), 0);
    ASSERT_TRUE(testsupport::runUntil([&] { return witnessed > 0; }, 60000));
    EXPECT_EQ(platform::AudioSession::shared().currentRoute().sink, "phones");
    EXPECT_EQ(parent.toggles, 1);
    platform::AudioSession::shared().removeRouteChangeListener(witness);
    delete player;
}

// The renderer's lead is measured over the sound the server plays, as late as the server says it plays it: with the
// clock set to the media time heard, the next measurement is near 0 (counting three whole buffers as queued ahead
// of the ring, it was 0.14 to 0.18 s off at 2x; a busy machine's scheduling moves a measurement by up to about 0.05 s).
TEST(AudioRenderer, LeadIsMeasuredOverTheSoundHeard) {
    auto now = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    testsupport::RingContext rc(48000 * 4 * 30);
    rc.write(std::vector<int16_t>(48000 * 2 * 25, 1000)); // 25 s of sound
    const float speed = 2.0f;                             // where the queued sound counts twice over in media time
    set_speed_time(speed);
    set_boost_time(0.0f);
    ar_renderer* r = ar_init(48000, 2, &rc.ctx, 1);
    ASSERT_NE(r, nullptr);
    ASSERT_STREQ(r->queue->driverName(), "pulseaudio");
    ar_prepare(r, 0);
    ar_play(r, 0);
    EXPECT_TRUE(testsupport::runUntil([&] { return r->queue->outputLatency() > 0; }, 20000))
        << "the server never said how late it plays the stream";
    // The server's figure saws by up to a block of the sink as it comes in: the median of five measurements.
    std::vector<float> leads;
    for (int i = 0; i < 5; ++i) {
        double heard = -1, at = 0;
        ASSERT_TRUE(testsupport::runUntil([&] { return (heard = ar_audio_time(r, at = now())) >= 0; }, 10000));
        // Heard at `at`: the clock is set to where that sound is now (a busy machine can take a while to get here).
        set_base_time_elasped(heard + (now() - at) * speed);
        // The second answer: the first may have been measured before the clock was set.
        for (int answer = 0; answer < 2; ++answer) {
            r->driftSample = kDriftSampleRequest;
            ASSERT_TRUE(testsupport::runUntil([&] { return r->driftSample.load() != kDriftSampleRequest; }, 10000));
        }
        leads.push_back(r->driftSample.load());
    }
    std::sort(leads.begin(), leads.end());
    EXPECT_NEAR(leads[2], 0.0f, 0.08f) << leads[0] << " " << leads[1] << " " << leads[3] << " " << leads[4];
    ar_pause(r);
    ar_release(r);
}

namespace {

struct TaskState {
    char state = '?';
    long switches = -1; // voluntary and involuntary context switches
};

TaskState taskState(const std::string& tid) {
    TaskState t;
    std::string line;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    if (std::getline(stat, line) && line.rfind(')') != std::string::npos && line.rfind(')') + 2 < line.size())
        t.state = line[line.rfind(')') + 2];
    std::ifstream status("/proc/self/task/" + tid + "/status");
    long sum = 0;
    int found = 0;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            sum += std::stol(line.substr(line.find(':') + 1));
            ++found;
        }
    if (found == 2) t.switches = sum;
    return t;
}

std::vector<std::string> threadsNamed(const std::string& wanted) {
    std::vector<std::string> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == wanted) tids.push_back(task.path().filename());
    }
    return tids;
}

std::unique_ptr<platform::AudioQueue> loopingQueue() {
    auto queue =
        platform::AudioQueue::createOutput(48000, 2, [](platform::AudioQueue& q, platform::AudioQueueBuffer* b) {
            q.enqueueBuffer(b); // the same silence again
        });
    if (!queue) return queue;
    for (int i = 0; i < 3; ++i) {
        platform::AudioQueueBuffer* b = queue->allocateBuffer(48000);
        b->dataSize = 48000;
        queue->enqueueBuffer(b);
    }
    return queue;
}

} // namespace

// A paused queue asks the server nothing: its latency thread sleeps until the queue starts again, however long the
// pause, so that a paused player does not keep waking.
TEST(AudioQueue, PausedQueueLeavesItsLatencyThreadAsleep) {
    auto paused = loopingQueue();
    ASSERT_NE(paused, nullptr);
    ASSERT_STREQ(paused->driverName(), "pulseaudio");
    std::vector<std::string> latencyThreads;
    ASSERT_TRUE(
        testsupport::runUntil([&] { return (latencyThreads = threadsNamed("AudioLatency")).size() == 1; }, 10000));
    const std::string tid = latencyThreads[0];
    ASSERT_TRUE(paused->start());
    // It runs: the server's reports come in.
    ASSERT_TRUE(testsupport::runUntil([&] { return paused->outputLatency() > 0; }, 30000));
    paused->pause();
    // Long enough for any question under way to be answered: the pause closes the device after a few seconds.
    ASSERT_TRUE(testsupport::runUntil([&] { return !paused->isDeviceOpen(); }, 60000));
    const TaskState before = taskState(tid);
    ASSERT_GE(before.switches, 0);

    // Another queue plays until its own latency thread has asked the server several times: as many rounds as a
    // thread that polled would have made meanwhile.
    auto playing = loopingQueue();
    ASSERT_NE(playing, nullptr);
    ASSERT_TRUE(playing->start());
    ASSERT_TRUE(testsupport::runUntil([&] { return playing->outputLatency() > 0; }, 30000));
    const TaskState after = taskState(tid);
    EXPECT_EQ(after.state, 'S');
    EXPECT_EQ(after.switches, before.switches) << "the paused queue's latency thread woke meanwhile";
    playing->pause();

    // Started again, it asks again.
    ASSERT_TRUE(paused->start());
    EXPECT_TRUE(testsupport::runUntil([&] { return taskState(tid).switches > after.switches; }, 30000));
    paused->pause();
}
