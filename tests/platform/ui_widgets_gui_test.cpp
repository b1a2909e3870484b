// The UI layer's widgets driven by real input events: alerts, action sheets, popovers, the table view and the
// gesture recognizers.
#include "platform/ui/Alert.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Gestures.h"
#include "platform/ui/Popover.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using platform::Idiom;
using testsupport::runUntil;
using testsupport::ScreenFixture;

namespace {

// A click where the window would deliver it: on the topmost widget under the point.
void clickAt(QWidget* window, const QPoint& pos) {
    QWidget* target = window->childAt(pos);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, pos));
}

void sendMouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
    QMouseEvent e(type, pos, w->mapToGlobal(pos), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Press, move in steps, release: a finger drawn across the view. A quick drag sends its steps one after another
// (with pauses between them, a stall of a loaded machine could make it too slow for a swipe); a slow one holds each
// step at least msPerStep.
void drag(QWidget* w, QPointF from, QPointF to, int steps = 5, int msPerStep = 0) {
    sendMouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i) {
        if (msPerStep > 0) QTest::qWait(msPerStep);
        sendMouse(w, QEvent::MouseMove, from + (to - from) * (double(i) / steps), Qt::LeftButton);
    }
    sendMouse(w, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

class AlertLog : public platform::AlertDelegate, public platform::ActionSheetDelegate {
public:
    QStringList events;
    void willPresentAlert(platform::Alert*) override { events << "willPresent"; }
    void alertClickedButtonAtIndex(platform::Alert*, int i) override { events << QString("clicked%1").arg(i); }
    void alertDidDismissWithButtonIndex(platform::Alert*, int i) override { events << QString("dismissed%1").arg(i); }
    void actionSheetClickedButtonAtIndex(platform::ActionSheet*, int i) override {
        events << QString("sheet%1").arg(i);
    }
    void actionSheetDidDismissWithButtonIndex(platform::ActionSheet*, int i) override {
        events << QString("sheetDismissed%1").arg(i);
    }
};

// Two sections of numbered rows; counts the cells it had to make. Each row handed out takes `costMs` of work.
class Rows : public platform::TableViewDataSource, public platform::TableViewDelegate {
public:
    QList<int> counts{30, 30};
    int made = 0;
    int costMs = 0;
    QList<platform::IndexPath> selected;
    QList<platform::IndexPath> deleted;
    int numberOfSections(platform::TableView*) override { return static_cast<int>(counts.size()); }
    int numberOfRows(platform::TableView*, int section) override { return counts[section]; }
    QString titleForHeader(platform::TableView*, int section) override { return QString("Section %1").arg(section); }
    platform::TableViewCell* cellForRow(platform::TableView* table, const platform::IndexPath& ip) override {
        QElapsedTimer spent;
        spent.start();
        while (spent.elapsed() < costMs) {
        }
        auto* cell = table->dequeueReusableCell("Row");
        if (!cell) {
            cell = new platform::TableViewCell("Row");
            ++made;
        }
        cell->textLabel()->setText(QString("%1.%2").arg(ip.section).arg(ip.row));
        return cell;
    }
    bool canEditRow(platform::TableView*, const platform::IndexPath& ip) override { return ip.row % 2 == 0; }
    void commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                            const platform::IndexPath& ip) override {
        if (style == platform::CellEditingStyle::Delete) {
            deleted << ip;
            counts[ip.section]--;
            table->reloadData();
        }
    }
    void didSelectRow(platform::TableView*, const platform::IndexPath& ip) override { selected << ip; }
};

} // namespace

TEST(AlertTest, ButtonsReportTheirIndex) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    AlertLog log;
    QPointer<platform::Alert> alert = new platform::Alert("Title", "Message", &log, "Cancel", {"OK", "Later"});
    EXPECT_EQ(alert->cancelButtonIndex(), 0);
    EXPECT_EQ(alert->numberOfButtons(), 3);
    alert->show();
    QCoreApplication::processEvents();
    ASSERT_EQ(platform::Alert::visibleAlerts(), QList<platform::Alert*>{alert.data()});
    EXPECT_EQ(log.events, QStringList{"willPresent"});
    QWidget* dialog = alert->dialog();
    EXPECT_EQ(dialog->parentWidget(), screen.window());
    EXPECT_EQ(dialog->geometry(), screen.window()->rect()) << "over the whole window";
    auto* ok = dialog->findChild<QPushButton*>("alertButton1");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), "OK");
    // Through the window, as a real touch would go.
    clickAt(screen.window(), ok->mapTo(screen.window(), ok->rect().center()));
    EXPECT_EQ(log.events, (QStringList{"willPresent", "clicked1", "dismissed1"}));
    EXPECT_TRUE(platform::Alert::visibleAlerts().isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alert.isNull());
}

