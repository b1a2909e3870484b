// The process entry: start the application and show the main window.
#include <QApplication>
#include <QMainWindow>

#include "FolderView/LibraryServices.h"
#include "shell/SettingValue.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    // The stores reach the library's paths, locks and thumbnails through hooks.
    installLibraryStoreServices();
    // Settings and per-file records are loaded (and created or migrated) before anything is shown.
    ReadInformation();

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kestrel"));
    window.resize(768, 1024);
    window.show();
    return app.exec();
}
