#pragma once
// One ASS dialogue line; the playback core defines it, since its embedded ASS cues use it too.
#include "engine/ass_dialogue.h"
