// The video surface on a screen of two device pixels per point: with "Full pixel density" on it draws at two pixels
// per point, with it off at one (scaled up to fill the view), on both outputs, and a change of the setting takes
// effect at the next draw.
#include "engine/RenderView.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Before the test main creates the application: every window of this program is at two pixels per point.
const bool kTwoPixelsPerPoint = [] { return setenv("QT_SCALE_FACTOR", "2", 1) == 0; }();

} // namespace

TEST(SurfaceDensity, FollowsTheFullPixelDensitySetting) {
    ASSERT_TRUE(kTwoPixelsPerPoint);
    ResetSettingValue();
    // A flat grey picture: luma 180, neutral chroma (about 191 in RGB).
    const int pw = 64, ph = 32;
    const std::vector<uint8_t> y(pw * ph, 180), uv(pw / 2 * ph / 2, 128);
    for (const RenderView::Output output : {RenderView::ImageOutput, RenderView::GLOutput}) {
        SCOPED_TRACE(output == RenderView::GLOutput ? "gl" : "image");
        QWidget parent;
        parent.resize(200, 100);
        RenderView view(&parent, output);
        view.initRenderer();
        view.setScalingMode(1);
        view.setFormat(pw, ph, pw, 1.0f);
        parent.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
        ASSERT_DOUBLE_EQ(view.devicePixelRatioF(), 2.0);
        if (output == RenderView::GLOutput) {
            view.render();
            ASSERT_TRUE(testsupport::runUntil([&] { return view.renderer()->isReady(); }, 10000));
        }
        view.updateTextureYUV(y.data(), uv.data(), uv.data());
        for (const int full : {1, 0, 1}) {
            SCOPED_TRACE(full ? "full density" : "one pixel per point");
            GetSettingValue()->useRetina = full;
            const int before = view.presentedCount();
            view.render();
            ASSERT_TRUE(testsupport::runUntil([&] { return view.presentedCount() > before; }, 10000));
            EXPECT_EQ(view.drawnSize(), full ? QSize(400, 200) : QSize(200, 100));
            // Either way the picture covers the whole view.
            const QImage shown = view.grabPicture();
            ASSERT_EQ(shown.size(), QSize(400, 200));
            for (const QPoint p : {QPoint(4, 4), QPoint(395, 4), QPoint(4, 195), QPoint(395, 195), QPoint(200, 100)}) {
                const QColor c = shown.pixelColor(p);
                EXPECT_NEAR(c.red(), 191, 8) << p.x() << "," << p.y();
                EXPECT_NEAR(c.green(), 191, 8) << p.x() << "," << p.y();
                EXPECT_NEAR(c.blue(), 191, 8) << p.x() << "," << p.y();
            }
        }
    }
    ResetSettingValue();
}
