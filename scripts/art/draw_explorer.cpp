// Draws the library screens' flat artwork (bar buttons, row icons, check boxes, played bars, grid placeholders,
// extension icons) into resources/images. Build and run by hand when the artwork changes:
//   g++ -std=c++20 -fPIC draw_explorer.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/draw_explorer
//   QT_QPA_PLATFORM=offscreen /tmp/draw_explorer ../../resources/images
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace {

// The red of ticks, the filled check box and the "red" played bar. draw_menutab.cpp keeps its own
// copy of this value for selected tabs, and of kDim's value for the others, so a change here must
// be repeated there to keep the two sets alike.
const QColor kAccent(224, 67, 58);
const QColor kIcon(210, 210, 216);
const QColor kDim(150, 150, 158);
// Set once at the start of main, before the first save(), which reads it for each picture. Saving
// creates files but no folders, so the folder must already exist.
QString g_out;

using Draw = std::function<void(QPainter&)>;

// Pictures are drawn at their point size (1 point = 1 pixel), in a box of w × h points.
void save(const QString& name, int w, int h, const Draw& draw) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without this fill the areas that draw leaves open would
    // show leftovers instead of being clear.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    // The 9 is on Qt's quality scale of 0 to 100, where a low value means stronger compression for
    // PNG; the pixels come out the same at each setting.
    img.save(g_out + "/" + name + ".png", "PNG", 9);
}

// Round caps make a stroke reach half the pen width beyond its end points: a line from 8 to 28
// with a width of 3 covers 6.5 to 29.5. Coordinates near a picture's edge have to leave room for
// that.
QPen pen(QColor c, double w) {
    QPen pe(c, w);
    pe.setCapStyle(Qt::RoundCap);
    pe.setJoinStyle(Qt::RoundJoin);
    return pe;
}

// Draws a folder in one colour with a lighter front. The outline climbs from the body's top edge
// at 45 % of the width to the tab's top at 38 %, and the tab takes 18 % of the height. For the 26
// × 20 folder at (9, 24) the tab is 3.6 high, the body starts at 27.6 and the front runs from
// 30.48 down to 44.
void folderShape(QPainter& p, QRectF r, QColor fill) {
    QPainterPath path;
    const double tab = r.height() * 0.18;
    path.moveTo(r.left(), r.top() + tab);
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.right(), r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.45, r.top() + tab);
    path.lineTo(r.left() + r.width() * 0.38, r.top());
    path.lineTo(r.left(), r.top());
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(path);
    p.setBrush(fill.lighter(118));
    p.drawRect(QRectF(r.left(), r.top() + tab * 1.8, r.width(), r.height() - tab * 1.8));
}

void padlock(QPainter& p, QRectF r, QColor c) {
    p.setPen(pen(c, r.width() * 0.12));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so 0
    // to 180 * 16 is the upper half. The arc's box is 0.7 of the height, which puts its ends at
    // 0.35, where the two legs start.
    p.drawArc(QRectF(r.left() + r.width() * 0.22, r.top(), r.width() * 0.56, r.height() * 0.7), 0, 180 * 16);
    p.drawLine(QPointF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.35),
               QPointF(r.left() + r.width() * 0.22, r.top() + r.height() * 0.5));
    p.drawLine(QPointF(r.left() + r.width() * 0.78, r.top() + r.height() * 0.35),
               QPointF(r.left() + r.width() * 0.78, r.top() + r.height() * 0.5));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    // The body starts at 0.45 of the height while the legs run down to 0.5, so they overlap and no
    // gap shows.
    p.drawRoundedRect(QRectF(r.left() + r.width() * 0.08, r.top() + r.height() * 0.45, r.width() * 0.84,
                             r.height() * 0.55),
                      r.width() * 0.08, r.width() * 0.08);
}

// Draws a page with its top right corner cut off and, for a non-empty label, a coloured band with
// the label in capitals. With an empty label band is not used, so a caller may pass any colour.
void fileShape(QPainter& p, QRectF r, QColor c, const QString& label, QColor band) {
    QPainterPath path;
    const double fold = r.width() * 0.3;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(path);
    if (!label.isEmpty()) {
        p.setBrush(band);
        // The band starts 3 points left of the page and ends 1 point before its right edge. For
        // the 22 wide page at x = 11 it covers 8 to 32, so the picture needs that room on the
        // left.
        const QRectF bandRect(r.left() - 3, r.top() + r.height() * 0.52, r.width() + 2, r.height() * 0.3);
        p.drawRoundedRect(bandRect, 2, 2);
        QFont f(QStringLiteral("DejaVu Sans"));
        f.setBold(true);
        // Labels of four letters, such as M2TS or FLAC, get 6 pixels to take less of the band's
        // width; three or fewer get 7.
        f.setPixelSize(label.size() > 3 ? 6 : 7);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(bandRect, Qt::AlignCenter, label.toUpper());
    }
}

