// The root controller's orientation rule, row by row.
#include "platform/ui/Orientation.h"
#include "shell/MainViewController.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(RootOrientation, MaskTable) {
    struct {
        bool landscape, lock, player, wide;
        int mask;
    } rows[] = {
        {true, false, false, false, 24},  {true, false, true, true, 24},  {true, true, true, true, 0},
        {true, true, true, false, 24},    {true, true, false, true, 24},  {false, true, true, false, 0},
        {false, true, true, true, 0},     {false, true, false, true, 30}, {false, false, true, true, 30},
        {false, false, false, false, 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.landscape << r.lock << r.player << r.wide);
        EXPECT_EQ(shell::rootOrientationMask(r.landscape, r.lock, r.player, r.wide), r.mask);
    }
}

TEST(RootOrientation, PerOrientationQuestion) {
    // Landscape setting off: everything unless the rotation lock holds an open player.
    EXPECT_TRUE(shell::rootShouldAutorotate(OrientationPortrait, false, false, true, false));
    EXPECT_TRUE(shell::rootShouldAutorotate(OrientationPortraitUpsideDown, false, true, false, false));
    EXPECT_FALSE(shell::rootShouldAutorotate(OrientationLandscapeLeft, false, true, true, true));
    // On: only the two landscapes, and none while a locked player is held wide.
    EXPECT_TRUE(shell::rootShouldAutorotate(OrientationLandscapeRight, true, false, false, false));
    EXPECT_TRUE(shell::rootShouldAutorotate(OrientationLandscapeLeft, true, true, true, false));
    EXPECT_FALSE(shell::rootShouldAutorotate(OrientationPortrait, true, false, false, false));
    EXPECT_FALSE(shell::rootShouldAutorotate(OrientationLandscapeRight, true, true, true, true));
}