TEST(ActionSheetTest, IndexesAndCancelByTouchingOutside) {
    ScreenFixture screen({Idiom::Pad, 768, 1024, ""});
    AlertLog log;
    auto* sheet = new platform::ActionSheet("Choose", &log, "Cancel", "Delete", {"Rename", "Move"});
    EXPECT_EQ(sheet->destructiveButtonIndex(), 0);
    EXPECT_EQ(sheet->buttonTitleAtIndex(1), "Rename");
    EXPECT_EQ(sheet->cancelButtonIndex(), 3);
    sheet->setTag(7);
    sheet->showFromRect(QRect(100, 100, 40, 40), screen.window());
    QCoreApplication::processEvents();
    auto* move = sheet->sheet()->findChild<QPushButton*>("sheetButton2");
    clickAt(screen.window(), move->mapTo(screen.window(), move->rect().center()));
    EXPECT_EQ(log.events, (QStringList{"sheet2", "sheetDismissed2"}));

    log.events.clear();
    auto* other = new platform::ActionSheet(QString(), &log, "Cancel", QString(), {"One"});
    other->showInView(screen.window());
    QCoreApplication::processEvents();
    EXPECT_EQ(platform::ActionSheet::visibleSheets().size(), 1);
    clickAt(screen.window(), QPoint(384, 100));
    EXPECT_EQ(log.events, (QStringList{"sheet1", "sheetDismissed1"})) << "the cancel index";
}

TEST(PopoverTest, OutsideTouchClosesAndTellsTheDelegate) {
    ScreenFixture screen({Idiom::Pad, 768, 1024, ""});
    struct Log : platform::PopoverDelegate {
        int dismissed = 0;
        void popoverDidDismiss(platform::Popover*) override { ++dismissed; }
    } log;
    platform::Popover popover(new platform::ViewController);
    popover.setDelegate(&log);
    popover.setPopoverContentSize(QSize(300, 200));
    popover.presentFromRect(QRect(400, 100, 40, 40), screen.window(), platform::ArrowUp, false);
    QCoreApplication::processEvents();
    ASSERT_TRUE(popover.isPopoverVisible());
    QRect panel = popover.panel()->geometry();
    EXPECT_EQ(panel.size(), QSize(300, 200));
    EXPECT_EQ(panel.top(), 148) << "below the spot";
    EXPECT_NEAR(panel.center().x(), 420, 1);
    // A touch inside the panel keeps it.
    clickAt(screen.window(), panel.center());
    EXPECT_TRUE(popover.isPopoverVisible());
    clickAt(screen.window(), QPoint(50, 900));
    EXPECT_FALSE(popover.isPopoverVisible());
    EXPECT_EQ(log.dismissed, 1);
    // Closing from code does not tell the delegate.
    popover.presentFromRect(QRect(400, 100, 40, 40), screen.window(), platform::ArrowAny, false);
    popover.dismissPopoverAnimated(false);
    EXPECT_FALSE(popover.isPopoverVisible());
    EXPECT_EQ(log.dismissed, 1);
}

