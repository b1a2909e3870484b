#pragma once
// A live map of what is on screen, for driving the real program from outside (GUI tests with xdotool): while it
// runs, the file named by $KESTREL_WIDGET_MAP holds one JSON object per visible named widget (object name, class,
// text, tag, rectangle in screen coordinates), refreshed a few times a second. Nothing is written without the
// variable.
#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform {

class WidgetMap : public QObject {
    Q_OBJECT
public:
    // Starts writing when $KESTREL_WIDGET_MAP is set; returns the object (owned by the application) or none.
    static WidgetMap* startFromEnvironment();
    // The map as text now (one JSON document).
    static QByteArray snapshot();

    ~WidgetMap() override;

private:
    explicit WidgetMap(const QString& path);
    void write();
    void writeLoop();
    QString m_path;
    QByteArray m_last;
    // The file is written on a thread of its own: replacing it can wait on the disk, which the window must not.
    // The newest map waits there; an older one not yet written is skipped.
    std::mutex m_lock;
    std::condition_variable m_wake;
    QByteArray m_pending;
    bool m_hasPending = false;
    bool m_stop = false;
    std::thread m_writer;
};

} // namespace platform
