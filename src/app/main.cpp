// The process entry: start the application and show the main window.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Kestrel"));
    window.resize(768, 1024);
    window.show();
    return app.exec();
}
