#pragma once
// Readers of one ASS "Dialogue:" line.
#include "player/ASSDialogue.h"

#include <cstddef>

// Reads layer, start and end into `dialogue` and returns the byte offset of the Text field (after the ninth
// comma counted from the first ":"), or -1 when the line does not have the fields. The text is left in place.
int ASSParserExt(const char* line, size_t length, ASSDialogue* dialogue);
// Fills the whole record from one dialogue string, finding where its text starts by the rules for the line
// shapes the decoders hand out; the text has override blocks as one space and "\N" as a line break.
// Returns 1 when a text start was found, else 0 (the text then stays empty).
int ASSParser(const char* line, size_t length, ASSDialogue* dialogue);
int ASSParser(const char* line, ASSDialogue* dialogue);
