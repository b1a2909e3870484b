// Runs the Bonjour server search and prints every report it makes, one line per server:
//   report <n>
//   server protocol=<n> port=<n> ip=<text> host=<text>
// and "settled <ms>" once every browser has answered and no resolution is running (measured from the start).
// Usage: bonjour-search <seconds> [restart-delay-seconds]
#include "WIFIView/KSSearchDevice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 15;
    if (argc > 2) KSSearchDevice::setRestartDelayForTesting(std::atof(argv[2]));
    KSSearchDevice search;
    QElapsedTimer clock;
    clock.start();
    search.setUpdate_callback([&clock](int32_t count, const KSFoundServer* records) {
        std::printf("report %d at %lld\n", count, static_cast<long long>(clock.elapsed()));
        for (int32_t i = 0; i < count; ++i)
            std::printf("server protocol=%d port=%d ip=%s host=%s\n", records[i].protocol, records[i].port,
                        records[i].ip, records[i].host);
        std::fflush(stdout);
    });
    search.beginSearch();
    bool settled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool now = search.isSettled();
        if (now && !settled) {
            std::printf("settled %lld\n", static_cast<long long>(clock.elapsed()));
            std::fflush(stdout);
        }
        settled = now;
    });
    poll.start(50);
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&] {
        search.endSearch();
        app.quit();
    });
    return app.exec();
}
