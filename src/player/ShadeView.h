#pragma once
// A panel with a backing colour (usually half-transparent black) painted under its children.
//
// Qt's raster engine hands a blend of more than about 96 rows to its thread pool and waits for the pieces; a bar over
// a playing picture is blended again with every picture, and those hand-offs cost more than the blend. The backing is
// therefore painted in bands short enough to stay on the painting thread. A style sheet background would be one blend
// of the whole height.
#include <QColor>
#include <QWidget>

class ShadeView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    void setShade(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_shade = Qt::transparent;
};
