// libFuzzer target for what the FTP share reads from a client's command line: the first byte picks the client
// encoding, the rest is one line.
#include "sharing/FtpCommandLine.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > ftp::kMaxCommandLine) return 0;
    static const char* const charsets[] = {"UTF-8", "CP1251", "SHIFT_JIS", "EUC-KR"};
    const std::string charset = charsets[data[0] % 4];
    const QByteArray line(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const std::optional<QString> text = ftp::decodeLine(line, charset);
    if (!text) return 0;
    const QStringList words = ftp::splitWords(*text);
    const QString argument = words.value(1);
    ftp::fileNameFromArgs(words);
    ftp::fileNameFromArgs(words, true);
    ftp::parsePortArgument(argument);
    ftp::parseEprtArgument(argument);
    ftp::parseLprtArgument(argument);
    ftp::parseRestArgument(argument);
    ftp::encodeLossy(*text, charset);
    return 0;
}