TEST(TableViewTest, SectionsReuseSelectionAndEditing) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    Rows rows;
    platform::TableView table(screen.window());
    table.setGeometry(0, 20, 375, 440);
    table.show();
    table.setDataSource(&rows);
    table.setDelegate(&rows);
    table.reloadData();
    QCoreApplication::processEvents();
    EXPECT_EQ(table.numberOfSections(), 2);
    EXPECT_EQ(table.contentSize().height(), 2 * 22 + 60 * 44) << "headers of 22 and rows of 44";
    EXPECT_EQ(table.rectForRow({1, 0}).top(), 22 + 30 * 44 + 22);
    // Only the rows in sight have cells.
    EXPECT_LE(rows.made, 12);
    EXPECT_NE(table.cellForRow({0, 0}), nullptr);
    EXPECT_EQ(table.cellForRow({1, 0}), nullptr);
    int madeBefore = rows.made;
    table.setContentOffset(QPoint(0, 30 * 44));
    QCoreApplication::processEvents();
    ASSERT_NE(table.cellForRow({1, 0}), nullptr);
    EXPECT_EQ(table.cellForRow({1, 0})->textLabel()->text(), "1.0");
    EXPECT_LE(rows.made - madeBefore, 2) << "scrolled-away cells are reused";

    // A touch on a row selects it.
    QRect r = table.rectForRow({1, 2}).translated(0, -table.contentOffset().y());
    clickAt(screen.window(), table.viewport()->mapTo(screen.window(), r.center()));
    EXPECT_EQ(rows.selected, (QList<platform::IndexPath>{{1, 2}}));
    EXPECT_TRUE(table.cellForRow({1, 2})->isSelected());
    // A drag is not a touch.
    QWidget* cell = table.cellForRow({1, 3});
    drag(cell, QPointF(20, 20), QPointF(20, 60));
    EXPECT_EQ(rows.selected.size(), 1);

    // Editing: even rows show a delete button, which deletes.
    table.setEditing(true);
    auto* del = table.cellForRow({1, 2})->findChild<QPushButton*>("deleteButton");
    ASSERT_NE(del, nullptr);
    EXPECT_TRUE(del->isVisible());
    auto* none = table.cellForRow({1, 3})->findChild<QPushButton*>("deleteButton");
    EXPECT_TRUE(none == nullptr || !none->isVisible());
    clickAt(screen.window(), del->mapTo(screen.window(), del->rect().center()));
    EXPECT_EQ(rows.deleted, (QList<platform::IndexPath>{{1, 2}}));
    EXPECT_EQ(table.numberOfRows(1), 29);
}

TEST(TableViewTest, RowBudgetHoldsForAWholeTurn) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    Rows rows;
    rows.costMs = 4;
    platform::TableView table(screen.window());
    table.setGeometry(0, 20, 375, 440);
    table.setRowBudget(10);
    table.show();
    table.setDataSource(&rows);
    // Two passes in one turn, as a new list laid out and then resized: together they make what fits the budget
    // (at 4 ms a cell: the first, then two more before 10 ms are spent), not a budget's worth each.
    table.reloadData();
    table.resize(360, 440);
    EXPECT_GE(rows.made, 1);
    EXPECT_LE(rows.made, 3);
    // The rest follow in later turns, until every row in sight has its cell.
    ASSERT_TRUE(runUntil([&] { return table.cellForRow({0, 8}) != nullptr; }));
    EXPECT_EQ(table.cellForRow({0, 0})->textLabel()->text(), "0.0");
    // In a later turn, a jump to rows far away: cells taken from the reuse pool count as well (each is filled and
    // shown again).
    QCoreApplication::processEvents();
    table.setContentOffset(QPoint(0, 22 + 30 * 44));
    int placed = 0;
    for (int r = 0; r < 10; ++r)
        placed += table.cellForRow({1, r}) != nullptr;
    EXPECT_GE(placed, 1);
    EXPECT_LE(placed, 3);
    ASSERT_TRUE(runUntil([&] { return table.cellForRow({1, 8}) != nullptr; }));
    EXPECT_EQ(table.cellForRow({1, 8})->textLabel()->text(), "1.8");
}

