// The download sink's reading of a reply, through a real fetch from a loopback server that answers with the input:
// the status, Content-Range (its start and its total), ETag and Last-Modified kept as the partial file's validator,
// WWW-Authenticate, and a 416 to a resumed download. Input: byte 0 picks the status, byte 1 the resume offset and the
// validator the partial file holds; then the header lines, a NUL, the body.
#include "LoopbackHttp.h"
#include "ResourceExplorer/ExTransfer.h"
#include "ResourceExplorer/KSExplorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

fuzzsupport::LoopbackHttp& server() {
    static fuzzsupport::LoopbackHttp s({});
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int statuses[] = {200, 206, 416, 401, 204, 205, 404, 500, 302, 201};
    if (size < 2) return 0;
    const int status = statuses[data[0] % (sizeof statuses / sizeof *statuses)];
    static const int64_t offsets[] = {0, 1, 10, 100, 4096};
    const int64_t offset = offsets[data[1] % 5];
    static const char* validators[] = {"", "\"v1\"", "Sun, 06 Nov 1994 08:49:37 GMT"};
    const std::string validator = validators[(data[1] / 5) % 3];
    const auto parts = fuzzsupport::splitInput(data + 2, size - 2, 2);
    fuzzsupport::Reply reply{status, fuzzsupport::replyHeaderLines(parts[0]), parts[1]};
    server().setHandler([reply](const std::string&, const std::string&, const std::string&) { return reply; });

    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-download-fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    const std::string before(static_cast<size_t>(offset), 'p');
    if (::write(fd, before.data(), before.size()) != static_cast<ssize_t>(before.size())) std::abort();
    ex_set_partial_validator(fd, validator);

    explorer::TransferRequest req;
    req.url = server().base() + "/file.bin";
    req.hasUser = data[1] & 0x80;
    req.user = "u";
    req.password = "p";
    req.offset = offset;
    req.idleSeconds = 10;
    int finished = 0;
    explorer::TransferResult result;
    explorer::Transfer::Events ev;
    ev.finished = [&](const explorer::TransferResult& r, std::string) {
        ++finished;
        result = r;
    };
    explorer::Transfer::toFile(req, fd, ev)->perform();

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    ::unlink(path.c_str());
    if (finished != 1) __builtin_trap();
    if (result.ok()) {
        // A file is only what a success delivered, and the count is what the file holds.
        if (result.status < 200 || result.status >= 300 || result.status == 204 || result.status == 205)
            __builtin_trap();
        if (result.bytes != static_cast<int64_t>(st.st_size)) __builtin_trap();
    }
    return 0;
}
