#pragma once
// Moving files and folders the way the file manager of the original platform does: an existing target is never
// replaced (POSIX rename would silently replace a file or an empty folder).
#include <string>

namespace platform {

// Moves src to dst; false with errno set when dst exists (EEXIST), src is missing, dst lies inside src (EINVAL), or
// the move fails. Across file systems the item is copied (symbolic links as links) and the source removed once the
// copy is complete; a source that then cannot be removed fails the move (a folder's complete copy stays).
bool moveItem(const std::string& src, const std::string& dst);

// Renames within one file system without replacing an entry at `to`; false with errno set (EEXIST when `to` is
// there). On a file system that refuses RENAME_NOREPLACE (NFS, CIFS, most FUSE ones) a file or link is renamed by a
// hard link and an unlink; a folder, or a file where hard links are refused, first takes the name with an empty entry
// of its own (a folder, a file made with O_EXCL) and then renames over it. A program that overwrites the name in the
// instant before that rename, rather than creating it exclusively, can still be replaced there.
bool renameNoReplace(const std::string& from, const std::string& to);

// Renames `from` to `folder`/`name`, or, when that name is taken, to the first free one of "stem (1).ext",
// "stem (2).ext", ... ("video (1).mp4"). Nothing is ever replaced. The name it got, or the empty text (errno set)
// when none could be taken.
std::string renameToFreeName(const std::string& from, const std::string& folder, const std::string& name);

// The n-th name renameToFreeName tries (0: the name itself); a numbered name stays within 255 bytes.
std::string freeNameCandidate(const std::string& name, int n);

// Gives the open file `fd` the name `folder`/`name`, or the first free numbered one, as renameToFreeName does: the
// file named is the one the descriptor holds, whatever paths name meanwhile. It is linked there; where hard links are
// refused, `path` is renamed there instead while it still names that file. Across file systems, or when no path names
// the file any more, its bytes are copied into a new file of the folder, which takes the name once complete. The name
// it got, or the empty text (errno set; nothing of its own is left in the folder).
std::string linkToFreeName(int fd, const std::string& path, const std::string& folder, const std::string& name);

} // namespace platform
