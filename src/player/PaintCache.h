#pragma once
// Keeps what a button or label over the picture painted, and paints that image again while nothing about the control
// has changed.
//
// A control that lies over the playing picture is painted again with every new picture under it: a styled button or a
// label lays out and draws its text and icon each time, several times the cost of blending the kept image. The image
// is made again on the first paint after anything about the control changed: any event it receives (hover, press,
// focus, style, font, palette, size, ...) and what its setters change without an event (text, icon, pixmap, state).
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <algorithm>

class QWidget;

class PaintCache : public QObject {
    Q_OBJECT
public:
    // Caches every plain push button and label inside `root` that has no cache yet.
    static void cacheControls(QWidget* root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What the control's painting depends on that can change without an event reaching it.
    struct State {
        QSize size, imageSize;
        qreal dpr = 0;
        int flags = 0;
        QString text;
        qint64 image = 0; // the icon's or pixmap's cache key
        int layout[4] = {};
        bool operator==(const State& o) const {
            return size == o.size && imageSize == o.imageSize && dpr == o.dpr && flags == o.flags && image == o.image &&
                   std::equal(layout, layout + 4, o.layout) && text == o.text;
        }
    };

    explicit PaintCache(QWidget* control);
    State state() const;
    void keepImage();

    QWidget* const m_control;
    QImage m_image;
    State m_state;
    bool m_rendering = false;
    bool m_scheduled = false;
};
