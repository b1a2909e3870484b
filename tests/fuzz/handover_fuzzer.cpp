// libFuzzer target for URLs handed over by other programs: the scheme test, the product-scheme parser, the INBOX
// name and the command-line arguments. The input is one URL text; NUL bytes split it into arguments.
#include "platform/foundation/UrlHandover.h"
#include "shell/HandedOverURL.h"

#include <QStringList>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString text = QString::fromUtf8(bytes);
    const QUrl url(text);
    (void)shell::classifyHandedOverURL(url, QStringLiteral("abc123"), QStringLiteral("/home/u/Documents"));
    if (auto request = shell::parseProductURL(url.toString(QUrl::FullyEncoded))) {
        if (request->media.isEmpty()) std::abort();
    }
    if (auto request = shell::parseProductURL(text)) {
        if (request->media.isEmpty()) std::abort();
    }
    (void)shell::removePercentEscapes(text);
    const QString name = shell::inboxItemName(url);
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String(".")) std::abort();
    QStringList args{QStringLiteral("kestrel")};
    for (const QByteArray& part : bytes.split('\0'))
        args << QString::fromUtf8(part);
    (void)platform::UrlHandover::urlsFromArguments(args);
    return 0;
}