void film(QPainter& p, QRectF r, QColor c) {
    p.setPen(pen(c, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, 5, 5);
    QPainterPath t;
    const QPointF m = r.center();
    t.moveTo(m.x() - r.width() * 0.12, m.y() - r.height() * 0.2);
    t.lineTo(m.x() + r.width() * 0.16, m.y());
    t.lineTo(m.x() - r.width() * 0.12, m.y() + r.height() * 0.2);
    t.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(t);
}

void note(QPainter& p, QRectF r, QColor c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    const double s = r.width();
    p.drawEllipse(QRectF(r.left() + s * 0.1, r.top() + s * 0.62, s * 0.3, s * 0.24));
    p.drawEllipse(QRectF(r.left() + s * 0.58, r.top() + s * 0.54, s * 0.3, s * 0.24));
    p.setPen(pen(c, s * 0.07));
    // Each stem stands just inside the right edge of its note head: 0.38 against 0.4, and 0.86
    // against 0.88. The third line joins the tops of the two stems.
    p.drawLine(QPointF(r.left() + s * 0.38, r.top() + s * 0.72), QPointF(r.left() + s * 0.38, r.top() + s * 0.16));
    p.drawLine(QPointF(r.left() + s * 0.86, r.top() + s * 0.64), QPointF(r.left() + s * 0.86, r.top() + s * 0.08));
    p.drawLine(QPointF(r.left() + s * 0.38, r.top() + s * 0.16), QPointF(r.left() + s * 0.86, r.top() + s * 0.08));
}

} // namespace

