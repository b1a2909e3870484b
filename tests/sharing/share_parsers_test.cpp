// The pure pieces of the sharing servers that read client text: FTP arguments, HTTP request lines and ranges, the
// upload name, and the path confinement with a real symlink fixture.
#include "platform/foundation/ConfinedPath.h"
#include "sharing/FtpCommandLine.h"
#include "sharing/HttpMessage.h"
#include "sharing/MyHTTPConnection.h"
#include "sharing/SharePaths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

using http::ByteRange;

TEST(FtpCommandLine, ArgumentsAndAddresses) {
    EXPECT_EQ(ftp::fileNameFromArgs(ftp::splitWords("STOR name with  blanks")), "name with  blanks");
    // The flag makes the call skip option words such as -la. Without it, as for STOR in the next
    // check, a leading dash belongs to the file name.
    EXPECT_EQ(ftp::fileNameFromArgs(ftp::splitWords("LIST -la Movies"), true), "Movies");
    EXPECT_EQ(ftp::fileNameFromArgs(ftp::splitWords("STOR -dash.txt")), "-dash.txt");
    EXPECT_EQ(ftp::fileNameFromArgs(ftp::splitWords("LIST")), "");

    // The last two numbers are the high and low byte of the port: 19 * 256 + 137 = 5001.
    EXPECT_EQ(ftp::parsePortArgument("10,0,0,5,19,137"), 5001);
    EXPECT_EQ(ftp::parseEprtArgument("|1|127.0.0.1|5001|"), 5001);
    EXPECT_EQ(ftp::parseEprtArgument("|2|::1|6000|"), 6000);
    // Family, address length, that many address bytes, port length, port bytes. The IPv6 line has
    // 16 address bytes in place of 4, so the port's place has to be worked out from the length
    // given.
    EXPECT_EQ(ftp::parseLprtArgument("4,4,10,0,0,5,2,19,137"), 5001);
    EXPECT_EQ(ftp::parseLprtArgument("6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,19,137"), 5001);
    // In order: nothing, a number too few, one too many, a value over a byte, port 0, letters, and
    // a negative number.
    for (const char* bad :
         {"", "1,2,3,4,5", "1,2,3,4,5,6,7", "1,2,3,4,256,1", "1,2,3,4,0,0", "a,b,c,d,e,f", "1,2,3,4,-1,5"})
        EXPECT_FALSE(ftp::parsePortArgument(bad)) << bad;
    for (const char* bad : {"", "|1|x|", "|3|x|5|", "|1|x|0|", "|1|x|65536|", "x1x1x1", "|1|x|12a|"})
        EXPECT_FALSE(ftp::parseEprtArgument(bad)) << bad;
    // One port byte missing, a length of 5 for an IPv4 address, and a port length of 3. The second
    // and third have as many numbers as their lengths announce, so counting alone wouldn't refuse
    // them.
    for (const char* bad : {"4,4,1,2,3,4,2,1", "4,5,1,2,3,4,5,2,1,1", "4,4,1,2,3,4,3,1,1,1"})
        EXPECT_FALSE(ftp::parseLprtArgument(bad)) << bad;

    // 5 GiB, an offset that doesn't fit in 32 bits. The next line is the largest signed 64-bit
    // number, and one more than that is refused.
    EXPECT_EQ(ftp::parseRestArgument("5368709120"), 5368709120ull);
    EXPECT_EQ(ftp::parseRestArgument("9223372036854775807"), 9223372036854775807ull);
    for (const char* bad : {"", "-1", "9223372036854775808", "1e3", " 5", "abc"})
        EXPECT_FALSE(ftp::parseRestArgument(bad)) << bad;
}

