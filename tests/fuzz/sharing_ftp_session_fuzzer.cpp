// The FTP share as a client meets it: the input (after its first byte, which picks the client: one that waits for each
// reply, or one that sends all in pieces) is a client's control connection, sent to a real server of this process over
// loopback: logins, path commands, renames, PORT/EPRT/LPRT/PASV/EPSV, REST and transfers. "@P" in the input stands for
// the PORT address of this target's data peer ("127,0,0,1,h,l") and "@E" for its EPRT address ("|1|127.0.0.1|port|");
// the data peer also connects to the ports the server announces in its 227 and 229 replies. Every session must end with
// the server closing once the client stops sending, no byte of a secret next to the share or in its internal data
// folder may come back on any link, and nothing outside the share may change.
#include "ShareSession.h"
#include "platform/net/Socket.h"
#include "sharing/FtpServer.h"

#include <QRegularExpression>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QCoreApplication* app = fuzzsupport::fuzzApp("sharing_ftp_session_fuzzer");
    static auto* fixture = new fuzzsupport::ShareFixture;
    static auto* peer = new fuzzsupport::DataPeer;
    static FtpServer* server = [] {
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
        auto* s = new FtpServer(0, QString::fromStdString(fixture->share()), nullptr);
        if (!s->isListening()) std::abort();
        return s;
    }();
    (void)app;
    if (size < 1) return 0;
    fixture->reset();
    const uint16_t p = peer->port();
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    input = replaced(input, "@P", "127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 0xff));
    input = replaced(input, "@E", "|1|127.0.0.1|" + std::to_string(p) + "|");
    size_t scanned = 0;
    const auto follow = [&](const std::string& received) {
        // Each passive-mode announcement is answered with a connection, as a client would.
        static const QRegularExpression pasv(QStringLiteral("^227 .*\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)"));
        static const QRegularExpression epsv(QStringLiteral("^229 .*\\(\\|\\|\\|(\\d+)\\|\\)"));
        for (size_t end = received.find("\r\n", scanned); end != std::string::npos;
             end = received.find("\r\n", scanned)) {
            const QString line = QString::fromUtf8(received.data() + scanned, static_cast<qsizetype>(end - scanned));
            scanned = end + 2;
            if (const auto m = pasv.match(line); m.hasMatch())
                peer->connectTo(static_cast<uint16_t>(m.captured(5).toUInt() * 256 + m.captured(6).toUInt()));
            else if (const auto e = epsv.match(line); e.hasMatch())
                peer->connectTo(static_cast<uint16_t>(e.captured(1).toUInt()));
        }
    };
    // The first byte picks the client: one that waits for each reply, or one that sends everything at once.
    const fuzzsupport::SessionResult r =
        data[0] & 1 ? fuzzsupport::runSession(server->listeningPort(), input, data[0], 10000, follow)
                    : fuzzsupport::runCommandSession(server->listeningPort(), input, 100, 20000, follow);
    const std::string links = peer->take(5000);
    if (std::getenv("KESTREL_FUZZ_SHOW")) // what came back, to look at one input's session
        std::fprintf(stderr, "%s\n--- data links:\n%s\n", r.received.c_str(), links.c_str());
    if (!r.ended) __builtin_trap(); // a client that stopped sending is never kept waiting for
    if (r.received.find(fuzzsupport::kSecret) != std::string::npos) __builtin_trap();
    if (links.find(fuzzsupport::kSecret) != std::string::npos) __builtin_trap();
    if (!fixture->outsideIntact()) __builtin_trap();
    return 0;
}