int main(int argc, char** argv) {
    // The application object must exist before text is drawn, because Qt's fonts depend on it;
    // with the offscreen platform no display is needed.
    QGuiApplication app(argc, argv);
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The names are fixed by their users: FileView.cpp loads
    // 002_explorer_list_thumb_bigicon_folder_ipad.png by name, for example, so a picture renamed
    // here must be renamed there too.
    const QString e = QStringLiteral("002_explorer_");

    // Bottom-bar buttons (36 × 36 points).
    save(e + "bottom_button_back_iphone", 36, 36, [](QPainter& p) {
        p.setPen(pen(kIcon, 3));
        p.drawPolyline(QPolygonF{{21, 9}, {12, 18}, {21, 27}});
    });
    save(e + "bottom_button_search", 36, 36, [](QPainter& p) { // sort: three bars of falling length
        p.setPen(pen(kIcon, 3));
        p.drawLine(QPointF(8, 11), QPointF(28, 11));
        p.drawLine(QPointF(8, 18), QPointF(22, 18));
        p.drawLine(QPointF(8, 25), QPointF(16, 25));
    });
    save(e + "bottom_button_refresh", 36, 36, [](QPainter& p) {
        p.setPen(pen(kIcon, 3));
        // The arc starts at 60 degrees and runs 280 counter-clockwise to 340, which leaves a gap
        // of 80 on the right. The arrowhead is filled without a pen over the starting end, near
        // (22.5, 10.2).
        p.drawArc(QRectF(9, 9, 18, 18), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(kIcon);
        p.drawPolygon(QPolygonF{{20, 4}, {27, 10}, {18, 13}});
    });
    save(e + "bottom_button_folder", 36, 36, [](QPainter& p) {
        folderShape(p, QRectF(6, 9, 24, 19), kIcon);
        p.setPen(pen(QColor(40, 40, 44), 2.5));
        p.drawLine(QPointF(18, 15), QPointF(18, 25));
        p.drawLine(QPointF(13, 20), QPointF(23, 20));
    });
    // Returns the drawing function for one state; on is captured by value, so the function stays
    // valid after selectAll has returned.
    auto selectAll = [](bool on) {
        return [on](QPainter& p) {
            p.setPen(pen(on ? kAccent : kIcon, 2.5));
            p.setBrush(on ? kAccent : Qt::NoBrush);
            p.drawRoundedRect(QRectF(8, 8, 20, 20), 4, 4);
            p.setPen(pen(on ? Qt::white : kIcon, 2.5));
            p.drawPolyline(QPolygonF{{12, 18}, {16.5, 22.5}, {24, 13}});
        };
    };
    save(e + "bottom_button_selectall", 36, 36, selectAll(false));
    save(e + "bottom_button_selectall2", 36, 36, selectAll(true));
    save(e + "bottom_button_filemove", 36, 36, [](QPainter& p) {
        folderShape(p, QRectF(5, 10, 24, 19), kDim);
        p.setPen(pen(kIcon, 3));
        p.drawLine(QPointF(15, 20), QPointF(31, 20));
        p.drawPolyline(QPolygonF{{26, 15}, {31, 20}, {26, 25}});
    });
    save(e + "bottom_button_trash", 36, 36, [](QPainter& p) {
        p.setPen(pen(kIcon, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(8, 11), QPointF(28, 11));
        p.drawLine(QPointF(15, 8), QPointF(21, 8));
        p.drawRoundedRect(QRectF(11, 13, 14, 16), 2, 2);
        p.drawLine(QPointF(16, 17), QPointF(16, 25));
        p.drawLine(QPointF(20, 17), QPointF(20, 25));
    });
    save(e + "bottom_button_lock", 34, 34, [](QPainter& p) { padlock(p, QRectF(9, 7, 16, 20), kIcon); });
    save(e + "bottom_button_lock2e", 34, 34, [](QPainter& p) { padlock(p, QRectF(9, 7, 16, 20), kAccent); });
    save(e + "list_thumb_viewthumb", 36, 36, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kIcon);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                p.drawRoundedRect(QRectF(8 + c * 11, 8 + r * 11, 9, 9), 2, 2);
    });
    save(e + "list_thumb_viewlist", 36, 36, [](QPainter& p) {
        p.setPen(pen(kIcon, 3));
        for (int i = 0; i < 3; ++i) {
            p.drawPoint(QPointF(9, 11 + i * 7));
            p.drawLine(QPointF(14, 11 + i * 7), QPointF(28, 11 + i * 7));
        }
    });
    save(e + "top_edit", 36, 36, [](QPainter& p) { // pencil
        p.setPen(pen(kIcon, 2.5));
        p.drawLine(QPointF(10, 26), QPointF(24, 12));
        p.drawLine(QPointF(22, 10), QPointF(26, 14));
        p.drawLine(QPointF(10, 26), QPointF(9, 27));
    });
    save(e + "top_icon_done", 36, 36, [](QPainter& p) {
        p.setPen(pen(kAccent, 3.5));
        p.drawPolyline(QPolygonF{{9, 18}, {15, 24}, {27, 11}});
    });

    // Row parts (list mode).
    save(e + "icon_folder", 44, 66, [](QPainter& p) { folderShape(p, QRectF(9, 24, 26, 20), QColor(206, 160, 72)); });
    save(e + "edit_list_icon_lockfolder", 44, 66, [](QPainter& p) {
        folderShape(p, QRectF(9, 24, 26, 20), QColor(150, 120, 60));
        padlock(p, QRectF(17, 28, 10, 13), Qt::white);
    });
    save(e + "list_back", 44, 66, [](QPainter& p) {
        p.setPen(pen(kIcon, 3));
        p.drawPolyline(QPolygonF{{25, 24}, {17, 33}, {25, 42}});
    });
    save(e + "edit_check1", 44, 66, [](QPainter& p) {
        p.setPen(pen(kDim, 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(13, 24, 18, 18));
    });
    save(e + "edit_check2", 44, 66, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QRectF(13, 24, 18, 18));
        p.setPen(pen(Qt::white, 2.2));
        p.drawPolyline(QPolygonF{{17, 33}, {21, 37}, {27, 29}});
    });
    save(e + "fileinfo_sectline", 1, 12, [](QPainter& p) { p.fillRect(QRectF(0, 0, 1, 12), QColor(90, 92, 98)); });
    for (auto [name, color] : {std::pair{"darkgray", QColor(70, 70, 74)}, std::pair{"lightgray", QColor(170, 170, 176)},
                               std::pair{"red", kAccent}}) {
        const QColor c = color;
        save(e + "runtime_line_" + name, 112, 1, [c](QPainter& p) { p.fillRect(QRectF(0, 0, 112, 1), c); });
        save(e + "runtime_point_" + name, 7, 7, [c](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QRectF(0.5, 0.5, 6, 6));
        });
    }
    save(e + "runtime_point_blank", 7, 7, [](QPainter& p) {
        p.setPen(pen(QColor(110, 110, 116), 1));
        p.setBrush(Qt::NoBrush);
        // A pen of 1 straddles the rectangle's edge, so the ring from 1 to 6 covers 0.5 to 6.5,
        // the same outer size as the filled points.
        p.drawEllipse(QRectF(1, 1, 5, 5));
    });
    save(e + "folderinfo_icon_date", 17, 17, [](QPainter& p) {
        p.setPen(pen(kDim, 1.3));
        p.drawRoundedRect(QRectF(3, 4, 11, 10), 1.5, 1.5);
        p.drawLine(QPointF(3, 7), QPointF(14, 7));
    });
    save(e + "folderinfo_icon_folder", 17, 17, [](QPainter& p) { folderShape(p, QRectF(3, 4, 11, 9), kDim); });
    save(e + "folderinfo_icon_file", 17, 17,
         [](QPainter& p) { fileShape(p, QRectF(4, 3, 9, 11), kDim, QString(), kDim); });
    save(e + "button_more_arrow", 22, 24, [](QPainter& p) {
        p.setPen(pen(kDim, 2));
        p.drawPolyline(QPolygonF{{9, 7}, {14, 12}, {9, 17}});
    });
    save(e + "editmode_button_rename", 44, 44, [](QPainter& p) {
        p.setPen(pen(kIcon, 2.2));
        p.drawLine(QPointF(14, 30), QPointF(28, 16));
        p.drawLine(QPointF(26, 14), QPointF(30, 18));
        p.drawLine(QPointF(12, 32), QPointF(20, 32));
    });
    save(e + "editmode_button_lock", 44, 44, [](QPainter& p) { padlock(p, QRectF(15, 12, 14, 19), kIcon); });
    save(e + "editmode_button_lock_solve", 44, 44, [](QPainter& p) {
        p.setPen(pen(kAccent, 2.2));
        p.setBrush(Qt::NoBrush);
        // The shackle of an open lock: the arc runs from 20 to 180 degrees and stops at y = 16.5
        // on the left, while the body starts at 20, so neither end touches it.
        p.drawArc(QRectF(18, 10, 12, 13), 20 * 16, 160 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawRoundedRect(QRectF(14, 20, 16, 12), 2, 2);
    });

    // Extension icons.
    const QColor video(92, 132, 210), music(204, 120, 60), sub(110, 170, 100), other(120, 120, 128);
    const char* videos[] = {"avi", "mkv", "wmv", "mpg", "rm", "vob", "dat", "ogm", "rmvb", "flv", "mts",
                            "m2ts", "asf", "mov", "3gp", "mp4", "m4v"};
    const char* musics[] = {"mp3", "m4a", "wav", "wma", "flac", "ape"};
    const char* subs[] = {"srt", "smi", "txt", "ass"};
    // The extension is both the end of the file name and the label, so "mkv" gives
    // iconmedia_mkv.png with MKV on its band. A new extension needs only an entry in the list
    // whose colour it should have.
    auto ext = [&](const char* name, QColor band) {
        save(e + "iconmedia_" + name, 44, 66, [name, band](QPainter& p) {
            fileShape(p, QRectF(11, 20, 22, 27), QColor(226, 226, 230), QString::fromLatin1(name), band);
        });
    };
    for (const char* n : videos) ext(n, video);
    for (const char* n : musics) ext(n, music);
    for (const char* n : subs) ext(n, sub);
    save(e + "iconmedia_unknown", 44, 66,
         [&](QPainter& p) { fileShape(p, QRectF(11, 20, 22, 27), QColor(190, 190, 196), QString(), other); });

    // The small kind icons ("icon_" + kind), 32 × 32 points, and the two folder pictures.
    const std::pair<const char*, const char*> kinds[] = {
        {"video_AVI", "avi"}, {"video_MKV", "mkv"}, {"video_WMV", "wmv"}, {"video_MPG", "mpg"}, {"video", ""},
        {"video_MOV", "mov"}, {"video_MP4", "mp4"}, {"video_VOB", "vob"}, {"video_RM", "rm"},   {"video_OGM", "ogm"},
        {"video_M4V", "m4v"}, {"video_ASF", "asf"}, {"video_K3G", "k3g"}, {"audio_MP3", "mp3"}, {"audio", ""},
        {"Sub_SRT", "srt"},   {"Sub_SMI", "smi"},   {"Sub_TXT", "txt"},   {"Sub_ASS", "ass"},
    };
    for (auto [kind, label] : kinds) {
        const QString k = QString::fromLatin1(kind);
        // The beginning of the kind decides the colour, with capitals told apart from small
        // letters: audio_MP3 gets the music colour, Sub_SRT the subtitle colour, and a kind with
        // another beginning, such as video_K3G, the video colour.
        const QColor band = k.startsWith("audio") ? music : k.startsWith("Sub") ? sub : video;
        save(QStringLiteral("icon_") + k, 32, 32, [label, band](QPainter& p) {
            fileShape(p, QRectF(6, 3, 20, 26), QColor(226, 226, 230), QString::fromLatin1(label), band);
            // For the kinds with an empty label, "video" and "audio", fileShape has drawn no band,
            // so a dot carries the colour instead.
            if (!*label) {
                p.setPen(Qt::NoPen);
                p.setBrush(band);
                p.drawEllipse(QRectF(11, 14, 10, 10));
            }
        });
    }
    save(QStringLiteral("icon_ETC"), 32, 32,
         [&](QPainter& p) { fileShape(p, QRectF(6, 3, 20, 26), QColor(190, 190, 196), QString(), other); });
    for (const char* name : {"icon_folder", "ex_icon_folder"})
        save(QString::fromLatin1(name), 32, 32,
             [](QPainter& p) { folderShape(p, QRectF(3, 6, 26, 20), QColor(206, 160, 72)); });

    // Grid pictures.
    for (auto [suffix, w, h] : {std::tuple{"_ipad", 230, 112}, std::tuple{"_iphone", 143, 86}}) {
        // The shapes are given for a height of 112 and scaled by s: 1 for the pad, 86 / 112 or
        // about 0.77 for the phone, where the 80 × 62 folder becomes about 61 × 48. The divisor is
        // a double because a whole-number division would give 0.
        const double s = h / 112.0;
        save(e + "list_thumb_bigicon_folder" + suffix, w, h, [w, h, s](QPainter& p) {
            folderShape(p, QRectF(w / 2.0 - 40 * s, h / 2.0 - 30 * s, 80 * s, 62 * s), QColor(206, 160, 72));
        });
        save(e + "list_thumb_bigicon_folder2" + suffix, w, h, [w, h, s](QPainter& p) {
            folderShape(p, QRectF(w / 2.0 - 40 * s, h / 2.0 - 30 * s, 80 * s, 62 * s), QColor(150, 120, 60));
            padlock(p, QRectF(w / 2.0 - 12 * s, h / 2.0 - 14 * s, 24 * s, 32 * s), Qt::white);
        });
        save(e + "list_thumb_bigicon_video" + suffix, w, h, [w, h, s](QPainter& p) {
            // The video and music placeholders fill their whole picture, unlike the folders, which
            // leave the background clear.
            p.fillRect(QRectF(0, 0, w, h), QColor(34, 34, 38));
            film(p, QRectF(w / 2.0 - 30 * s, h / 2.0 - 22 * s, 60 * s, 44 * s), QColor(120, 120, 128));
        });
        save(e + "list_thumb_bigicon_music" + suffix, w, h, [w, h, s](QPainter& p) {
            p.fillRect(QRectF(0, 0, w, h), QColor(34, 34, 38));
            note(p, QRectF(w / 2.0 - 25 * s, h / 2.0 - 25 * s, 50 * s, 50 * s), QColor(120, 120, 128));
        });
        save(e + "edit_thumb_icon_folder" + suffix, w, h, [w, h, s](QPainter& p) {
            folderShape(p, QRectF(w / 2.0 - 40 * s, h / 2.0 - 30 * s, 80 * s, 62 * s), QColor(206, 160, 72));
        });
    }
    save(e + "list_thumb_mediaframe_ipad", 230, 112, [](QPainter& p) {
        p.setPen(QPen(QColor(0, 0, 0, 120), 2));
        p.setBrush(Qt::NoBrush);
        // A pen of 2 reaches 1 point to each side of the rectangle, so the inset of 1 keeps the
        // whole frame in the picture: it covers 0 to 230 and 0 to 112.
        p.drawRect(QRectF(1, 1, 228, 110));
    });
    save(e + "list_back_iphone", 143, 209, [](QPainter& p) {
        p.setPen(pen(kIcon, 4));
        p.drawPolyline(QPolygonF{{80, 50}, {62, 70}, {80, 90}});
    });
    return 0;
}
