// Throughput of the sharing servers against reference servers on the same machine, in one run: a file (1 GiB unless
// told) downloaded over FTP from Kestrel and from vsftpd, uploaded over FTP to both, and downloaded over HTTP from
// Kestrel and from nginx (sendfile on). All servers run as whole processes side by side; curl on loopback makes every
// transfer. The two servers of a case take turns, ROUNDS times each, the first of a pair alternating, so that load
// from other programs falls on both alike. Prints each side's median rate and server CPU per GiB, and the minimum,
// median and maximum of the per-round ratios (reference time / Kestrel's time; the aim is 0.9 or more).
//
//   share-throughput [MIB [ROUNDS]]
// Kestrel's servers run in tests/tools/share-host of the same build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_dir;

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool waitForPort(int port) {
    for (int i = 0; i < 100; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen(out.c_str(), "w", stdout);
        std::freopen((g_dir + "/stderr-" + std::to_string(::getpid())).c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// CPU seconds a server process has used so far, its reaped children (vsftpd's sessions) included.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 17; ++i)
        if (i >= 14) ticks += std::atof(field.c_str()); // utime, stime, cutime, cstime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
    double seconds = -1; // negative when the transfer failed
    double cpu = 0;      // the server's CPU seconds during it
};

// One curl transfer; "{n}" in the arguments becomes a fresh number (uploads go to a new name each time).
Run transfer(const std::string& curlArgs, pid_t server) {
    static int counter = 0;
    std::string args = curlArgs;
    if (const size_t at = args.find("{n}"); at != std::string::npos) args.replace(at, 3, std::to_string(counter++));
    const double cpuBefore = cpuSeconds(server);
    const std::string cmd = "curl -sS --fail -o /dev/null -w '%{time_total}' " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    const int rc = ::pclose(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a forked session ends and is reaped
    Run r;
    r.cpu = cpuSeconds(server) - cpuBefore;
    if (rc == 0 && n > 0) r.seconds = std::atof(buf);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Side {
    std::string curlArgs;
    pid_t server;
};

// ROUNDS pairs of transfers, the first of each pair alternating; then the table line.
void compare(const char* what, double mib, int rounds, const Side& kestrel, const Side& reference,
             const char* referenceName, const std::string& cleanup = {}) {
    std::vector<double> kTimes, rTimes, kCpu, rCpu, ratios;
    for (int i = 0; i < rounds; ++i) {
        Run k, r;
        if (i % 2 == 0) {
            k = transfer(kestrel.curlArgs, kestrel.server);
            r = transfer(reference.curlArgs, reference.server);
        } else {
            r = transfer(reference.curlArgs, reference.server);
            k = transfer(kestrel.curlArgs, kestrel.server);
        }
        if (!cleanup.empty()) std::system(cleanup.c_str());
        if (k.seconds <= 0 || r.seconds <= 0) {
            std::printf("%-14s failed in round %d (kestrel %.3f s, %s %.3f s)\n", what, i + 1, k.seconds, referenceName,
                        r.seconds);
            return;
        }
        kTimes.push_back(k.seconds);
        rTimes.push_back(r.seconds);
        kCpu.push_back(k.cpu / (mib / 1024));
        rCpu.push_back(r.cpu / (mib / 1024));
        ratios.push_back(r.seconds / k.seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-14s %9.1f %5.2f   %-7s %9.1f %5.2f   %5.2f %5.2f %5.2f\n", what, mib / median(kTimes), median(kCpu),
                referenceName, mib / median(rTimes), median(rCpu), ratios.front(), median(ratios), ratios.back());
    std::fflush(stdout);
}

std::string toolsDir() {
    if (const char* d = std::getenv("KESTREL_TOOLS_DIR")) return d;
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/')); // build/bench
    return path.substr(0, path.rfind('/')) + "/tests/tools";
}

} // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char tmpl[] = "/tmp/kestrel-share-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    const std::string docs = g_dir + "/Documents";
    const std::string up = docs + "/up";
    ::mkdir(docs.c_str(), 0755);
    ::mkdir(up.c_str(), 0777);
    ::chmod(up.c_str(), 0777);
    ::mkdir((g_dir + "/empty").c_str(), 0755);
    ::chmod(g_dir.c_str(), 0755);
    const std::string file = docs + "/big.bin";
    {
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 17); // 1 MiB
        std::ofstream f(file, std::ios::binary);
        for (long i = 0; i < mib; ++i) {
            for (uint64_t& v : block)
                v = rng();
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    ::chmod(file.c_str(), 0644);
    std::printf("share-throughput: %ld MiB file, %d alternating rounds per case\n", mib, rounds);
    std::fflush(stdout); // children must not repeat buffered output

    // Kestrel
    const std::string portsFile = g_dir + "/ports";
    const pid_t kestrel = spawn({toolsDir() + "/share-host", docs, "0", "0"}, portsFile);
    int kFtp = 0, kHttp = 0;
    for (int i = 0; i < 100 && (!kFtp || !kHttp); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(portsFile);
        std::string key;
        int value;
        while (in >> key >> value)
            (key == "ftp" ? kFtp : kHttp) = value;
    }
    // vsftpd: anonymous, rooted at the same folder, uploads into "up".
    const int vPort = freePort();
    const std::string vConf = g_dir + "/vsftpd.conf";
    std::ofstream(vConf) << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << vPort
                         << "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" << docs
                         << "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\nlocal_enable=NO\n"
                            "run_as_launching_user=YES\nseccomp_sandbox=NO\npasv_enable=YES\npasv_address=127.0.0.1\n"
                            "xferlog_enable=NO\nsecure_chroot_dir="
                         << g_dir << "/empty\n";
    const pid_t vsftpd = spawn({"vsftpd", vConf});
    // nginx serving the same folder.
    const int nPort = freePort();
    const std::string nConf = g_dir + "/nginx.conf";
    std::ofstream(nConf) << "daemon off; master_process off; pid " << g_dir << "/nginx.pid; error_log " << g_dir
                         << "/nginx.err; events {} http { access_log off; sendfile on; client_body_temp_path " << g_dir
                         << "; proxy_temp_path " << g_dir << "; fastcgi_temp_path " << g_dir << "; uwsgi_temp_path "
                         << g_dir << "; scgi_temp_path " << g_dir << "; server { listen 127.0.0.1:" << nPort
                         << "; root " << docs << "; } }\n";
    const pid_t nginx = spawn({"nginx", "-c", nConf, "-p", g_dir});

    if (!kFtp || !waitForPort(kFtp) || !waitForPort(vPort) || !waitForPort(nPort)) {
        std::fprintf(stderr, "share-throughput: a server did not start (see %s)\n", g_dir.c_str());
        stop(kestrel);
        stop(vsftpd);
        stop(nginx);
        return 1;
    }
    const double m = static_cast<double>(mib);
    const std::string k = "127.0.0.1:" + std::to_string(kFtp);
    const std::string v = "127.0.0.1:" + std::to_string(vPort);
    std::printf("%-14s %9s %5s   %-7s %9s %5s   %5s %5s %5s\n", "case", "kestrel", "cpu/G", "peer", "MiB/s", "cpu/G",
                "min", "median", "max");
    std::printf("%-14s %9s %5s   %-7s %9s %5s   %17s\n", "", "MiB/s", "s", "", "", "s", "ratio (peer time / ours)");
    compare("FTP download", m, rounds, {"ftp://u:p@" + k + "/big.bin", kestrel},
            {"ftp://anonymous:x@" + v + "/big.bin", vsftpd}, "vsftpd");
    compare("FTP upload", m, rounds, {"-T " + file + " ftp://u:p@" + k + "/up/copy-k{n}.bin", kestrel},
            {"-T " + file + " ftp://anonymous:x@" + v + "/up/copy-v{n}.bin", vsftpd}, "vsftpd",
            "rm -f " + up + "/copy-*.bin");
    compare("HTTP download", m, rounds, {"http://127.0.0.1:" + std::to_string(kHttp) + "/big.bin", kestrel},
            {"http://127.0.0.1:" + std::to_string(nPort) + "/big.bin", nginx}, "nginx");

    stop(kestrel);
    stop(vsftpd);
    stop(nginx);
    std::system(("rm -rf " + g_dir).c_str());
    return 0;
}
