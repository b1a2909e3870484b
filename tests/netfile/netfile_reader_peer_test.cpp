// The FTP stream reader against vsftpd (passive and active, seeks served from the ring or by a new transfer, the
// whole-file download), writing and reading files through the SMB back-end to smbd (sessions side by side), and reads
// and seeks of read-ahead files over HTTP, FTP, SFTP and SMB.
#include "netfile/KSFileItem.h"
#include "netfile/ftp_reader.h"
#include "netfile/ksn.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

testsupport::PeerServers* g_peers = nullptr;

class Peers : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        g_peers = new testsupport::PeerServers({"vsftpd", "smbd", "nginx", "sshd"});
    }
    void TearDown() override {
        delete g_peers;
        g_peers = nullptr;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Peers);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

void writeServed(const std::string& name, const std::string& bytes) {
    const std::string path = g_peers->data() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), 0666);
}

// Transfers vsftpd has started so far (its protocol log).
int retrCount() {
    const std::string log = readFile(g_peers->dir() + "/vsftpd.xfer");
    int n = 0;
    for (size_t at = 0; (at = log.find("\"RETR ", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

std::string readAll(ftp_reader* r, int64_t n) {
    std::string out;
    std::vector<uint8_t> buf(32768);
    while (static_cast<int64_t>(out.size()) < n) {
        const int want =
            static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - static_cast<int64_t>(out.size())));
        const int got = ks_read_net_stream(r, buf.data(), want);
        if (got <= 0) break;
        out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(got));
    }
    return out;
}

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_peers) GTEST_SKIP() << "the peers need root";
        ASSERT_TRUE(g_peers->ok());
    }
    ftp_reader* open(const std::string& name, int64_t length, int passive) {
        return init_ftp("127.0.0.1", g_peers->port("vsftpd"), g_peers->user().c_str(), g_peers->password().c_str(),
                        ("/" + name).c_str(), length, passive, 0);
    }
};

TEST_F(Reader, ReadsWholeFilesInBothModes) {
    const std::string bytes = randomBytes(20 << 20, 1);
    writeServed("twenty.bin", bytes);
    for (int passive : {2, 1}) {
        ftp_reader* r = ks_init_net_stream(open("twenty.bin", static_cast<int64_t>(bytes.size()), passive));
        const std::string got = readAll(r, static_cast<int64_t>(bytes.size()) + 10);
        EXPECT_TRUE(got == bytes) << "passive flag " << passive << ": " << got.size() << " bytes";
        uint8_t b[4];
        EXPECT_EQ(0, ks_read_net_stream(r, b, 4)); // at the end
        ks_release_net_stream(r);
    }
}

TEST_F(Reader, ShortSeeksBackAreServedFromTheRing) {
    const std::string bytes = randomBytes(8 << 20, 2);
    writeServed("eight.bin", bytes);
    ftp_reader* r = ks_init_net_stream(open("eight.bin", static_cast<int64_t>(bytes.size()), 2));
    ASSERT_TRUE(readAll(r, 3000000) == bytes.substr(0, 3000000));
    int transfers = retrCount();
    ASSERT_EQ(2000000, ks_seek_net_stream(r, 2000000, SEEK_SET)); // 1,000,000 back: still kept
    EXPECT_TRUE(readAll(r, 5000) == bytes.substr(2000000, 5000));
    EXPECT_EQ(transfers, retrCount());
    ASSERT_EQ(3000000, ks_seek_net_stream(r, 3000000, SEEK_SET));
    EXPECT_TRUE(readAll(r, 100000) == bytes.substr(3000000, 100000));
    ASSERT_EQ(0, ks_seek_net_stream(r, 0, SEEK_SET)); // 3,100,000 back, past the kept bytes: a new transfer
    EXPECT_TRUE(readAll(r, 5000) == bytes.substr(0, 5000));
    EXPECT_EQ(++transfers, retrCount());
    ASSERT_EQ(7000000, ks_seek_net_stream(r, 7000000, SEEK_SET)); // ahead of what came: a new transfer from there
    EXPECT_TRUE(readAll(r, 100000) == bytes.substr(7000000, 100000));
    EXPECT_EQ(++transfers, retrCount());
    EXPECT_EQ(-1, ks_seek_net_stream(r, static_cast<int64_t>(bytes.size()) + 1, SEEK_SET));
    ks_release_net_stream(r);
}

TEST_F(Reader, AFileShorterThanListedEndsInsteadOfWaiting) {
    writeServed("short.bin", "only this");
    ftp_reader* r = ks_init_net_stream(open("short.bin", 1000, 2));
    EXPECT_EQ("only this", readAll(r, 1000));
    ks_release_net_stream(r);
}

TEST_F(Reader, WholeFileDownloadAndRefusals) {
    const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nhello\n";
    writeServed("a.srt", srt);
    uint8_t* got = download_and_release_ftp(open("a.srt", static_cast<int64_t>(srt.size()), 2));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(srt, std::string(reinterpret_cast<char*>(got), srt.size()));
    EXPECT_EQ(0, std::memcmp(got + srt.size(), "\0\0\0\0", 4));
    std::free(got);
    EXPECT_EQ(nullptr, download_and_release_ftp(open("missing.srt", 10, 2)));

    // A wrong password: reads fail instead of waiting for ever.
    ftp_reader* r = ks_init_net_stream(
        init_ftp("127.0.0.1", g_peers->port("vsftpd"), g_peers->user().c_str(), "wrong", "/a.srt", 10, 2, 0));
    uint8_t b[4];
    EXPECT_EQ(kFtpExitCode, ks_read_net_stream(r, b, 4));
    ks_release_net_stream(r);
}

