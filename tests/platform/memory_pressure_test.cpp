#include "platform/ui/AppLifecycle.h"
#include "platform/ui/MemoryPressure.h"
#include "support/TestSupport.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using platform::AppLifecycle;
using platform::MemoryPressureMonitor;

namespace {

// A loopback TCP connection: urgent data sent on one end raises POLLPRI on the other, as a pressure report does on
// the kernel's file.
struct UrgentPair {
    int sender = -1, receiver = -1;
    UrgentPair() {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(server, 1);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
        sender = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
        receiver = ::accept(server, nullptr, nullptr);
        ::close(server);
    }
    ~UrgentPair() {
        ::close(sender);
        ::close(receiver);
    }
    void report() const { ASSERT_EQ(::send(sender, "!", 1, MSG_OOB), 1); }
    // Takes the urgent byte, so the condition is over.
    void clear() const {
        char c;
        ::recv(receiver, &c, 1, MSG_OOB);
    }
};

struct CountingDelegate : platform::ApplicationDelegate {
    int warnings = 0;
    void applicationDidReceiveMemoryWarning() override { ++warnings; }
};

} // namespace

TEST(MemoryPressure, EachReportIsOneMemoryWarning) {
    CountingDelegate delegate;
    platform::ApplicationDelegate* before = AppLifecycle::shared().delegate();
    AppLifecycle::shared().setDelegate(&delegate);
    QSignalSpy warnings(&AppLifecycle::shared(), &AppLifecycle::didReceiveMemoryWarning);
    UrgentPair pair;
    MemoryPressureMonitor monitor;
    monitor.watchDescriptor(pair.receiver);
    QSignalSpy reports(&monitor, &MemoryPressureMonitor::pressureReported);

    pair.report();
    ASSERT_TRUE(reports.wait(20000));
    EXPECT_EQ(warnings.size(), 1);
    EXPECT_EQ(delegate.warnings, 1);
    // The next report, after the first has been taken, is the next warning.
    pair.clear();
    pair.report();
    ASSERT_TRUE(reports.wait(20000));
    EXPECT_EQ(warnings.size(), 2);
    EXPECT_EQ(delegate.warnings, 2);
    AppLifecycle::shared().setDelegate(before);
}

TEST(MemoryPressure, WithoutPressureInformationNothingIsWatched) {
    QTemporaryDir dir;
    MemoryPressureMonitor missing(dir.filePath("no-such-file"));
    EXPECT_FALSE(missing.start());
    EXPECT_FALSE(missing.isWatching());
    // A kernel that refuses the trigger (a malformed one here) is the same.
    if (::access(MemoryPressureMonitor::kDefaultPath, W_OK) == 0) {
        MemoryPressureMonitor refused(QString::fromLatin1(MemoryPressureMonitor::kDefaultPath), "none 1 1");
        EXPECT_FALSE(refused.start());
        EXPECT_FALSE(refused.isWatching());
    }
}

TEST(MemoryPressure, TheKernelTakesTheDefaultTrigger) {
    if (::access(MemoryPressureMonitor::kDefaultPath, W_OK) != 0) GTEST_SKIP() << "no pressure information here";
    MemoryPressureMonitor monitor;
    EXPECT_TRUE(monitor.start());
    EXPECT_TRUE(monitor.isWatching());
}
