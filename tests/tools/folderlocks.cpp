// Drives the folder-lock list from the command line, for checks by other programs.
// The library root comes from KESTREL_DOCUMENTS.
//   folderlocks lock PATH CODE | unlock PATH | move SRC DST | test PATH | check PATH CODE | list
// check answers "right" (exit 0) when CODE opens the lock of PATH, else "wrong" (exit 1).
#include "FolderView/FolderUtils.h"
#include "shell/ShellStores.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: folderlocks lock PATH CODE | unlock PATH | move SRC DST | test PATH | check PATH CODE | list\n");
        return 2;
    }
    const char* command = argv[1];
    auto arg = [&](int i) { return QString::fromUtf8(i < argc ? argv[i] : ""); };
    if (!std::strcmp(command, "lock") && argc == 4) {
        FolderLockList list = FolderUtils::getPasswordList();
        if (FolderUtils::findLock(list, arg(2)) < 0)
            list.append({FolderUtils::lockForm(arg(2)), arg(3)});
        FolderUtils::setPassword(&list);
        return 0;
    }
    if (!std::strcmp(command, "unlock") && argc == 3) {
        FolderUtils::deletePassword(arg(2));
        return 0;
    }
    if (!std::strcmp(command, "move") && argc == 4) {
        FolderUtils::movePassword(arg(2), arg(3));
        return 0;
    }
    if (!std::strcmp(command, "test") && argc == 3) {
        const bool locked = FolderUtils::findLock(FolderUtils::getPasswordList(), arg(2)) >= 0;
        std::printf("%s\n", locked ? "locked" : "unlocked");
        return locked ? 0 : 1;
    }
    if (!std::strcmp(command, "check") && argc == 4) {
        const FolderLockList list = FolderUtils::getPasswordList();
        const int at = FolderUtils::findLock(list, arg(2));
        const bool right = at >= 0 && shell::stores::lockCodeMatches(list[at].password, arg(3));
        std::printf("%s\n", right ? "right" : "wrong");
        return right ? 0 : 1;
    }
    if (!std::strcmp(command, "list") && argc == 2) {
        for (const FolderLockEntry& e : FolderUtils::getPasswordList())
            std::printf("%s\t%s\n", e.path.toUtf8().constData(), e.password.toUtf8().constData());
        return 0;
    }
    std::fprintf(stderr, "folderlocks: bad command\n");
    return 2;
}
