/*
 * Holds no account: both login queries answer false, each login calls its completion at once with
 * an empty map, the sign of failure, and the account texts stay empty.
 */
#include "netfile/AuthToken.h"

AuthToken& AuthToken::sharedInstance() {
    static AuthToken store;
    return store;
}
bool AuthToken::isDropboxLogin() { return false; }
bool AuthToken::isGoolgeLogin() { return false; }
void AuthToken::dropboxLogin(Completion completion) {
    if (completion)
        completion({});
}
void AuthToken::googleLogin(Completion completion) {
    if (completion)
        completion({});
}
void AuthToken::dropboxLogout() {}
void AuthToken::googleLogout() {}
QString AuthToken::dropboxKeychainPercent() { return {}; }
QString AuthToken::googleKeychainPercent() { return {}; }
