#pragma once
// Where a download keeps its partial file (the internal folder of Documents); its folder is made, so that a test can
// put a partial file there as an interrupted download leaves it.
#include "ResourceExplorer/KSExplorer.h"
#include "platform/foundation/Paths.h"

#include <string>

inline std::string partialOf(const std::string& target) {
    const std::string path = ex_partial_path(target);
    platform::makeDirectories(path.substr(0, path.rfind('/')));
    return path;
}