TEST(Gestures, TapsAndDoubleTaps) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    QWidget view(screen.window());
    view.setGeometry(0, 100, 375, 300);
    view.show();
    int singles = 0, doubles = 0;
    auto* single = new platform::TapGestureRecognizer(&view, [&](platform::GestureRecognizer* g) {
        if (g->state() == platform::GestureState::Ended) ++singles;
    });
    auto* dbl = new platform::TapGestureRecognizer(
        &view,
        [&](platform::GestureRecognizer* g) {
            if (g->state() == platform::GestureState::Ended) ++doubles;
        },
        2);
    single->requireGestureRecognizerToFail(dbl);

    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_EQ(singles, 0) << "waits for the double tap to fail";
    ASSERT_TRUE(runUntil([&] { return singles == 1; }, 20000));
    EXPECT_EQ(single->locationInView(), QPointF(50, 50));
    EXPECT_EQ(doubles, 0);

    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(60, 60));
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(61, 60), 50);
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(singles, 1) << "a double tap is no single tap";

    // A press that wanders off is no tap.
    drag(&view, QPointF(10, 10), QPointF(100, 10));
    EXPECT_EQ(singles, 1);

    // The next single tap is the second one, at its own place: neither the double tap nor the wandering press left
    // a single tap behind to come before it.
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(200, 200));
    ASSERT_TRUE(runUntil([&] { return singles >= 2; }, 60000));
    EXPECT_EQ(singles, 2);
    EXPECT_EQ(single->locationInView(), QPointF(200, 200));
    EXPECT_EQ(doubles, 1);
}

TEST(Gestures, SwipePanLongPressAndPinch) {
    ScreenFixture screen({Idiom::Phone, 375, 667, ""});
    QWidget view(screen.window());
    view.setGeometry(0, 100, 375, 300);
    view.show();
    int rights = 0, lefts = 0;
    new platform::SwipeGestureRecognizer(
        &view, [&](platform::GestureRecognizer*) { ++rights; }, platform::SwipeRight);
    new platform::SwipeGestureRecognizer(
        &view, [&](platform::GestureRecognizer*) { ++lefts; }, platform::SwipeLeft);
    QList<platform::GestureState> pan;
    QPointF translation;
    auto* panner = new platform::PanGestureRecognizer(&view, [&](platform::GestureRecognizer* g) {
        pan << g->state();
        translation = static_cast<platform::PanGestureRecognizer*>(g)->translation();
    });
    drag(&view, QPointF(50, 150), QPointF(200, 150));
    EXPECT_EQ(rights, 1);
    EXPECT_EQ(lefts, 0);
    ASSERT_GE(pan.size(), 3);
    EXPECT_EQ(pan.first(), platform::GestureState::Began);
    EXPECT_EQ(pan.last(), platform::GestureState::Ended);
    EXPECT_EQ(translation, QPointF(150, 0));
    EXPECT_GT(panner->velocity().x(), 0);

    // A slow drag is a pan but no swipe.
    pan.clear();
    drag(&view, QPointF(200, 150), QPointF(100, 150), 8, 100);
    EXPECT_EQ(lefts, 0);
    EXPECT_EQ(pan.last(), platform::GestureState::Ended);
    EXPECT_EQ(translation, QPointF(-100, 0));
    panner->setEnabled(false);

    QList<platform::GestureState> press;
    new platform::LongPressGestureRecognizer(
        &view, [&](platform::GestureRecognizer* g) { press << g->state(); }, 0.3);
    // The press begins only once it has been held for its time: after a mark of half that time set at the press.
    sendMouse(&view, QEvent::MouseButtonPress, QPointF(100, 100), Qt::LeftButton);
    testsupport::Mark halfway(150);
    EXPECT_TRUE(press.isEmpty());
    ASSERT_TRUE(runUntil([&] { return !press.isEmpty(); }, 60000));
    EXPECT_TRUE(halfway.passed()) << "the press began before half its time";
    EXPECT_EQ(press.first(), platform::GestureState::Began);
    sendMouse(&view, QEvent::MouseButtonRelease, QPointF(100, 100), Qt::NoButton);
    EXPECT_EQ(press.last(), platform::GestureState::Ended);

    QList<double> scales;
    platform::GestureState last = platform::GestureState::Possible;
    new platform::PinchGestureRecognizer(&view, [&](platform::GestureRecognizer* g) {
        scales << static_cast<platform::PinchGestureRecognizer*>(g)->scale();
        last = g->state();
    });
    for (int i = 0; i < 2; ++i) {
        QWheelEvent wheel(QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(&view, &wheel);
    }
    ASSERT_EQ(scales.size(), 2);
    EXPECT_NEAR(scales[1], 1.21, 1e-9) << "two zoom steps of 1.1";
    // Ctrl+wheel has no end event: a short pause ends the pinch.
    ASSERT_TRUE(runUntil([&] { return last == platform::GestureState::Ended; }, 20000));
    EXPECT_NEAR(scales.last(), 1.21, 1e-9);
}
