/*
 * Numbers the interface orientations and gives each known one a mask bit at the position of its
 * value, so a mask admits an orientation when mask & (1 << orientation) is not zero.
 */
#pragma once
// Interface orientations and the masks screens answer with (the numbers screens and settings use).
namespace platform {

enum InterfaceOrientation : int {
    // Its bit would be 1 << 0, which none of the masks below contains.
    OrientationUnknown = 0,
    OrientationPortrait = 1,
    OrientationPortraitUpsideDown = 2,
    OrientationLandscapeRight = 3,
    OrientationLandscapeLeft = 4,
};

enum InterfaceOrientationMask : int {
    MaskPortrait = 1 << OrientationPortrait,                     // 2
    MaskPortraitUpsideDown = 1 << OrientationPortraitUpsideDown, // 4
    MaskLandscapeRight = 1 << OrientationLandscapeRight,         // 8
    MaskLandscapeLeft = 1 << OrientationLandscapeLeft,           // 16
    MaskLandscape = MaskLandscapeLeft | MaskLandscapeRight,      // 24
    MaskAll = MaskPortrait | MaskPortraitUpsideDown | MaskLandscape, // 30
    MaskAllButUpsideDown = MaskPortrait | MaskLandscape,             // 26
};

// An unknown orientation is neither landscape nor portrait, so a false result here does not imply
// that isPortrait is true.
inline bool isLandscape(int orientation) {
    return orientation == OrientationLandscapeLeft || orientation == OrientationLandscapeRight;
}
inline bool isPortrait(int orientation) {
    return orientation == OrientationPortrait || orientation == OrientationPortraitUpsideDown;
}

} // namespace platform
