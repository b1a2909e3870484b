#pragma once
// Hands the player screen the library's play-list rules (FolderUtils). Call once at start-up.
void installPlayListServices();
