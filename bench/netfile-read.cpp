// netfile-read: reads a 1 GiB file over loopback HTTP, FTP and SFTP through ksn_fread and with the curl command in
// the same run, and prints the throughput of each and their ratio (ours / curl's; the aim is 0.9 or more). The two
// readers take turns, ROUNDS times each, in alternating order, and the medians are compared, so that load from other
// programs on the machine falls on both alike.
// Needs root (the servers of tests/peers switch to a test user) and KESTREL_SOURCE_DIR pointing at the source tree.
//   build/bench/netfile-read [MiB [ROUNDS [SCHEMES]]]     (SCHEMES: a comma-separated subset of http,ftp,sftp)
#include "netfile/ksn.h"
#include "support/PeerServers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double ksnRead(const std::string& url, int64_t expected) {
    const auto start = std::chrono::steady_clock::now();
    ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
    int64_t total = 0;
    if (ksn_fsize(f) == expected) {
        std::vector<char> buf(1 << 20);
        for (int64_t n; (n = ksn_fread(f, buf.data(), static_cast<int64_t>(buf.size()))) > 0;)
            total += n;
    }
    ksn_fclose(f);
    const double s = seconds(start);
    return total == expected ? s : -1;
}

double curlRead(const std::string& url, const std::string& ca) {
    const auto start = std::chrono::steady_clock::now();
    const std::string cmd = "curl -s -k --cacert '" + ca + "' -o /dev/null '" + url + "'";
    const int rc = std::system(cmd.c_str());
    const double s = seconds(start);
    return rc == 0 ? s : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    testsupport::PeerServers peers({"vsftpd", "sshd", "nginx"});
    if (!peers.ok()) {
        std::fprintf(stderr, "netfile-read: the servers did not start (root and KESTREL_SOURCE_DIR are needed)\n");
        return 1;
    }
    setenv("KESTREL_CA_FILE", peers.ca().c_str(), 1);
    // The servers' host keys are new on every run: the SFTP known-hosts file goes to a Documents folder of its own.
    char docs[] = "/tmp/netfile-read-XXXXXX";
    if (mkdtemp(docs)) setenv("KESTREL_DOCUMENTS", docs, 1);
    const std::string schemes = argc > 3 ? argv[3] : "http,ftp,sftp";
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
    const int64_t size = mib << 20;
    std::printf("%-6s %12s %12s %8s\n", "scheme", "ksn MiB/s", "curl MiB/s", "ratio");
    for (const char* scheme : {"http", "ftp", "sftp"}) {
        if (("," + schemes + ",").find(std::string(",") + scheme + ",") == std::string::npos) continue;
        const std::string url = peers.base(scheme) + "/big.bin";
        curlRead(url, peers.ca()); // warm the page cache and the server
        std::vector<double> cs, ks;
        bool failed = false;
        for (int r = 0; r < rounds && !failed; ++r) {
            double c, k;
            if (r % 2 == 0) {
                c = curlRead(url, peers.ca());
                k = ksnRead(url, size);
            } else {
                k = ksnRead(url, size);
                c = curlRead(url, peers.ca());
            }
            failed = c <= 0 || k <= 0;
            cs.push_back(c);
            ks.push_back(k);
        }
        const double c = median(cs), k = median(ks);
        if (failed) {
            std::printf("%-6s failed (ksn %.2f s, curl %.2f s)\n", scheme, ks.back(), cs.back());
            continue;
        }
        std::printf("%-6s %12.1f %12.1f %8.2f\n", scheme, mib / k, mib / c, c / k);
    }
    ksn_wait_sessions_freed(5000);
    std::system((std::string("rm -rf '") + docs + "'").c_str());
    return 0;
}
