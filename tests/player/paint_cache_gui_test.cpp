// Buttons and labels over the picture keep what they painted: whatever changes about them (or under them) shows at
// once, the same as a control painted afresh.
#include "player/PaintCache.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

// A stand-in for the picture: a plain colour that changes.
class Backdrop : public QWidget {
public:
    using QWidget::QWidget;
    // Assigning this schedules no repaint. The new colour appears the next time the widget is
    // painted, which the test forces with grab().
    QColor colour = QColor(200, 40, 40);

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), colour); }
};

// The pixels outside the circle stay transparent, so the backdrop shows through around an icon or
// a label picture.
QPixmap swatch(QColor c) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setBrush(c);
    p.drawEllipse(1, 1, 14, 14);
    return pm;
}

// The raw pointers own nothing: each control is a child of root, which deletes it when the panel
// goes.
struct Panel {
    QWidget root;
    Backdrop* backdrop;
    QPushButton* button;
    QLabel* label;
    // x keeps two panels apart on screen: at 0 and 240, with a width of 220, a gap of 20 pixels is
    // left.
    explicit Panel(int x) {
        root.setGeometry(x, 0, 220, 120);
        // Created first, so it lies beneath the button and the label, which are later siblings.
        backdrop = new Backdrop(&root);
        backdrop->setGeometry(root.rect());
        button = new QPushButton(QStringLiteral("speed"), &root);
        button->setFlat(true);
        // The background is transparent so the backdrop stays part of the result, and each state
        // has its own text colour so that pressing or disabling alters pixels.
        button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: white; }"
                                             "QPushButton:pressed { color: yellow; }"
                                             "QPushButton:disabled { color: gray; }"));
        button->setIcon(QIcon(swatch(Qt::green)));
        button->setGeometry(10, 10, 100, 40);
        label = new QLabel(QStringLiteral("1.00x"), &root);
        label->setStyleSheet(QStringLiteral("color: white;"));
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(10, 60, 100, 30);
        root.show();
    }
};

// Two identical panels take the same changes, but only one goes through PaintCache; the other is
// the reference for each comparison.
TEST(PaintCache, AControlShowsEveryChangeAtOnceAsIfPaintedAfresh) {
    Panel cached(0), plain(240);
    PaintCache::cacheControls(&cached.root);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cached.root));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain.root));

    // The changes add up, so order matters: the button is still disabled when it is moved, and
    // hiding the label comes last because no later change to it could be seen.
    const std::vector<std::pair<const char*, std::function<void(Panel&)>>> changes = {
        {"nothing (a new picture under it)", [](Panel& p) { p.backdrop->colour = QColor(20, 90, 200); }},
        {"button text", [](Panel& p) { p.button->setText(QStringLiteral("sub")); }},
        {"button icon", [](Panel& p) { p.button->setIcon(QIcon(swatch(Qt::magenta))); }},
        {"button held down", [](Panel& p) { p.button->setDown(true); }},
        {"button let go", [](Panel& p) { p.button->setDown(false); }},
        {"button disabled", [](Panel& p) { p.button->setEnabled(false); }},
        {"button moved and resized", [](Panel& p) { p.button->setGeometry(20, 5, 120, 50); }},
        {"label text", [](Panel& p) { p.label->setText(QStringLiteral("2.00x")); }},
        {"label colour", [](Panel& p) { p.label->setStyleSheet(QStringLiteral("color: rgb(255,210,90);")); }},
        {"label font",
         [](Panel& p) {
             QFont f = p.label->font();
             f.setPixelSize(18);
             f.setBold(true);
             p.label->setFont(f);
         }},
        {"label alignment", [](Panel& p) { p.label->setAlignment(Qt::AlignRight | Qt::AlignVCenter); }},
        {"label picture", [](Panel& p) { p.label->setPixmap(swatch(Qt::cyan)); }},
        {"label hidden", [](Panel& p) { p.label->hide(); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Each control has kept its image of the last state before the change.
        QApplication::processEvents();
        QApplication::processEvents();
        change(cached);
        change(plain);
        // No events are processed between the change and this grab, so an outdated image has no
        // chance to be replaced first.
        const QImage before = cached.root.grab().toImage(), expected = plain.root.grab().toImage();
        EXPECT_EQ(before, expected) << "the change did not show at once";
        QApplication::processEvents(); // the image is made again
        QApplication::processEvents();
        // Only the backdrop changes here, to the same colour in both panels. darker(110) divides
        // the brightness by 1.1, so 200 becomes about 182, and an image that had taken in the old
        // backdrop would differ from the reference.
        cached.backdrop->colour = plain.backdrop->colour = cached.backdrop->colour.darker(110);
        EXPECT_EQ(cached.root.grab().toImage(), plain.root.grab().toImage()) << "the image made again is wrong";
    }
}

} // namespace
