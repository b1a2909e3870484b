// Serves a folder as the shared Documents folder over FTP and HTTP until it is stopped (SIGINT or SIGTERM).
//   share-host ROOT FTP-PORT HTTP-PORT
// A port of 0 picks a free one. Once both listen it prints "ftp PORT" and "http PORT" lines and "ready".
// KESTREL_SHARE_FTP_ENCODING names the FTP text encoding (an iconv name; UTF-8 unless set).
// KESTREL_SHARE_TXT gives the web share's Bonjour TXT record as "key=value" pairs separated by ";".
#include "platform/foundation/Paths.h"
#include "sharing/FtpServer.h"
#include "sharing/MyHTTPConnection.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_signalPipe[2];
void onSignal(int) {
    const char c = 1;
    (void)!::write(g_signalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: share-host ROOT FTP-PORT HTTP-PORT\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN); // a write past a file-size limit fails instead of ending the process
    const QString root = QString::fromLocal8Bit(argv[1]);
    platform::setDocumentsPathForTesting(argv[1]);

    FtpServer ftp(std::atoi(argv[2]), root, nullptr);
    if (const char* enc = std::getenv("KESTREL_SHARE_FTP_ENCODING")) ftp.setClientEncoding(enc);
    ftp.setChangeRoot(true);
    if (!ftp.isListening()) {
        std::fprintf(stderr, "share-host: FTP: %s\n", qPrintable(ftp.listenError()));
        return 1;
    }
    HTTPServer http;
    http.setType(QStringLiteral("_http._tcp."));
    http.setConnectionClass([](platform::Socket* s, HTTPServer* server) { return new MyHTTPConnection(s, server); });
    http.setDocumentRoot(root);
    http.setPort(static_cast<quint16>(std::atoi(argv[3])));
    if (const char* txt = std::getenv("KESTREL_SHARE_TXT")) {
        QMap<QString, QByteArray> record;
        for (const QString& pair : QString::fromUtf8(txt).split(u';', Qt::SkipEmptyParts))
            record.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1).toUtf8());
        http.setTXTRecordDictionary(record);
    }
    QString error;
    if (!http.start(&error)) {
        std::fprintf(stderr, "share-host: HTTP: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("ftp %u\nhttp %u\nready\n", ftp.listeningPort(), http.port());
    std::fflush(stdout);

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return 1;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        ftp.stopFtpServer();
        http.stop();
        app.quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    return app.exec();
}
