#pragma once
// Whole-file replacement that never leaves half a file behind.
#include <cstddef>
#include <string>

namespace platform {

// Writes data to a temporary file in the same folder, flushes it to disk and renames it over path.
// On any failure (full disk, no permission) the previous file stays as it was and false is returned.
// The new file gets `mode` (0600 for files that hold account data).
bool writeFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = 0644);
inline bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode = 0644) {
    return writeFileAtomically(path, data.data(), data.size(), mode);
}

// Reads a whole file, or its first maxBytes; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out, size_t maxBytes = static_cast<size_t>(-1));

} // namespace platform
