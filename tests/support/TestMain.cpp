// gtest main with a Qt application, so tests can use the main run loop (dispatchMain, performAfter, timers).
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-test"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
