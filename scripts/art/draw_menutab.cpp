// Draws the tab column's button pictures (normal "…00", selected "…01", the player and home buttons) into
// resources/images/menutab. Build and run by hand when they change:
//   g++ -std=c++20 -fPIC draw_menutab.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_menutab
//   QT_QPA_PLATFORM=offscreen /tmp/draw_menutab ../../resources/images/menutab
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <functional>

// The drawing functions work on a grid of 56 × 56 units, whatever the picture's size: the scale
// turns 3 units into 6 pixels in the default 112 pixel picture and into about 4.7 in the 88 pixel
// one. The file format follows from the ending of name, so it must carry ".png".
static void save(const QString& dir, const QString& name, QColor c, std::function<void(QPainter&, QColor)> draw,
                 int w = 112, int h = 112) {
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(w / 56.0, h / 56.0);
    draw(p, c);
    p.end();
    img.save(dir + "/" + name);
}
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QString dir = argv[1];
    QColor off(150, 150, 158), on(224, 67, 58);
    // Sets an outline pen and clears the brush, so a picture that also has filled parts must set
    // its brush again after calling this.
    auto pen = [](QPainter& p, QColor c, double w) {
        QPen pe(c, w);
        pe.setCapStyle(Qt::RoundCap);
        pe.setJoinStyle(Qt::RoundJoin);
        p.setPen(pe);
        p.setBrush(Qt::NoBrush);
    };
    auto media = [&](QPainter& p, QColor c) { // film frame
        pen(p, c, 3);
        p.drawRoundedRect(QRectF(12, 14, 32, 28), 4, 4);
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        // The holes start at y = 17, 23.5, 30 and 36.5; the last ends at 39.5, inside the frame's
        // bottom edge at 42.
        for (int i = 0; i < 4; ++i) {
            p.drawRect(QRectF(15, 17 + i * 6.5, 3, 3));
            p.drawRect(QRectF(38, 17 + i * 6.5, 3, 3));
        }
        QPainterPath t;
        t.moveTo(24, 21);
        t.lineTo(34, 28);
        t.lineTo(24, 35);
        t.closeSubpath();
        p.drawPath(t);
    };
    auto wifi = [&](QPainter& p, QColor c) {
        pen(p, c, 3.5);
        // The arcs share the centre (28, 40), where the dot sits; each runs from 45 to 135
        // degrees, so they open upwards.
        for (int r : {8, 15, 22})
            p.drawArc(QRectF(28 - r, 40 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        p.setBrush(c);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(28, 40), 3, 3);
    };
    auto browser = [&](QPainter& p, QColor c) {
        pen(p, c, 3);
        p.drawEllipse(QPointF(28, 28), 15, 15);
        pen(p, c, 2);
        p.drawEllipse(QRectF(21, 13, 14, 30));
        p.drawLine(QPointF(13, 28), QPointF(43, 28));
        // At 7 units above and below its centre the circle of radius 15 reaches about 13.3 to each
        // side, so lines from 15 to 41 end on it.
        p.drawLine(QPointF(15, 21), QPointF(41, 21));
        p.drawLine(QPointF(15, 35), QPointF(41, 35));
    };
    auto setting = [&](QPainter& p, QColor c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        QPainterPath g;
        for (int i = 0; i < 8; ++i) {
            // Saving and restoring the painter gives each tooth a fresh start; otherwise the
            // shifts and turns would add up from one to the next.
            p.save();
            p.translate(28, 28);
            p.rotate(i * 45);
            p.drawRoundedRect(QRectF(-3.5, -17, 7, 8), 1.5, 1.5);
            p.restore();
        }
        p.drawEllipse(QPointF(28, 28), 12, 12);
        // The hole is painted near-black, not cut out, so the background does not show through it.
        p.setBrush(QColor(18, 18, 20));
        p.drawEllipse(QPointF(28, 28), 5, 5);
    };
    auto download = [&](QPainter& p, QColor c) {
        pen(p, c, 3.5);
        p.drawLine(QPointF(28, 12), QPointF(28, 36));
        p.drawLine(QPointF(19, 28), QPointF(28, 37));
        p.drawLine(QPointF(37, 28), QPointF(28, 37));
        p.drawLine(QPointF(14, 44), QPointF(42, 44));
    };
    auto playing = [&](QPainter& p, QColor c) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawEllipse(QPointF(28, 28), 17, 17);
        p.setBrush(QColor(18, 18, 20));
        QPainterPath t;
        t.moveTo(23, 19);
        t.lineTo(37, 28);
        t.lineTo(23, 37);
        t.closeSubpath();
        p.drawPath(t);
    };
    auto home = [&](QPainter& p, QColor c) {
        pen(p, c, 3);
        QPainterPath h;
        h.moveTo(16, 29);
        h.lineTo(28, 18);
        h.lineTo(40, 29);
        p.drawPath(h);
        p.drawRect(QRectF(20, 28, 16, 12));
    };
    // Each base name gives two files, 00 in the off colour and 01 in the on colour. The functions
    // use locals of main by reference, so this table must not outlive them.
    struct {
        const char* base;
        std::function<void(QPainter&, QColor)> f;
    } tabs[] = {{"006_common_menutab_button_1_media_", media},
                {"006_common_menutab_button_2_wifi_", wifi},
                {"006_common_menutab_button_4_browser_", browser},
                {"006_common_menutab_button_3_setting_", setting},
                {"006_common_menutab_button_4_download_", download}};
    for (auto& t : tabs) {
        save(dir, QString(t.base) + "00.png", off, t.f);
        save(dir, QString(t.base) + "01.png", on, t.f);
    }
    save(dir, "006_common_menutab_button_0_playing.png", on, playing);
    save(dir, "006_common_menutab_button_home.png", off, home, 88, 88);
    return 0;
}
