#pragma once
// An on/off switch of the mobile kind: a rounded track with a knob that slides; touching it flips it.
#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace platform {

class Switch : public QWidget {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);

    bool isOn() const { return m_on; }
    void setOn(bool on, bool animated = false);
    QColor onTintColor() const { return m_onTint; }
    void setOnTintColor(const QColor& color);
    QSize sizeHint() const override { return {51, 31}; }

signals:
    // Only for flips by touch.
    void valueChanged(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_on = false;
    double m_knob = 0; // 0 off .. 1 on
    QColor m_onTint{76, 217, 100};
    QVariantAnimation* m_animation = nullptr;
};

} // namespace platform