TEST(FtpCommandLine, Decoding) {
    EXPECT_EQ(ftp::decodeLine("CWD caf\xc3\xa9\r\n", "UTF-8"), QString::fromUtf8("CWD caf\xc3\xa9"));
    EXPECT_EQ(ftp::decodeLine("CWD \xcf\xe0\xef\xea\xe0", "CP1251"), QString::fromUtf8("CWD Папка"));
    // Not CP1251 (0x98 is unassigned there) but UTF-8.
    EXPECT_EQ(ftp::decodeLine("CWD \xe2\x98\xba", "CP1251"), QString::fromUtf8("CWD ☺"));
    EXPECT_FALSE(ftp::decodeLine("\xff\xfe", "UTF-8"));
    // The smiley has no byte in CP1251 and becomes a question mark, while the Cyrillic letters
    // keep theirs.
    EXPECT_EQ(ftp::encodeLossy(QString::fromUtf8("Папка ☺"), "CP1251"), QByteArray("\xcf\xe0\xef\xea\xe0 ?"));
}

TEST(HttpMessage, RequestLines) {
    http::Request r;
    // A blank line ahead of the request line is accepted and skipped; the same blank line after
    // the headers completes them, which is why completeness is checked before and after.
    EXPECT_TRUE(r.appendLine(""));
    EXPECT_TRUE(r.appendLine("GET /a%20b?x=1 HTTP/1.1"));
    EXPECT_TRUE(r.appendLine("Range:  bytes=0-1 "));
    EXPECT_FALSE(r.isHeaderComplete());
    EXPECT_TRUE(r.appendLine(""));
    EXPECT_TRUE(r.isHeaderComplete());
    // Found in another letter case than it was sent in, with the blanks around the value removed.
    EXPECT_EQ(r.header("range"), "bytes=0-1");
    EXPECT_EQ(http::decodedRequestPath(r.target()), QString("/a b"));
    // In order: no version, two blanks, a fourth word, a bracket in the method, a version without
    // a dot, and a control character in the target.
    for (const char* bad :
         {"GET /", "GET  / HTTP/1.1", "GET / HTTP/1.1 x", "G(T / HTTP/1.1", "GET / HTTP/11", "GET /\x01 HTTP/1.1"}) {
        http::Request b;
        EXPECT_FALSE(b.appendLine(bad)) << bad;
    }
    http::Request h;
    h.appendLine("GET / HTTP/1.1");
    EXPECT_FALSE(h.appendLine("no colon"));
    EXPECT_FALSE(h.appendLine(" folded: x"));
    // A decoded NUL, a byte that isn't UTF-8 and a path without a leading slash are refused. The
    // absolute form below is accepted and loses its scheme, host and fragment.
    EXPECT_FALSE(http::decodedRequestPath("/a%00b"));
    EXPECT_FALSE(http::decodedRequestPath("/%ff"));
    EXPECT_FALSE(http::decodedRequestPath("relative"));
    EXPECT_EQ(http::decodedRequestPath("http://host:1/x/y#f"), QString("/x/y"));
}

