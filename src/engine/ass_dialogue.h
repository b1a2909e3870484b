#pragma once
// One ASS dialogue line: from external ASS files and from embedded ASS cues of the playback core.
#include <cstdint>

struct ASSDialogue {
    int32_t layer = 0;
    float start = 0;      // seconds
    float end = 0;        // seconds
    char text[1023] = {}; // UTF-8, at most 1022 bytes and a terminating NUL
};