// Reads that take bytes from the read-ahead window and from the transfer, seeks inside and outside the window while
// the transfer holds bytes back, and reads to the end after a seek: every read gives the file's bytes.
TEST_F(Reader, ReadAheadFilesGiveTheFilesBytesAcrossSeeks) {
    testsupport::TempDocuments docs; // the SFTP known-hosts file
    const std::string bytes = randomBytes(6 << 20, 4);
    const auto size = static_cast<int64_t>(bytes.size());
    writeServed("six.bin", bytes);
    struct Step {
        int64_t offset;
        int whence; // -1: no seek
        int64_t length;
    };
    const Step steps[] = {
        {0, -1, 300000},              // from the start
        {100000, SEEK_CUR, 5000},     // a little ahead: inside the window once the reader has gone on
        {4000000, SEEK_SET, 1500000}, // far ahead while the transfer holds bytes back
        {1000, SEEK_SET, 2000},       // back before the window
        {size - 100, SEEK_SET, 1000}, // the last bytes: 100 come
        {3000000, SEEK_END, 3000000}, // the whole tail in one read
    };
    for (const char* scheme : {"http", "ftp", "sftp", "smb"}) {
        SCOPED_TRACE(scheme);
        ksn_file* f = ksn_fopen_((g_peers->base(scheme) + "/six.bin").c_str(), KSN_READ, nullptr);
        ASSERT_EQ(size, ksn_fsize(f));
        int64_t at = 0;
        std::string got;
        for (const Step& s : steps) {
            if (s.whence >= 0) {
                ASSERT_EQ(0, ksn_fseek(f, s.offset, s.whence));
                at = s.whence == SEEK_SET ? s.offset : s.whence == SEEK_CUR ? at + s.offset : size - s.offset;
            }
            got.assign(static_cast<size_t>(s.length), '\0');
            const int64_t n = ksn_fread(f, got.data(), s.length);
            const int64_t expected = std::min(s.length, size - at);
            ASSERT_EQ(expected, n) << "at " << at;
            EXPECT_TRUE(
                got.compare(0, static_cast<size_t>(n), bytes, static_cast<size_t>(at), static_cast<size_t>(n)) == 0)
                << "at " << at;
            at += n;
        }
        char b[8];
        EXPECT_EQ(0, ksn_fread(f, b, sizeof b)); // at the end
        ksn_fclose(f);
    }
    EXPECT_EQ(0, ksn_wait_sessions_freed(10000));
}

class Smb : public Reader {};

// The write runs on the caller's thread while the connect ran on the session worker, and the playlist save and load
// use sessions of their own: all of them reach the one library.
TEST_F(Smb, WritesFilesAndPlaylists) {
    const std::string base = g_peers->base("smb");
    const std::string bytes = randomBytes(300000, 3);
    ksn_file* f = ksn_fopen_((base + "/written%20file.bin").c_str(), KSN_WRITE, nullptr);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), ksn_fwrite(f, bytes.data(), static_cast<int64_t>(bytes.size())));
    ksn_fclose(f);
    EXPECT_TRUE(readFile(g_peers->data() + "/written file.bin") == bytes);

    ksn_file_item r;
    r.name = "clip.mkv";
    r.url = base + "/clip.mkv";
    r.type = 1;
    r.size = 42;
    ASSERT_TRUE(
        KSFileItem::saveFileItemArrayToPlayListURL(base + "/list.__PLAYLIST", nullptr, {KSFileItem::fileItem(r)}));
    auto back = KSFileItem::loadFileItemFromPlayListURL(base + "/list.__PLAYLIST");
    ASSERT_TRUE(back);
    ASSERT_EQ(1u, back->size());
    EXPECT_EQ("clip.mkv", (*back)[0]->name());
    EXPECT_EQ(42, (*back)[0]->size);
    EXPECT_EQ(0, ksn_wait_sessions_freed(10000));
}

// Files of their own on sessions of their own, read at the same time from several threads (each session has its own
// context in the library): every reader gets its own file's bytes.
TEST_F(Smb, SessionsReadSideBySide) {
    constexpr int kReaders = 4;
    std::vector<std::string> bytes;
    for (int i = 0; i < kReaders; ++i) {
        bytes.push_back(randomBytes(3 << 20, 10 + i));
        writeServed("side" + std::to_string(i) + ".bin", bytes.back());
    }
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] {
            ksn_file* f =
                ksn_fopen_((g_peers->base("smb") + "/side" + std::to_string(i) + ".bin").c_str(), KSN_READ, nullptr);
            std::vector<char> buf(static_cast<size_t>(65536) << (i % 3)); // 64 KiB to 256 KiB reads
            for (int64_t n; (n = ksn_fread(f, buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
                got[i].append(buf.data(), static_cast<size_t>(n));
            ksn_fclose(f);
        });
    for (std::thread& t : readers)
        t.join();
    for (int i = 0; i < kReaders; ++i)
        EXPECT_TRUE(got[i] == bytes[i]) << "reader " << i << " got " << got[i].size() << " bytes";
    EXPECT_EQ(0, ksn_wait_sessions_freed(10000));
}

} // namespace
