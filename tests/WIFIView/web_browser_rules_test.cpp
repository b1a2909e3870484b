// The web browser's rules that need no page: what a typed address loads, the search address, what is kept of the
// last address in the settings, which media URLs are offered, and the home page by language.
#include "WIFIView/WebBrowser.h"

#include <gtest/gtest.h>

using namespace webbrowser;

TEST(WebBrowserRules, TypedAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:8080/a.html", "http://127.0.0.1:8080/a.html"},
        {"example.org", "http://example.org"},
        {"https://example.org/x", "https://example.org/x"},
        {"http://example.org", "http://example.org"},
        {"httpbin.org", "httpbin.org"}, // begins with "http": loaded unchanged
        {"", "http://"},
    };
    for (const auto& [typed, loaded] : cases)
        EXPECT_EQ(QString::fromUtf8(loaded), addressToLoad(QString::fromUtf8(typed))) << typed;
}

TEST(WebBrowserRules, SearchAddressEncodesTheWholeText) {
    EXPECT_EQ("http://h:1/search?q=http%3A%2F%2Fno%20such%20host", searchURL("h:1", "http://no such host"));
    // "&" and "#" stay inside the query value instead of adding parameters or a fragment.
    EXPECT_EQ("http://h/search?q=a%26b%3Dc%23d", searchURL("h", "a&b=c#d"));
    EXPECT_EQ("http://h/search?q=%C3%A9t%C3%A9", searchURL("h", QString::fromUtf8("été")));
}

TEST(WebBrowserRules, StoredAddressIsBoundedAndCarriesNoLogin) {
    char field[2048];
    storeAddress(field, sizeof field, "http://user:secret@example.org/a?b=1");
    EXPECT_STREQ("http://example.org/a?b=1", field);

    // Longer than the field: cut at 2047 bytes on a character boundary, always terminated.
    const QString longPath = QStringLiteral("http://example.org/") + QString(3000, QChar(0x00e9));
    std::memset(field, 'x', sizeof field);
    storeAddress(field, sizeof field, longPath);
    const size_t n = std::strlen(field);
    EXPECT_LE(n, 2047u);
    EXPECT_GE(n, 2040u);
    EXPECT_EQ(QString::fromUtf8(field).toUtf8(), QByteArray(field)); // valid UTF-8 / whole escapes
    EXPECT_TRUE(QString::fromUtf8(field).startsWith("http://example.org/%C3%A9"));
    EXPECT_NE('%', field[n - 1]);
    EXPECT_NE('%', field[n - 2]);
}

TEST(WebBrowserRules, WhichMediaAreOffered) {
    struct Case {
        const char* url;
        std::optional<QString> last;
        bool offered;
    } cases[] = {
        {"http://127.0.0.1:9/clip.webm", std::nullopt, true},
        {"https://example.org/v.mp4", QString(), true},
        {"http://127.0.0.1:9/clip.webm", QString("http://127.0.0.1:9/clip.webm"), false}, // the same again
        {"http://localhost:9874/a.m3u8", std::nullopt, false},                            // the player's own
        {"http://localhostfoo/x", std::nullopt, false},
        {"file:///etc/passwd", std::nullopt, false},
        {"blob:http://example.org/1", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.offered, isCatchable(QString::fromUtf8(c.url), c.last)) << c.url;
}

TEST(WebBrowserRules, ErrorCodesAndHomePages) {
    EXPECT_EQ(kErrorHostNotFound, platformErrorCode(-105));
    EXPECT_EQ(kErrorCannotShowURL, platformErrorCode(-302));
    EXPECT_EQ(kErrorCannotShowURL, platformErrorCode(-300));
    EXPECT_EQ(-310, platformErrorCode(-310)); // too many redirects: no search
    EXPECT_EQ(homeAddressForLanguage("zh"), homeAddressForLanguage("zh-CN"));
    EXPECT_NE(homeAddressForLanguage("zh"), homeAddressForLanguage("zh-Hans-CN"));
    EXPECT_EQ(homeAddressForLanguage("en-US"), homeAddressForLanguage("zh-Hans-CN"));
}
