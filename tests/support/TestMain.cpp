// gtest main with a Qt application, so tests can use the main run loop (dispatchMain, performAfter, timers).
#include "platform/foundation/Teardown.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-test"));
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // What the tests closed last may still be going down.
    platform::finishTeardowns();
    return failed;
}
