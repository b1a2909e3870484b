#pragma once
// A progress view that reveals its image as a pie sector: it starts at the top and grows clockwise with the value
// (0 shows nothing, 1 the whole circle). The view has no background of its own.
#include <QImage>
#include <QWidget>

class CircleProgress : public QWidget {
    Q_OBJECT
public:
    explicit CircleProgress(QWidget* parent = nullptr);
    CircleProgress(const QRect& frame, QWidget* parent = nullptr);

    float value() const { return m_value; }
    // Stores the revealed fraction and redraws.
    void setValue(float value);
    const QImage& image() const { return m_image; }
    void setImage(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_value = 0;
    QImage m_image;
};
