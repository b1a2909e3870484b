// Throughput of the sharing servers against reference servers on the same machine, in one run: a file (1 GiB unless
// told) downloaded over FTP from Kestrel and from vsftpd, uploaded over FTP to both, and downloaded over HTTP from
// Kestrel and from nginx. Each transfer runs three times through curl on loopback; the best time counts. Prints the
// rates and Kestrel's ratio to the reference (aim: 0.9 or more).
//
//   share-throughput [MIB]
// Kestrel's servers run in tests/tools/share-host of the same build.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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

// Seconds of the best of three runs of a curl command; negative when it failed.
double best(const std::string& curlArgs) {
    double bestTime = -1;
    for (int i = 0; i < 3; ++i) {
        // "{n}" in the arguments becomes the run's number (uploads go to a new name each time).
        std::string args = curlArgs;
        if (const size_t at = args.find("{n}"); at != std::string::npos) args.replace(at, 3, std::to_string(i));
        const std::string cmd = "curl -sS --fail -o /dev/null -w '%{time_total}' " + args;
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[64] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        const int rc = ::pclose(p);
        if (rc != 0 || n == 0) return -1;
        const double t = std::atof(buf);
        if (bestTime < 0 || t < bestTime) bestTime = t;
    }
    return bestTime;
}

void report(const char* what, double mib, double ours, double theirs, const char* reference) {
    if (ours <= 0 || theirs <= 0) {
        std::printf("%-14s failed (kestrel %.3f s, %s %.3f s)\n", what, ours, reference, theirs);
        return;
    }
    std::printf("%-14s kestrel %8.1f MiB/s   %-7s %8.1f MiB/s   ratio %.2f\n", what, mib / ours, reference,
                mib / theirs, theirs / ours);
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
    std::printf("share-throughput: %ld MiB file, best of 3 curl runs each\n", mib);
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
    report("FTP download", m, best("ftp://u:p@" + k + "/big.bin"), best("ftp://anonymous:x@" + v + "/big.bin"),
           "vsftpd");
    report("FTP upload", m, best("-T " + file + " ftp://u:p@" + k + "/up/copy-k{n}.bin"),
           best("-T " + file + " ftp://anonymous:x@" + v + "/up/copy-v{n}.bin"), "vsftpd");
    report("HTTP download", m, best("http://127.0.0.1:" + std::to_string(kHttp) + "/big.bin"),
           best("http://127.0.0.1:" + std::to_string(nPort) + "/big.bin"), "nginx");

    stop(kestrel);
    stop(vsftpd);
    stop(nginx);
    std::system(("rm -rf " + g_dir).c_str());
    return 0;
}
