// The image output's hand-over: render() gives the picture to the surface's converter thread and the main thread
// paints what comes back. What stays on screen after a burst of pictures is the newest one, and the paused picture
// follows colour adjustment, flipping and a resize.
#include "engine/RenderView.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <vector>

namespace {

// A 64 x 32 picture: luma `left` on the left half, `right` on the right half, neutral chroma.
struct Picture {
    static constexpr int w = 64, h = 32;
    std::vector<uint8_t> y = std::vector<uint8_t>(w * h), uv = std::vector<uint8_t>(w / 2 * h / 2, 128);
    void fill(int left, int right) {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                y[r * w + c] = static_cast<uint8_t>(c < w / 2 ? left : right);
    }
};

// Grey of a limited-range luma sample in RGB.
int grey(int luma) {
    return static_cast<int>((luma - 16) * 255.0 / 219.0 + 0.5);
}

void expectHalves(const QImage& shown, int left, int right) {
    ASSERT_FALSE(shown.isNull());
    const int y = shown.height() / 2;
    // Away from the middle edge, which a sharp scaler lets ring a little.
    for (const int x : {4, shown.width() / 4, shown.width() * 2 / 5}) {
        EXPECT_NEAR(shown.pixelColor(x, y).green(), left, 6) << "x " << x;
        EXPECT_NEAR(shown.pixelColor(shown.width() - 1 - x, y).green(), right, 6) << "x " << shown.width() - 1 - x;
    }
}

} // namespace

TEST(SurfaceHandover, ShowsTheNewestPictureAndFollowsChanges) {
    ResetSettingValue();
    GetGlobalValue()->clear();
    QWidget parent;
    parent.resize(320, 160);
    RenderView view(&parent, RenderView::ImageOutput);
    view.initRenderer();
    view.setScalingMode(1); // stretch: the view fills its parent
    view.setFormat(Picture::w, Picture::h, Picture::w, 1.0f);
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));

    // A burst with no event processing in between, as the frame loop hands pictures over faster than they are
    // converted: the last one handed over is the one that stays.
    Picture p;
    for (int i = 0; i < 40; ++i) {
        p.fill(20 + 4 * i, 20 + 4 * i);
        view.updateTextureYUV(p.y.data(), p.uv.data(), p.uv.data());
        view.render();
    }
    p.fill(60, 200);
    view.updateTextureYUV(p.y.data(), p.uv.data(), p.uv.data());
    const int before = view.presentedCount();
    view.render();
    ASSERT_TRUE(testsupport::runUntil([&] { return view.presentedCount() > before; }, 10000));
    // Later hand-overs of the burst may still be painted; the grab waits for the newest.
    const QImage shown = view.grabPicture();
    EXPECT_EQ(shown.size(), QSize(320, 160));
    expectHalves(shown, grey(60), grey(200));

    // The paused picture, redrawn after a change (as the colour popup and the settings do).
    struct Step {
        const char* name;
        float brightness; // colour value 0 (0 neutral, -0.25 halves)
        bool flip;
        QSize parentSize;
        int left, right;
    } steps[] = {
        {"darker", -0.25f, false, {320, 160}, grey(60) / 2, grey(200) / 2},
        {"flipped", 0, true, {320, 160}, grey(200), grey(60)},
        {"resized", 0, true, {400, 100}, grey(200), grey(60)},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        GetGlobalValue()->colorEnabled = s.brightness != 0 ? 1 : 0;
        GetGlobalValue()->colorValues[0] = s.brightness;
        view.setFlip(s.flip, false);
        parent.resize(s.parentSize);
        view.layoutSubviews();
        const int n = view.presentedCount();
        view.render();
        ASSERT_TRUE(testsupport::runUntil([&] { return view.presentedCount() > n; }, 10000));
        const QImage now = view.grabPicture();
        EXPECT_EQ(now.size(), s.parentSize);
        expectHalves(now, s.left, s.right);
    }
    GetGlobalValue()->colorEnabled = 0;
    GetGlobalValue()->colorValues[0] = 0;
}
