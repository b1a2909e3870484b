// ex-get URL DEST-FOLDER: queues one download through the download runner, prints its progress lines and its end
// state, and exits non-zero on failure. http(s) URLs run as streaming jobs; ftp URLs as FTP jobs (listing the
// folder, then fetching the named file). KESTREL_CA_FILE names extra trusted CA certificates.
#include "WIFIView/Downloader.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace {

class Printer : public DownloaderDelegate {
public:
    void downloadUpdate_downloadedSize(QVariantMap&, int64_t bytes) override {
        std::printf("progress %lld\n", static_cast<long long>(bytes));
        std::fflush(stdout);
    }
    void downloadComplete(QVariantMap&) override { done = true; }
    bool done = false;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ex-get URL DEST-FOLDER\n");
        return 2;
    }
    const QUrl url(QString::fromUtf8(argv[1]));
    auto job = std::make_shared<QVariantMap>();
    (*job)[QStringLiteral("download_folder")] = QString::fromUtf8(argv[2]);
    int64_t size = -1;
    if (url.scheme() == QLatin1String("ftp")) {
        QString path = url.path(QUrl::FullyDecoded);
        const int slash = path.lastIndexOf(u'/');
        (*job)[QStringLiteral("type")] = QStringLiteral("FTP");
        (*job)[QStringLiteral("address")] = url.host();
        (*job)[QStringLiteral("port")] = url.port(21);
        (*job)[QStringLiteral("user")] = url.userName().isEmpty() ? QStringLiteral("anonymous") : url.userName();
        (*job)[QStringLiteral("password")] = url.password();
        (*job)[QStringLiteral("current")] = path.mid(1, slash > 0 ? slash - 1 : 0);
        (*job)[QStringLiteral("name")] = path.mid(slash + 1);
        (*job)[QStringLiteral("encoding")] = 0;
        (*job)[QStringLiteral("passive")] = 2;
        size = 0;
    } else {
        (*job)[QStringLiteral("type")] = QStringLiteral("Streaming");
        (*job)[QStringLiteral("download_url")] = QString::fromUtf8(argv[1]);
    }
    Printer printer;
    Downloader runner;
    runner.delegate = &printer;
    runner.startWithSize(size, job);
    int rc = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (printer.done) {
            std::printf("complete %lld\n", static_cast<long long>(runner.downloaded_size()));
            rc = 0;
            app.quit();
        } else if (runner.isFailed()) {
            std::printf("failed\n");
            app.quit();
        }
    });
    poll.start(50);
    app.exec();
    std::fflush(stdout);
    return rc;
}
