#pragma once
// Where Kestrel keeps its files.
#include <string>

namespace platform {

// The Documents root: $KESTREL_DOCUMENTS, else $XDG_DATA_HOME/kestrel/Documents
// (~/.local/share/kestrel/Documents). Created on first use. Never the home folder itself.
std::string documentsPath();
// Documents/.__InternalData__, created on first use.
std::string internalDataPath();
// $XDG_CACHE_HOME/kestrel (~/.cache/kestrel), created on first use.
std::string cachesPath();
// Tests point the root elsewhere; an empty path returns to the environment's choice.
void setDocumentsPathForTesting(const std::string& path);

// Creates a folder and its parents; true when it exists afterwards.
bool makeDirectories(const std::string& path);

} // namespace platform
