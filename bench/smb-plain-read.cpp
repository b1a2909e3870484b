// smb-plain-read URL: the reference reader of bench/netfile-read for SMB. Reads a whole file with libsmbclient alone,
// one context and 1 MiB reads in a loop, and writes it to standard output, as a program that needs nothing else
// would. The URL carries the credentials, percent-encoded (smb://user:password@host:port/share/path).
#include <libsmbclient.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

std::string g_user, g_password;

std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void auth(SMBCCTX*, const char*, const char*, char*, int, char* un, int unlen, char* pw, int pwlen) {
    std::snprintf(un, static_cast<size_t>(unlen), "%s", g_user.c_str());
    std::snprintf(pw, static_cast<size_t>(pwlen), "%s", g_password.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smb-plain-read smb://user:password@host:port/share/path\n");
        return 2;
    }
    std::string url = argv[1];
    const size_t at = url.find('@'), start = url.find("//");
    if (at != std::string::npos && start != std::string::npos) {
        const std::string cred = url.substr(start + 2, at - start - 2);
        const size_t colon = cred.find(':');
        g_user = decode(cred.substr(0, colon));
        g_password = colon == std::string::npos ? "" : decode(cred.substr(colon + 1));
        url = "smb://" + url.substr(at + 1);
    }
    SMBCCTX* c = smbc_new_context();
    smbc_setFunctionAuthDataWithContext(c, auth);
    smbc_setOptionUseKerberos(c, 0);
    smbc_setOptionFallbackAfterKerberos(c, 1);
    if (!smbc_init_context(c)) {
        std::perror("smbc_init_context");
        return 1;
    }
    SMBCFILE* f = smbc_getFunctionOpen(c)(c, url.c_str(), O_RDONLY, 0);
    if (!f) {
        std::perror("open");
        return 1;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = smbc_getFunctionRead(c)(c, f, buf.data(), buf.size());
        if (n < 0) {
            std::perror("read");
            return 1;
        }
        if (n == 0) break;
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) return 1;
    }
    smbc_getFunctionClose(c)(c, f);
    smbc_free_context(c, 1);
    return 0;
}
