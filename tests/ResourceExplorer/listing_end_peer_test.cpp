// Every folder listing of the FTP and WebDAV explorers ends with exactly one of its two reports, the list or the
// failure, against real servers (vsftpd, nginx WebDAV) and a closed port: a listing that ends with neither leaves
// its screen, or a download job that lists the folder first, waiting for ever.
#include "netfile/ksn.h"

#include "ResourceExplorer/FTPCtrl.h"
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/WebDavCtrl.h"
#include "WIFIView/Downloader.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

testsupport::PeerServers* g_peers = nullptr;

class Peers : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        g_peers = new testsupport::PeerServers({"vsftpd", "nginx"});
    }
    void TearDown() override {
        delete g_peers;
        g_peers = nullptr;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Peers);

int g_lists = 0;
int g_fails = 0;

// A loopback port that nothing listens on: bound, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// No listing of the handle's controller is under way, so no further report of the last one can come.
bool idle(ex_handle* h) {
    if (h->type == EX_FTP) return !static_cast<FTPCtrl*>(h->context->controller)->list->running();
    return static_cast<WebDavCtrl*>(h->context->controller)->request == nullptr;
}

struct Case {
    const char* what;
    ex_type type;
    const char* kind; // the peer, or nullptr for a closed port
    bool login;       // the peer's own login, else a wrong password
    const char* folder;
    bool listed;
};

class ListingEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_peers) GTEST_SKIP() << "the peers need root";
        ASSERT_TRUE(g_peers->ok());
        mkdir((g_peers->data() + "/here").c_str(), 0777);
        std::ofstream(g_peers->data() + "/here/a.bin") << "12345";
    }
    ex_handle* handle(const Case& c) const {
        const uint32_t port = static_cast<uint32_t>(c.kind ? g_peers->port(c.kind) : closedPort());
        const std::string password = c.login ? g_peers->password() : "wrong";
        return ex_init(nullptr, c.type, "127.0.0.1", "", g_peers->user().c_str(), password.c_str(), port);
    }
};

TEST_F(ListingEnd, EveryListingEndsWithOneReport) {
    const Case cases[] = {
        {"ftp folder", EX_FTP, "vsftpd", true, "here", true},
        {"ftp missing folder", EX_FTP, "vsftpd", true, "nothere", false},
        {"ftp refused login", EX_FTP, "vsftpd", false, "here", false},
        {"ftp closed port", EX_FTP, nullptr, true, "here", false},
        {"dav folder", EX_WEBDAV, "nginx", true, "here", true},
        {"dav missing folder (404)", EX_WEBDAV, "nginx", true, "nothere", false},
        {"dav refused login (401)", EX_WEBDAV, "nginx", false, "auth/here", false},
        {"dav closed port", EX_WEBDAV, nullptr, true, "here", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ex_handle* h = handle(c);
        g_lists = g_fails = 0;
        ex_update_fail(h, [](ex_handle*) { ++g_fails; });
        if (c.type == EX_FTP)
            ex_list_ex(
                h, c.folder, 0, [](ex_handle*) { ++g_lists; }, 0, 2);
        else
            ex_list(h, c.folder, 0, [](ex_handle*) { ++g_lists; });
        ASSERT_TRUE(testsupport::runUntil([] { return g_lists + g_fails > 0; }, 30000)) << "the listing never ended";
        EXPECT_TRUE(idle(h));
        EXPECT_EQ(g_lists, c.listed ? 1 : 0);
        EXPECT_EQ(g_fails, c.listed ? 0 : 1);
        if (c.listed) EXPECT_EQ(h->count, 1);
        ex_release(h);
    }
}

// A download job lists its folder first: a folder that cannot be listed ends the job as failed.
TEST_F(ListingEnd, AJobWhoseFolderCannotBeListedFails) {
    testsupport::TempDocuments tmp;
    for (const char* type : {"FTP", "WEBDAV"}) {
        SCOPED_TRACE(type);
        const bool ftp = std::string(type) == "FTP";
        auto info = std::make_shared<QVariantMap>();
        (*info)["type"] = type;
        (*info)["address"] = "127.0.0.1";
        (*info)["port"] = g_peers->port(ftp ? "vsftpd" : "nginx");
        (*info)["user"] = QString::fromStdString(g_peers->user());
        (*info)["password"] = QString::fromStdString(g_peers->password());
        (*info)["current"] = "nothere";
        (*info)["encoding"] = 0;
        (*info)["passive"] = 2;
        (*info)["name"] = "a.bin";
        (*info)["download_folder"] = QString::fromStdString(tmp.root());
        Downloader d;
        d.startWithSize(5, info);
        EXPECT_TRUE(testsupport::runUntil([&] { return d.isFailed(); }, 30000));
    }
}

} // namespace
