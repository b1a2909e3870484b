#pragma once
// The two process-wide records every part of the player shares:
//  - GlobalValue: runtime state, cleared at launch and never saved;
//  - SettingValue: the user's settings, saved byte for byte as ".__InternalData__/settings.dat" in Documents and
//    migrated from older versions of that file at launch.
#include "shell/RecordLayout.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runtime state. Screens, the engine's threads and the background worker all read and write it, so every field is an
// atomic 32-bit word: a reader may see a value a moment old, never a torn one.
struct GlobalValue {
    std::atomic<float> systemVersion; // system version number, e.g. 12.0
    std::atomic<float> videoAspect;   // display aspect of the open video; 4.0 at launch
    std::atomic<int32_t> videoWidth;  // size of the open video
    std::atomic<int32_t> videoHeight;
    std::atomic<int32_t> scalingMode; // scaling mode last applied by the system-player view
    std::atomic<int32_t> cropX;       // picture cut off by the current scaling
    std::atomic<int32_t> cropY;
    std::atomic<int32_t> externalDisplayOn; // TV-out window active, and its size
    std::atomic<int32_t> externalWidth;
    std::atomic<int32_t> externalHeight;
    std::atomic<int32_t> renderOffsetX; // offsets the renderer adds; always 0
    std::atomic<int32_t> renderOffsetY;
    std::atomic<int32_t> inBackground; // 1 while the application is in the background
    std::atomic<int32_t> isPlaying;
    std::atomic<float> mutedVolume;  // system volume saved while the player is muted
    std::atomic<float> renderScaleX; // render scale factors; always 1.0
    std::atomic<float> renderScaleY;
    std::atomic<int32_t> keepAlive; // a sharing server or a download runs
    std::atomic<int32_t> netPlaybackInBackground;
    std::atomic<int32_t> onCellular;
    std::atomic<float> colorValues[8]; // picture colour values of the open file
    std::atomic<int32_t> colorEnabled;
    std::atomic<int32_t> menuShown;
    std::atomic<int32_t> musicMode;
    std::atomic<int32_t> airPlayMute;
    std::atomic<int32_t> audioBoost; // audio boost level of the open file, as an integer
    std::atomic<int32_t> pipActive;
    std::atomic<float> menuSlideWidth; // how far a screen slides aside for the tab menu

    // Sets every field to zero.
    void clear();
};

// The user's settings. The in-memory record mirrors the file, but the file is always written and read field by
// field through settingValueFields(), never as a raw copy of this struct.
struct SettingValue {
    int32_t version;     // file version; every save writes 2013
    int32_t carriedOver; // 1 once a save happens while resetMark is not -1
    int32_t resetMark;   // -1 after the defaults were applied at start-up
    int32_t aspect;      // "Aspect" list index
    int32_t reserved16;
    int32_t decodeMode; // 0 automatic, 1 hardware, 2 software
    int32_t useResume;
    int32_t subtitleEncoding; // SubtitleEncoding of the default subtitle charset
    int32_t tvResolution;     // "TVResolution" list index
    float captionSize;
    int32_t captionOutline;
    int32_t captionColor; // 0 white
    float captionPosition;
    int32_t useRetina;
    int32_t useLandscape;
    int32_t reserved60;
    int32_t useAutoPlayNext;
    int32_t folderSort; // FolderSortMode 0-4
    int32_t swipeLeft;  // GestureAction of each gesture
    int32_t swipeRight;
    int32_t swipeUp;
    int32_t swipeDown;
    int32_t swipe2Left;
    int32_t swipe2Right;
    int32_t swipe2Up;
    int32_t swipe2Down;
    uint8_t reserved104[16];
    int32_t tap1Finger;
    int32_t tap2Finger1;
    int32_t tap2Finger;
    int32_t tap3Finger;
    int32_t useGestureMessage;
    int32_t useMultitasking;
    int32_t useAutoHideMenu;
    int32_t ftpPort;     // 0 means unset
    int32_t httpPort;    // 0 means unset
    int32_t ftpEncoding; // TranslateEncodingValue index 0-21
    int32_t useITunesBackup;
    float closedCaptionSize;
    int32_t closedCaptionOutline;
    int32_t closedCaptionColor;
    float closedCaptionPosition;
    int32_t useHybrid;
    int32_t useCellular;
    uint8_t reserved188[12];
    float brightness;
    uint8_t reserved204[16];
    int32_t rotationLock;
    int32_t flip; // "Flip" list index
    int32_t useDolbyMobile;
    int32_t useHideVolume;
    char browserAddress[2048]; // last address of the web browser, NUL-terminated
};

constexpr size_t kSettingValueSize = 2284; // bytes of "settings.dat"
constexpr int32_t kSettingVersion = 2013;  // written by every save

GlobalValue* GetGlobalValue();
SettingValue* GetSettingValue();

// Launch-time initialisation: clears GlobalValue, loads and migrates the settings, loads the per-file records.
void ReadInformation();
// Loads "settings.dat", migrates older versions and falls back to the defaults when there is no usable file.
void ReadSettingValue();
// Saves SettingValue. The previous file stays whole when the save fails (false is returned and logged).
bool WriteSettingValue();
// Applies the defaults; the fields that are not part of the defaults keep their values.
void ResetSettingValue();
// Sets SettingValue.subtitleEncoding to entry 0 of the group the "custom" text "defaultEncoding" names.
void SetDefaultEncoding();

// The iconv charset name of an FTP text-encoding index; UTF-8 for 0 and for any index outside the table.
const char* TranslateEncodingValue(int32_t index);
constexpr int kTranslateEncodingCount = 22;

// 1 on a tablet, else 0.
int IPadCheck();
// 1 when the main screen is 568 points high, else 0.
int gIsIphone5();

namespace shell {

// Field table of the "settings.dat" image.
const std::vector<FieldDesc>& settingValueFields();
void encodeSettingValue(const SettingValue& value, uint8_t out[kSettingValueSize]);
// Decodes up to kSettingValueSize bytes; bytes past `length` read as zero.
void decodeSettingValue(const uint8_t* in, size_t length, SettingValue& value);
// Brings values read from a file into the ranges their users expect.
void checkSettingRanges(SettingValue& value);

// First i in 0…99 whose group text lookup(i) equals defaultText exactly; -1 when none. lookup answers false for a
// missing key.
int findEncodingGroup(const std::string& defaultText, bool (*lookup)(int i, std::string& text, void* ctx), void* ctx);

std::string settingsFilePath();

} // namespace shell
