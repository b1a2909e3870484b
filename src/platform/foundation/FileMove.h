#pragma once
// Moving files and folders the way the file manager of the original platform does: an existing target is never
// replaced (POSIX rename would silently replace a file or an empty folder).
#include <string>

namespace platform {

// Moves src to dst; false when dst exists, src is missing, dst lies inside src, or the move fails. Across file
// systems the item is copied (symbolic links as links) and the source removed once the copy is complete.
bool moveItem(const std::string& src, const std::string& dst);

} // namespace platform
