// netfile-read: reads a file (1 GiB unless told) over loopback from real servers with ksn-cat (the network-file layer
// as a whole program) and with a reference program, each as a whole process writing to /dev/null:
//   http (nginx) and ftp (vsftpd): curl;   smb (smbd): smb-plain-read, a plain libsmbclient loop with 1 MiB reads;
//   sftp (sshd, on request): curl.
// The two take turns, ROUNDS times each, in alternating order, so that load from other programs falls on both alike.
// Per round it takes the throughput ratio (reference time / ksn-cat time; aim: 0.9 or more) and the CPU ratio
// (ksn-cat's user + system time / the reference's; aim for curl: 1.2 or less) and prints their min, median and max,
// with the median rates and CPU seconds per GiB.
// Needs root (the servers of tests/peers switch to a test user) and KESTREL_SOURCE_DIR pointing at the source tree.
//   build/bench/netfile-read [MiB [ROUNDS [SCHEMES]]]     (SCHEMES: a comma-separated subset of http,ftp,smb,sftp)
#include "support/PeerServers.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

struct Run {
    double seconds = -1; // wall time; negative when the program failed
    double cpu = 0;      // user + system seconds
};

// Runs a program with its output to /dev/null and waits for it.
Run run(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string schemes = argc > 3 ? argv[3] : "http,ftp,smb";
    const std::string benchDir = folderOf(argv[0]);
    const char* tools = std::getenv("KESTREL_TOOLS_DIR");
    const std::string ksnCat = (tools ? std::string(tools) : benchDir + "/../tests/tools") + "/ksn-cat";
    const std::string smbPlain = benchDir + "/smb-plain-read";
    if (::access(ksnCat.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "netfile-read: %s is missing (build the ksn-cat target)\n", ksnCat.c_str());
        return 1;
    }
    testsupport::PeerServers peers({"vsftpd", "nginx", "smbd", "sshd"});
    if (!peers.ok()) {
        std::fprintf(stderr, "netfile-read: the servers did not start (root and KESTREL_SOURCE_DIR are needed)\n");
        return 1;
    }
    setenv("KESTREL_CA_FILE", peers.ca().c_str(), 1);
    // The servers' host keys are new on every run: the SFTP known-hosts file goes to a Documents folder of its own.
    char docs[] = "/tmp/netfile-read-XXXXXX";
    if (mkdtemp(docs)) setenv("KESTREL_DOCUMENTS", docs, 1);
    const std::string path = peers.data() + "/big.bin";
    {
        std::mt19937_64 rng(7);
        std::vector<uint64_t> block((1 << 20) / 8);
        for (auto& v : block)
            v = rng();
        std::ofstream out(path, std::ios::binary);
        for (int64_t i = 0; i < mib; ++i)
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    chmod(path.c_str(), 0644);
    const double gib = mib / 1024.0;
    std::printf("netfile-read: %lld MiB, %d rounds each; ratios per round as min / median / max\n",
                static_cast<long long>(mib), rounds);
    std::printf("%-5s %-15s %10s %10s %10s %10s %22s %22s\n", "", "reference", "ksn MiB/s", "ref MiB/s", "ksn CPU/GiB",
                "ref CPU/GiB", "throughput ratio", "CPU ratio");
    for (const char* scheme : {"http", "ftp", "smb", "sftp"}) {
        if (("," + schemes + ",").find(std::string(",") + scheme + ",") == std::string::npos) continue;
        const std::string url = peers.base(scheme) + "/big.bin";
        std::vector<std::string> ref;
        std::string refName;
        if (std::string(scheme) == "smb") {
            ref = {smbPlain, url};
            refName = "libsmbclient";
        } else {
            ref = {"curl", "-s", "--cacert", peers.ca(), url};
            if (std::string(scheme) == "sftp") ref.insert(ref.begin() + 1, "-k");
            refName = "curl";
        }
        const std::vector<std::string> ours = {ksnCat, url};
        run(ref); // warm the page cache and the server
        std::vector<double> ratios, cpuRatios, ks, rs, kc, rc;
        bool failed = false;
        for (int r = 0; r < rounds && !failed; ++r) {
            Run a, b;
            if (r % 2 == 0) {
                a = run(ref);
                b = run(ours);
            } else {
                b = run(ours);
                a = run(ref);
            }
            failed = a.seconds <= 0 || b.seconds <= 0;
            if (failed) break;
            rs.push_back(a.seconds);
            ks.push_back(b.seconds);
            rc.push_back(a.cpu);
            kc.push_back(b.cpu);
            ratios.push_back(a.seconds / b.seconds);
            cpuRatios.push_back(b.cpu / std::max(a.cpu, 1e-6));
        }
        if (failed) {
            std::printf("%-5s failed\n", scheme);
            continue;
        }
        std::sort(ratios.begin(), ratios.end());
        std::sort(cpuRatios.begin(), cpuRatios.end());
        char tr[64], cr[64];
        std::snprintf(tr, sizeof tr, "%.2f / %.2f / %.2f", ratios.front(), median(ratios), ratios.back());
        std::snprintf(cr, sizeof cr, "%.2f / %.2f / %.2f", cpuRatios.front(), median(cpuRatios), cpuRatios.back());
        std::printf("%-5s %-15s %10.0f %10.0f %10.2f %10.2f %22s %22s\n", scheme, refName.c_str(), mib / median(ks),
                    mib / median(rs), median(kc) / gib, median(rc) / gib, tr, cr);
        std::fflush(stdout);
    }
    std::system((std::string("rm -rf '") + docs + "'").c_str());
    return 0;
}
