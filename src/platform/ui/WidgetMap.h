#pragma once
// A live map of what is on screen, for driving the real program from outside (GUI tests with xdotool): while it
// runs, the file named by $KESTREL_WIDGET_MAP holds one JSON object per visible named widget (object name, class,
// text, tag, rectangle in screen coordinates), refreshed a few times a second. Nothing is written without the
// variable.
#include <QObject>
#include <QString>

namespace platform {

class WidgetMap : public QObject {
    Q_OBJECT
public:
    // Starts writing when $KESTREL_WIDGET_MAP is set; returns the object (owned by the application) or none.
    static WidgetMap* startFromEnvironment();
    // The map as text now (one JSON document).
    static QByteArray snapshot();

private:
    explicit WidgetMap(const QString& path);
    void write();
    QString m_path;
    QByteArray m_last;
};

} // namespace platform
