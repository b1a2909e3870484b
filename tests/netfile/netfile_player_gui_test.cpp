// The playback object opens items of network sources handed over with their user name and password apart from the
// URL, as the folder explorers hand them over: FTP through the FTP stream reader, SMB, SFTP and FTPS through the
// network-file layer, HTTP through FFmpeg; subtitles of such items are fetched the same ways.
// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"
#include "netfile/decoder_inputs.h"
#include "netfile/ksn.h"

#include "engine/KSMainPlayer.h"
#include "engine/KSPlayerServices.h"
#include "player/EngineServices.h"
#include "support/EngineFixtures.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sys/stat.h>

namespace {

testsupport::PeerServers* g_peers = nullptr;
std::string g_clip;
int64_t g_clipSize = 0;

class Peers : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        // The servers' host keys are new on every run: the SFTP known-hosts file lives in Documents of this run.
        docs = std::make_unique<testsupport::TempDocuments>();
        setenv("KESTREL_DOCUMENTS", docs->path().c_str(), 1);
        g_peers = new testsupport::PeerServers({"vsftpd", "vsftpd_tls", "sshd", "smbd", "nginx"});
        if (!g_peers->ok()) return;
        setenv("KESTREL_CA_FILE", g_peers->ca().c_str(), 1);
        g_clip = testsupport::makeMedia(g_peers->data(), "clip one.mp4",
                                        "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                                        "sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
        std::ofstream(g_peers->data() + "/clip one.srt") << "1\n00:00:00,500 --> 00:00:01,500\nover the network\n\n";
        struct stat st {};
        stat(g_clip.c_str(), &st);
        g_clipSize = st.st_size;
        for (const char* name : {"clip one.mp4", "clip one.srt"})
            chmod((g_peers->data() + "/" + name).c_str(), 0666);
        installEngineServices();   // the player's subtitle parser
        ksn_register_decoder_inputs(); // as the program does at start
    }
    void TearDown() override {
        ksn_wait_sessions_freed(5000);
        delete g_peers;
        g_peers = nullptr;
        docs.reset();
    }
    std::unique_ptr<testsupport::TempDocuments> docs;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Peers);

class TestParent : public KSMainPlayerParent {
public:
    TestParent() {
        window.resize(320, 240);
        window.show();
    }
    QWidget* view() override { return &window; }
    void afterLoading(bool ok) override {
        ++loads;
        lastLoad = ok;
    }
    QWidget window;
    int loads = 0;
    bool lastLoad = false;
};

// A scheme's base URL without its user information.
std::string bare(const std::string& scheme) {
    return std::regex_replace(g_peers->base(scheme), std::regex("://[^@/]*@"), "://");
}

class Player : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_peers) GTEST_SKIP() << "the peers need root";
        ASSERT_TRUE(g_peers->ok());
        ASSERT_FALSE(g_clip.empty());
    }
};

TEST_F(Player, NetworkItemsOpenWithTheirSubtitles) {
    for (const std::string scheme : {"ftp", "smb", "sftp", "ftps", "http"}) {
        SCOPED_TRACE(scheme);
        const std::string media = bare(scheme) + "/clip%20one.mp4";
        const std::string subtitle = bare(scheme) + "/clip%20one.srt";
        TestParent parent;
        KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
        player->setResource(media.c_str(), static_cast<int>(g_clipSize), g_peers->user().c_str(),
                            g_peers->password().c_str(), 0, subtitle.c_str(), 0, 0, nullptr);
        player->setSub1Index(0);
        player->setModeQuickTime(0, 0, 0);
        ASSERT_TRUE(testsupport::runUntil([&] { return parent.loads > 0; }, 30000));
        EXPECT_TRUE(parent.lastLoad);
        EXPECT_NEAR(2.0, player->duration(), 0.2);
        // nginx serves the folder without the peers' user: the HTTP subtitle comes as well.
        ASSERT_NE(nullptr, player->parser());
        EXPECT_EQ(1, player->parser()->languageCount());
        player->closePlayer();
        delete player;
    }
    EXPECT_EQ(0, ks_decoder_open_count());
}

TEST_F(Player, AWrongPasswordFailsTheOpen) {
    for (const std::string scheme : {"ftp", "smb", "sftp"}) {
        SCOPED_TRACE(scheme);
        const std::string media = bare(scheme) + "/clip%20one.mp4";
        TestParent parent;
        KSMainPlayer* player = KSMainPlayer::initPlayer(&parent);
        player->setResource(media.c_str(), static_cast<int>(g_clipSize), g_peers->user().c_str(), "wrong", 0,
                            nullptr, 0, 0, nullptr);
        player->setModeQuickTime(0, 0, 0);
        ASSERT_TRUE(testsupport::runUntil([&] { return parent.loads > 0; }, 60000));
        EXPECT_FALSE(parent.lastLoad);
        player->closePlayer();
        delete player;
    }
}

} // namespace
