// listing-memory [ksn|explorer] [ENTRIES]: the peak memory of one FTP folder listing of ENTRIES lines (default
// 1,000,000, about 47 MB of LIST text) through the network-file layer (ksn_dir_) or the explorer layer (ex_list),
// against a small FTP server of the program's own on loopback. Each mode runs in a child process of its own; the
// figure is the child's peak resident size over the size of the listing text (a listing that is held once, in a
// compact form, stays near 1.0).
#include "ResourceExplorer/KSExplorer.h"
#include "netfile/KSFileItem.h"
#include "netfile/ksn.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Up to entry 9,999,999 the padded size and the seven-digit name keep every line the same length,
// 53 bytes with the CRLF. Entry 0 is f0000000.mkv with size 1000.
std::string listingLine(long i) {
    char line[96];
    std::snprintf(line, sizeof line, "-rw-r--r-- 1 u g %8ld Jan  2  2024 f%07ld.mkv\r\n", 1000 + i, i);
    return line;
}

// Measures one line and multiplies, which is exact only while listingLine keeps its fixed width.
size_t listingBytes(long n) {
    return listingLine(0).size() * static_cast<size_t>(n);
}

// One control connection at a time; LIST sends `n` lines over an EPSV/PASV data connection.
class FtpServer {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. The detached thread keeps using this object, which therefore has
    // to live until the process ends.
    explicit FtpServer(long n) : m_n(n) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The port was left at zero, so the kernel picked a free one; it has to be read back here.
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_fd, 4);
        std::thread([this] { run(); }).detach();
    }
    int port() const { return m_port; }

private:
    // MSG_NOSIGNAL turns a send to a client that has hung up into an ignored error; without it
    // SIGPIPE would end the process being measured.
    static void say(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
    void run() {
        for (;;) {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        say(c, "220 ready\r\n");
        // Holds bytes received beyond the current command, so commands split over several reads,
        // or several in one read, are still taken one by one.
        std::string buf;
        int data = -1;
        char chunk[512];
        for (;;) {
            size_t nl;
            while ((nl = buf.find("\r\n")) == std::string::npos) {
                const ssize_t got = ::recv(c, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                buf.append(chunk, static_cast<size_t>(got));
            }
            const std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 2);
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == "USER")
                say(c, "331 password\r\n");
            else if (verb == "PASS")
                say(c, "230 in\r\n");
            else if (verb == "PWD")
                say(c, "257 \"/\"\r\n");
            else if (verb == "CWD")
                say(c, "250 ok\r\n");
            else if (verb == "TYPE")
                say(c, "200 ok\r\n");
            else if (verb == "EPSV" || verb == "PASV") {
                // The data socket listens before its port is announced, so the client can connect
                // the moment it reads the reply.
                data = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::bind(data, reinterpret_cast<sockaddr*>(&a), sizeof a);
                socklen_t len = sizeof a;
                ::getsockname(data, reinterpret_cast<sockaddr*>(&a), &len);
                ::listen(data, 1);
                // PASV sends the port as two bytes: 50000 becomes 195,80, since 195 * 256 + 80 =
                // 50000.
                const int p = ntohs(a.sin_port);
                if (verb == "EPSV")
                    say(c, "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)\r\n");
                else
                    say(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," +
                               std::to_string(p % 256) + ")\r\n");
            } else if (verb == "LIST" || verb == "NLST") {
                say(c, "150 here it comes\r\n");
                const int d = ::accept(data, nullptr, nullptr);
                std::string block;
                for (long i = 0; i < m_n; ++i) {
                    block += listingLine(i);
                    // Sends once the block passes 65,536 bytes (1237 lines, 65,561 bytes) and at
                    // the last line. The server shares the process whose peak is measured, so
                    // building the whole listing here would spoil the figure.
                    if (block.size() > (1 << 16) || i + 1 == m_n) {
                        say(d, block);
                        block.clear();
                    }
                }
                ::close(d);
                ::close(data);
                data = -1;
                say(c, "226 done\r\n");
            } else if (verb == "QUIT") {
                say(c, "221 bye\r\n");
                return;
            } else {
                say(c, "502 no\r\n");
            }
        }
    }
    long m_n;
    int m_fd = -1;
    int m_port = 0;
};

// VmHWM is the kernel's high-water mark of resident memory in KiB: it keeps a short spike even
// after the memory is freed. Gives 0 if the line is not found.
long peakKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

long baseline = 0;

int viaKsn(const std::string& url) {
    ksn_session* s = ksn_create_session(url.c_str());
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    long count = 0;
    // The callback is a plain function without captures, so it reaches the local count through
    // this pointer; both must outlive the listing.
    struct Ctx {
        long* count;
    } ctx{&count};
    ksn_connect_(s, nullptr, nullptr);
    ksn_dir_(s, url.c_str(), &ctx, [](void* user, ksn_dir_result* r) {
        if (r->items) *static_cast<Ctx*>(user)->count = static_cast<long>(r->items->size());
    });
    // Queued after the listing request; the count is read only once this has run on the worker.
    ksn_add_op(s->worker, [&] {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate covers a worker that finishes before the wait begins.
        cv.wait(g, [&] { return done; });
    }
    std::printf("ksn: %ld entries\n", count);
    ksn_release_session(s);
    ksn_wait_sessions_freed(5000);
    return count > 0 ? 0 : 1;
}

long g_count = 0;

int viaExplorer(int port) {
    int argc = 1;
    char name[] = "listing-memory";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ex_handle* h = ex_init(nullptr, EX_FTP, "127.0.0.1", "", "u", "p", static_cast<uint32_t>(port));
    // A failure is recognised by its status text and ends the event loop with 1, which viaExplorer
    // returns as the exit code.
    ex_update_status(h, [](ex_handle*, const char* text) {
        if (std::strstr(text, "could not") || std::strstr(text, "failed")) QCoreApplication::exit(1);
    });
    ex_list_ex(
        h, "", 0,
        [](ex_handle* handle) {
            g_count = handle->count;
            QCoreApplication::exit(0);
        },
        0, 2);
    const int rc = app.exec();
    std::printf("explorer: %ld entries\n", g_count);
    ex_release(h);
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
    if (mode != "ksn" && mode != "explorer") {
        // Each mode gets a fresh process image through exec, so its peak starts anew, and the wait
        // below keeps the two runs from overlapping.
        for (const char* m : {"ksn", "explorer"}) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execl("/proc/self/exe", argv[0], m, std::to_string(n).c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        return 0;
    }
    FtpServer server(n);
    // Taken after the server has started, so that startup memory is not charged to the listing.
    baseline = peakKiB();
    const std::string url = "ftp://u:p@127.0.0.1:" + std::to_string(server.port()) + "/";
    const int rc = mode == "ksn" ? viaKsn(url) : viaExplorer(server.port());
    const double listing = static_cast<double>(listingBytes(n));
    // KiB to bytes: growth of 60,000 KiB over 1,000,000 lines is 61.4 MB against 53 MB, a ratio of
    // 1.16.
    const double used = static_cast<double>(peakKiB() - baseline) * 1024.0;
    std::printf("%s: listing %.1f MB, peak memory %.1f MB above the start, ratio %.2f\n", mode.c_str(), listing / 1e6,
                used / 1e6, used / listing);
    // _exit does not flush stdio, so without this the results could be lost when output goes to a
    // pipe or file.
    std::fflush(stdout);
    _exit(rc); // the server thread still listens
}
