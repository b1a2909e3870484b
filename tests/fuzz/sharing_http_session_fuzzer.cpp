// The web share as a client meets it: the input (after its first byte, which picks how it is cut into pieces) is
// sent to a real server of this process over loopback, as one client's bytes: request heads, bodies, uploads,
// pipelined requests, whatever. Then the client stops sending. Every session must end with the server closing, no
// byte of a secret next to the share or in its internal data folder may come back, and nothing outside the share
// may change.
#include "ShareSession.h"
#include "platform/net/Socket.h"
#include "sharing/MyHTTPConnection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QCoreApplication* app = fuzzsupport::fuzzApp("sharing_http_session_fuzzer");
    static auto* fixture = new fuzzsupport::ShareFixture;
    static HTTPServer* server = [] {
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
        auto* s = new HTTPServer;
        s->setConnectionClass([](platform::Socket* socket, HTTPServer* h) { return new MyHTTPConnection(socket, h); });
        s->setDocumentRoot(QString::fromStdString(fixture->share()));
        if (!s->start()) std::abort();
        return s;
    }();
    (void)app;
    if (size < 1) return 0;
    fixture->reset();
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const fuzzsupport::SessionResult r = fuzzsupport::runSession(server->port(), input, data[0], 10000);
    if (std::getenv("KESTREL_FUZZ_SHOW")) std::fprintf(stderr, "%s\n", r.received.c_str()); // one input's session
    if (!r.ended) __builtin_trap(); // a client that stopped sending is never kept waiting for
    if (r.received.find(fuzzsupport::kSecret) != std::string::npos) __builtin_trap();
    if (!fixture->outsideIntact()) __builtin_trap();
    return 0;
}
