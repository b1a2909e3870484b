#pragma once
// Pieces of the FTP control channel that read client text: line decoding, words, the argument text and the
// arguments of the data-link and restart commands. Pure functions; the fuzz target drives them.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>

namespace ftp {

// Longest command line read, CR LF included; longer lines are answered 500 and dropped.
constexpr qsizetype kMaxCommandLine = 8192;

// Decodes one line (without its CR LF) in `charset`, else as UTF-8; nothing when neither fits. Telnet commands in
// front (IAC IP, IAC DM) are dropped and line-end characters trimmed from both ends.
std::optional<QString> decodeLine(const QByteArray& line, const std::string& charset);
// Splits at every single blank: two blanks in a row give an empty word.
QStringList splitWords(const QString& line);
// Words from 1 on joined by one blank. With skipOption (listings) a leading option word ("-la") is skipped; file
// names may begin with "-".
QString fileNameFromArgs(const QStringList& words, bool skipOption = false);

// PORT h1,h2,h3,h4,p1,p2: the port (fields 5 and 6). Nothing when malformed.
std::optional<uint16_t> parsePortArgument(const QString& argument);
// EPRT |af|address|port|: the port. Nothing when malformed.
std::optional<uint16_t> parseEprtArgument(const QString& argument);
// LPRT af,hal,h1..hN,pal,p1..pN (RFC 1639): the port. Nothing when malformed.
std::optional<uint16_t> parseLprtArgument(const QString& argument);
// REST: a decimal offset that fits in 63 bits. Nothing when malformed.
std::optional<uint64_t> parseRestArgument(const QString& argument);

// Encodes listing text in `charset`; characters it cannot hold become "?".
QByteArray encodeLossy(const QString& text, const std::string& charset);

} // namespace ftp