TEST(HttpMessage, Ranges) {
    using V = std::vector<ByteRange>;
    const uint64_t n = 1000;
    // The header names the first and last byte, both included, while ByteRange holds start and
    // length: 0-99 becomes {0, 100}. A suffix counts back from the end, 1000 - 100 = 900, and an
    // end past the file is cut to its last byte, 999.
    EXPECT_EQ(http::parseRangeRequest("bytes=0-99", n), (V{{0, 100}}));
    EXPECT_EQ(http::parseRangeRequest("bytes=-100", n), (V{{900, 100}}));
    EXPECT_EQ(http::parseRangeRequest("bytes=900-", n), (V{{900, 100}}));
    EXPECT_EQ(http::parseRangeRequest("bytes=900-5000", n), (V{{900, 100}}));
    EXPECT_EQ(http::parseRangeRequest(" Bytes = 7 ", n), (V{{7, 1}}));
    EXPECT_EQ(http::parseRangeRequest("bytes=0-9, 20-29", n), (V{{0, 10}, {20, 10}}));
    // The ranges overlap in the first. Others start at or past byte 1000, run backwards, ask for a
    // suffix of 0 or of more than the file holds, or overflow 64 bits with 2^64.
    for (const char* bad :
         {"bytes=0-9,5-14", "bytes=2000-2100", "items=0-9", "bytes", "bytes=", "bytes=-", "bytes=5-2", "bytes=-0",
          "bytes=-1001", "bytes=1000", "bytes=1000-", "bytes=a-b", "bytes=0-18446744073709551616"})
        EXPECT_FALSE(http::parseRangeRequest(bad, n)) << bad;
    // 5 GiB again, so the start of the last ten bytes, 5368709110, would be wrong in 32-bit
    // arithmetic.
    const uint64_t big = 5ull << 30;
    EXPECT_EQ(http::parseRangeRequest("bytes=-10", big), (V{{big - 10, 10}}));
    EXPECT_FALSE(http::parseRangeRequest("bytes=0-", 0));

    uint64_t v = 0;
    // Leading blanks are skipped but trailing ones are refused, and so is the first value past the
    // 64-bit maximum.
    EXPECT_TRUE(http::parseUInt64("  18446744073709551615", v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_FALSE(http::parseUInt64("18446744073709551616", v));
    EXPECT_FALSE(http::parseUInt64("12 ", v));
    EXPECT_FALSE(http::parseUInt64("", v));
    EXPECT_EQ(http::dateAsString(QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC)),
              "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpMessage, Authorization) {
    // Split at the first colon: the name is "al" and the password keeps its own colon.
    const auto basic = http::parseAuthorization("Basic " + QByteArray("al:ice:pw").toBase64());
    ASSERT_TRUE(basic && basic->isBasic);
    EXPECT_EQ(std::pair(basic->username, basic->password), std::pair(QByteArray("al"), QByteArray("ice:pw")));
    // The quoted values hold an escaped quote and commas, so cutting the header at each comma
    // would break the realm and the uri. The values of qop and nc come without quotes.
    const auto digest = http::parseAuthorization(
        R"(Digest username="a\"b", realm="R, x", nonce="n1", uri="/p?q=1,2", qop=auth, nc=00000001, cnonce="c", )"
        R"(response="ABC")");
    ASSERT_TRUE(digest && digest->isDigest);
    EXPECT_EQ(digest->username, "a\"b");
    EXPECT_EQ(digest->realm, "R, x");
    EXPECT_EQ(digest->uri, "/p?q=1,2");
    EXPECT_EQ(std::tuple(digest->qop, digest->nc, digest->cnonce, digest->response),
              std::tuple(QByteArray("auth"), QByteArray("00000001"), QByteArray("c"), QByteArray("ABC")));
    for (const char* bad : {"", "Basic", "Basic !!!", "Basic bm9jb2xvbg==", "Bearer abc", "Digest username=\"a",
                            "Digest username=\"a\", uri=\"/\", response=\"r\"", "Digest noequals"})
        EXPECT_FALSE(http::parseAuthorization(bad)) << bad;
}

TEST(WebShare, UploadNames) {
    struct Case {
        const char* line;
        const char* name;
    };
    // What follows the last slash or backslash is the name; an empty expectation means refused. A
    // hex escape takes as many digits as it can, so "a\x01b" is the letter a and the single
    // control character 0x1B.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"", "clip.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\clip.mp4\"", "clip.mp4"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"../../evil\"", "evil"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a b \xc3\xa9.bin\"", "a b \xc3\xa9.bin"},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"..\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\".__InternalData__\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"x/\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a\x01b\"", ""},
        {"Content-Disposition: form-data; name=\"file\"; filename=noquotes", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MyHTTPConnection::uploadFileName(c.line), QString::fromUtf8(c.name)) << c.line;
}

TEST(SharePaths, ConfinementWithRealLinks) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    const QString outside = QString::fromStdString(docs.root()) + "/outside";
    QDir().mkpath(root + "/Movies");
    QDir().mkpath(root + "/.__InternalData__");
    QDir().mkpath(outside);
    // Starts with the root's own characters, so a comparison that ignores the separator would take
    // it for part of the root.
    QDir().mkpath(root + "-old");
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), (root + "/out").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink((root + "/Movies").toUtf8().constData(), (root + "/in").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink((outside + "/missing").toUtf8().constData(), (root + "/dangling").toUtf8().constData()), 0);
    const SharePaths paths(root);
    // Expected paths are built from the root as SharePaths holds it, which may be spelled
    // differently from the folder passed in.
    const QString r = paths.root();
    struct Case {
        QString path;
        QString expect; // empty: refused
    };
    // The missing tail of a new path is allowed, as uploads need, but links on the way are
    // followed: /in/x lands in Movies, /out/x leaves the root. The dangling link is refused
    // although its target doesn't exist yet.
    const Case cases[] = {
        {r, r},
        {r + "/Movies/../Movies/./x.mp4", r + "/Movies/x.mp4"},
        {r + "/new/deeper/file", r + "/new/deeper/file"},
        {r + "/in/x", r + "/Movies/x"},
        {r + "/..", ""},
        {r + "/../outside", ""},
        {r + "/../../../../etc/passwd", ""},
        {r + "-old/x", ""},
        {r + "/out/x", ""},
        {r + "/dangling", ""},
        {r + "/.__InternalData__/auth.plist", ""},
        {r + "/Movies/../.__InternalData__", ""},
        {QString("relative"), ""},
        {r + QString(QChar(0)) + "x", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paths.resolve(c.path).value_or(QString()), c.expect) << c.path.toStdString();
    // Names the entry itself, so a last link isn't followed and even one that points outside can
    // be named. Links before the last part still count, hence /out/x is refused below, as is the
    // root itself.
    EXPECT_EQ(paths.resolveEntry(r + "/in").value_or(QString()), r + "/in");
    EXPECT_EQ(paths.resolveEntry(r + "/out").value_or(QString()), r + "/out");
    for (const QString& refused : {r, r + "/", r + "/..", r + "/out/x", r + "/.__InternalData__", r + "-old/x"})
        EXPECT_FALSE(paths.resolveEntry(refused)) << refused.toStdString();
    // Works on the text alone: the first .. cancels a, the second has nothing left to go up from
    // and is dropped, and doubled slashes, the dot and the last slash vanish.
    EXPECT_EQ(platform::lexicallyNormal("/a/../../b//./c/"), "/b/c");
    EXPECT_TRUE(platform::isUnderRoot("/a", "/a/b"));
    EXPECT_FALSE(platform::isUnderRoot("/a", "/ab"));
    EXPECT_TRUE(paths.isHiddenEntry(r, "Inbox"));
    EXPECT_FALSE(paths.isHiddenEntry(r + "/Movies", "Inbox"));
    EXPECT_TRUE(paths.isHiddenEntry(r, ".x"));
}

