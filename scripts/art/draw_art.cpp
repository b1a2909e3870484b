// Draws Kestrel's flat artwork (welcome pictures, icons, lock, arrows) into resources/images.
// Build and run by hand when the artwork changes:
//   g++ -std=c++20 -fPIC draw_art.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_art
//   QT_QPA_PLATFORM=offscreen /tmp/draw_art ../../resources/images
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

const QColor kBackground(25, 25, 25);
const QColor kPanel(44, 44, 46);
const QColor kPanelLight(64, 64, 68);
const QColor kAccent(224, 67, 58);
const QColor kAccentDark(150, 40, 36);
const QColor kText(236, 236, 236);
QString g_out;

QImage canvas(int w, int h, QColor fill = Qt::transparent) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(fill);
    return img;
}

void save(const QImage& img, const QString& name) {
    img.save(g_out + "/" + name + ".png", "PNG", 9);
}

// The bird: a flat kestrel-like silhouette with swept wings, drawn in a unit box and scaled.
QPainterPath bird() {
    QPainterPath p;
    p.moveTo(0.50, 0.30);
    p.cubicTo(0.42, 0.22, 0.25, 0.12, 0.02, 0.14);
    p.cubicTo(0.20, 0.24, 0.32, 0.34, 0.40, 0.44);
    p.cubicTo(0.42, 0.58, 0.44, 0.72, 0.42, 0.86);
    p.lineTo(0.50, 0.78);
    p.lineTo(0.58, 0.86);
    p.cubicTo(0.56, 0.72, 0.58, 0.58, 0.60, 0.44);
    p.cubicTo(0.68, 0.34, 0.80, 0.24, 0.98, 0.14);
    p.cubicTo(0.75, 0.12, 0.58, 0.22, 0.50, 0.30);
    p.closeSubpath();
    return p;
}

void drawEmblem(QPainter& p, QPointF c, double r) {
    p.setPen(Qt::NoPen);
    p.setBrush(kPanel);
    p.drawEllipse(c, r * 1.45, r * 1.45);
    p.setBrush(kAccentDark);
    p.drawEllipse(c, r * 1.12, r * 1.12);
    p.setBrush(kAccent);
    p.drawEllipse(c, r, r);
    p.save();
    p.translate(c.x() - r * 0.72, c.y() - r * 0.62);
    p.scale(r * 1.44, r * 1.44);
    p.setBrush(kText);
    p.drawPath(bird());
    p.restore();
}

// A welcome picture: dark field, a few flat stripes (a film strip's frames) and the emblem.
void welcome(const QString& name, int w, int h) {
    QImage img = canvas(w, h, kBackground);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    double unit = std::min(w, h) / 10.0;
    p.setBrush(QColor(33, 33, 35));
    for (int i = -2; i < 14; ++i) {
        QPolygonF band;
        double x = i * unit * 1.6;
        band << QPointF(x, h) << QPointF(x + unit * 0.7, h) << QPointF(x + unit * 0.7 + h * 0.6, 0)
             << QPointF(x + h * 0.6, 0);
        p.drawPolygon(band);
    }
    QPointF c(w / 2.0, h / 2.0);
    drawEmblem(p, c, unit * 1.7);
    save(img, name);
}

void caption(const QString& name) {
    QImage img = canvas(320, 70);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f("DejaVu Sans");
    f.setPixelSize(40);
    f.setWeight(QFont::Light);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    p.setFont(f);
    p.setPen(kText);
    p.drawText(QRect(0, 0, 320, 70), Qt::AlignCenter, "KESTREL");
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRect(QRectF(130, 62, 60, 4));
    save(img, name);
}

void icon(const QString& name, int kind) {
    const int s = 56;
    QImage img = canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kAccent, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case 0: { // folder
        QPainterPath f;
        f.moveTo(6, 14);
        f.lineTo(22, 14);
        f.lineTo(27, 19);
        f.lineTo(50, 19);
        f.lineTo(50, 45);
        f.lineTo(6, 45);
        f.closeSubpath();
        p.drawPath(f);
        break;
    }
    case 1: // wi-fi arcs
        for (int i = 0; i < 3; ++i) {
            double r = 10 + i * 10;
            p.drawArc(QRectF(28 - r, 44 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(28, 44), 3, 3);
        break;
    case 2: // globe
        p.drawEllipse(QPointF(28, 28), 21, 21);
        p.drawEllipse(QRectF(19, 7, 18, 42));
        p.drawLine(QPointF(7, 28), QPointF(49, 28));
        break;
    case 3: { // gear
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        QPainterPath g;
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(28, 28);
            p.rotate(i * 45);
            p.drawRoundedRect(QRectF(-5, -24, 10, 12), 2, 2);
            p.restore();
        }
        p.drawEllipse(QPointF(28, 28), 16, 16);
        p.setBrush(Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.drawEllipse(QPointF(28, 28), 7, 7);
        break;
    }
    }
    save(img, name);
}

void lock(const QString& name) {
    QImage img = canvas(80, 96);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kText, 8, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(18, 6, 44, 50), 0, 180 * 16);
    p.drawLine(QPointF(18, 31), QPointF(18, 44));
    p.drawLine(QPointF(62, 31), QPointF(62, 44));
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(6, 42, 68, 50), 8, 8);
    p.setBrush(kBackground);
    p.drawEllipse(QPointF(40, 61), 6, 6);
    p.drawRect(QRectF(37.5, 63, 5, 15));
    save(img, name);
}

void chevron(const QString& name) {
    QImage img = canvas(12, 20);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(160, 160, 164), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF() << QPointF(3, 3) << QPointF(9, 10) << QPointF(3, 17));
    save(img, name);
}

void check(const QString& name) {
    QImage img = canvas(20, 16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kAccent, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF() << QPointF(3, 8) << QPointF(8, 13) << QPointF(17, 3));
    save(img, name);
}

void backspace(const QString& name) {
    QImage img = canvas(40, 28);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kText, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolygon(QPolygonF() << QPointF(2, 14) << QPointF(13, 3) << QPointF(37, 3) << QPointF(37, 25)
                              << QPointF(13, 25));
    p.drawLine(QPointF(19, 9), QPointF(29, 19));
    p.drawLine(QPointF(29, 9), QPointF(19, 19));
    save(img, name);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    g_out = argc > 1 ? argv[1] : ".";
    QDir().mkpath(g_out);
    welcome("001_welcome_bg_portrait_iphone", 420, 360);
    welcome("001_welcome_bg_portrait_iphone-568h@2x", 420, 450);
    welcome("001_welcome_bg_landscape_iphone", 450, 420);
    welcome("001_welcome_bg_landscape_iphone-568h@2x", 450, 420);
    welcome("001_welcome_bg_portrait_ipad", 640, 1100);
    welcome("001_welcome_bg_landscape_ipad", 900, 800);
    caption("001_welcome_caption");
    icon("001_welcome_icon_library", 0);
    icon("001_welcome_icon_network", 1);
    icon("001_welcome_icon_browser", 2);
    icon("001_welcome_icon_settings", 3);
    lock("002_password_lock");
    backspace("002_password_backspace");
    chevron("003_wifi_setting_button_more_iphone");
    check("004_setting_menu_content_icon_check");
    return 0;
}
