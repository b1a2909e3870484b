#pragma once
// Hands the stores the path utilities and the folder locks of the media library (they cannot link against it).

// Fills the stores' hooks with ExtChecker and FolderUtils. Call once at start-up, before ReadInformation.
void installLibraryStoreServices();