namespace {
// A connection as the place rule sees it: idle since a time (-1 while transferring), its pace, whether its client left.
struct Place {
    QHostAddress address;
    qint64 idle = -1;
    double speed = 0;
    bool gone = false;
    QHostAddress peerAddress() const { return address; }
    bool isPeerGone() const { return gone; }
    qint64 idleSince() const { return idle; }
    double pace() const { return speed; }
};
} // namespace

TEST(SharePlaces, ANewcomerTakesFromAnAddressAboveItsShare) {
    const QHostAddress a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.4"), d("10.0.0.5"), phone("10.0.0.3"),
        newcomer("10.0.0.9");
    struct Case {
        const char* name;
        std::vector<Place> places; // a full server: as many as maxTotal
        QHostAddress from;
        int evicted; // index into places; -1 for none
        bool admitted;
    };
    // The phone's transfer is the slowest of all, yet never taken: its address holds no more than its share.
    const std::vector<Case> cases = {
        {"slowest of the top address",
         {{a, -1, 900}, {a, -1, 800}, {a, -1, 1000}, {a, -1, 950}, {b, -1, 900}, {phone, -1, 10}},
         newcomer,
         1,
         true},
        {"idle of the top address before its transfers",
         {{a, -1, 900}, {a, 50}, {a, 20}, {a, -1, 950}, {phone, -1, 10}},
         newcomer,
         2,
         true},
        {"a client that left goes first", {{a, -1, 900}, {a, -1, 900}, {phone, -1, 10, true}}, newcomer, 2, true},
        {"an address one short of the top takes no transfer",
         {{a, -1, 900},
          {a, -1, 900},
          {a, -1, 900},
          {a, -1, 900},
          {b, -1, 900},
          {b, -1, 900},
          {b, -1, 900},
          {phone, -1, 5}},
         b,
         -1,
         false},
        {"but the idle one of an address holding more", {{a, -1, 900}, {a, 70}, {b, -1, 900}, {phone, 10}}, b, 1, true},
        {"or its own idle one", {{a, -1, 900}, {a, -1, 900}, {b, 30}, {phone, 10}}, b, 2, true},
        {"never the idle one of an address holding fewer", {{a, -1, 900}, {a, -1, 900}, {phone, 10}}, a, -1, false},
        {"nor the second transfer of a phone beside a crowd of one place an address",
         {{a, -1, 1000}, {b, -1, 1000}, {c, -1, 1000}, {d, -1, 1000}, {phone, -1, 40000}, {phone, -1, 38000}},
         newcomer,
         -1,
         false},
        {"nor a paused one beside its running one",
         {{a, -1, 1000}, {b, -1, 1000}, {c, -1, 1000}, {d, -1, 1000}, {phone, -1, 40000}, {phone, -1, 0}},
         newcomer,
         -1,
         false},
        {"nor one of a few transfers of an address holding the most",
         {{a, -1, 1000}, {b, -1, 1000}, {phone, -1, 40000}, {phone, -1, 38000}, {phone, -1, 0}},
         newcomer,
         -1,
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Place*> list;
        for (const Place& p : k.places)
            list.push_back(const_cast<Place*>(&p));
        // The total equals the number of places, so the server is full, while no address comes
        // near the limit of 24. In the first case address a holds four of six places, and its
        // slowest transfer, 800 at index 1, goes although the phone runs at 10.
        const Room<Place> room = roomFor(list, k.from, static_cast<qsizetype>(list.size()), 24);
        EXPECT_EQ(room.admit, k.admitted);
        EXPECT_FALSE(room.peerFull);
        // Compares pointers and not values, as several places in a case can be equal. Among idle
        // ones the earliest time goes first: 20 at index 2 before 50 at index 1.
        EXPECT_EQ(room.evict, k.evicted < 0 ? nullptr : list[static_cast<size_t>(k.evicted)]);
    }
    {
        // A crowd spread evenly holds more than its share once the newcomer counts among the addresses: 16
        // addresses of 7 on 112 places give way to a 17th (the share is 6.6).
        std::vector<Place> crowd;
        // i % 16 deals the places out in turn, 112 / 16 = 7 to each address. The first 16 places,
        // with paces 1000 to 1015, are therefore the slowest of their addresses.
        for (int i = 0; i < 112; ++i)
            crowd.push_back({QHostAddress(QStringLiteral("10.1.0.%1").arg(i % 16 + 1)), -1, 1000.0 + i});
        std::vector<Place*> list;
        for (Place& p : crowd)
            list.push_back(&p);
        const Room<Place> room = roomFor(list, newcomer, 112, 24);
        EXPECT_TRUE(room.admit);
        ASSERT_NE(room.evict, nullptr);
        EXPECT_LT(room.evict->pace(), 1016.0); // the slowest of its address
    }
    // Below the total every newcomer comes in; an address at its share does not.
    std::vector<Place> five(5, Place{a, 10});
    std::vector<Place*> list;
    for (Place& p : five)
        list.push_back(&p);
    EXPECT_TRUE(roomFor(list, newcomer, 6, 24).admit);
    // Five of ten places are taken, so the total leaves room; it is the limit of 5 for one address
    // that refuses, which peerFull reports.
    const Room<Place> capped = roomFor(list, a, 10, 5);
    EXPECT_FALSE(capped.admit);
    EXPECT_TRUE(capped.peerFull);
}
