#pragma once
// Where a download keeps its partial file (the internal folder of Documents, under a name made from the remote file's
// URL and the target); its folder is made, so that a test can put a partial file there as an interrupted download
// leaves it. `user` is the login's user name of a job that logs in (FTP and WebDAV jobs with a user).
#include "ResourceExplorer/KSExplorer.h"
#include "platform/foundation/Paths.h"

#include <sys/xattr.h>

#include <string>

inline std::string partialOf(const std::string& url, const std::string& target, const char* user = nullptr) {
    const std::string path = ex_partial_path(ex_partial_source(url, user), target);
    platform::makeDirectories(path.substr(0, path.rfind('/')));
    return path;
}

// What a partial file was fetched against, as the download that left it keeps it (ex_length_record for a server known
// by the file's length). False on a file system without user attributes.
inline bool keepPartialRecord(const std::string& path, const std::string& record) {
    return ::setxattr(path.c_str(), "user.kestrel.validator", record.data(), record.size(), 0) == 0;
}
