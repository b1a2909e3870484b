// ksn-cat URL [OFFSET [LENGTH]]: reads a file through the network-file layer (ksn_fopen_, ksn_ff_seek, ksn_fread)
// and writes its bytes to standard output. A failure prints the layer's error code ("error N") and exits with 1.
#include "netfile/ksn.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

int fail(ksn_file* f, const char* what) {
    ksn_error e = f ? ksn_last_error(f->session) : KSN_ERR_CONNECT;
    if (e == KSN_OK) e = KSN_ERR_OPEN;
    std::fprintf(stderr, "ksn-cat: %s failed\nerror %d\n", what, e);
    ksn_fclose(f);
    ksn_wait_sessions_freed(5000);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: ksn-cat URL [OFFSET [LENGTH]]\n");
        return 2;
    }
    const int64_t offset = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 0;
    int64_t length = argc > 3 ? std::strtoll(argv[3], nullptr, 10) : -1;
    ksn_file* f = ksn_fopen_(argv[1], KSN_READ, nullptr);
    const int64_t size = ksn_fsize(f);
    if (size < 0) return fail(f, "open");
    if (offset && ksn_ff_seek(f, offset, SEEK_SET) < 0) return fail(f, "seek");
    if (length < 0 || offset + length > size) length = size > offset ? size - offset : 0;
    // Not zero-filled: a small file touches only the pages it is read into.
    constexpr int64_t kChunk = 1 << 20;
    const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    while (length > 0) {
        const int64_t want = length < kChunk ? length : kChunk;
        const int64_t n = ksn_fread(f, buf.get(), want);
        if (n < 0) return fail(f, "read");
        if (n == 0) break;
        if (std::fwrite(buf.get(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) break;
        length -= n;
    }
    std::fflush(stdout);
    ksn_fclose(f);
    ksn_wait_sessions_freed(5000);
    return 0;
}
