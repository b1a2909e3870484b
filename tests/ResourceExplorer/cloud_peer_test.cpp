// The cloud drives end to end against our fake HTTPS cloud (tests/peers/cloud_server.py): sign-in through a scripted
// browser, the token store (keyring, file, refresh, revocation, sign-out), listings over several pages, streaming and
// resumed downloads of a 200 MiB file.
//
// Run by ctest as it is (no keyring: tokens in memory), and by cloud_keyring_peer_test.py under dbus-run-session with
// gnome-keyring, which sets KESTREL_KEYRING_TEST=1 so the keyring checks must hold.
// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "ResourceExplorer/CloudCtrl.h"
#include "WIFIView/Downloader.h"
#include "WIFIView/NetDriveHandler.h"
#include "netfile/cloud/AuthToken.h"
#include "netfile/cloud/CloudSignIn.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SecretStore.h"
#include "platform/foundation/UserDefaults.h"
#include "support/Partials.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

// Fake::SetUp stores this as the Google client id, and the token tests compare it with the
// client_id field of the recorded requests.
const char* const kClientId = "kestrel-test-client.apps";
const char* const kAppKey = "kestreltestkey1";

// pid and stdinFd stay -1 until the server process is forked, and Fake::TearDown skips its close
// and waitpid on such values. base, ca and log are copied out of info, the JSON object the server
// prints as its first line. An empty base means the start failed.
struct CloudFake {
    int pid = -1, stdinFd = -1;
    QJsonObject info;
    std::string base, ca, log;
};
// Both pointers are valid only between Fake::SetUp and Fake::TearDown, so static initialisers must
// not use them.
CloudFake* g_fake = nullptr;
QTemporaryDir* g_home = nullptr;

// Only the first character counts: unset, empty or "0" gives false, "1" gives true.
bool keyringTest() {
    const char* k = std::getenv("KESTREL_KEYRING_TEST");
    return k && *k == '1';
}

class Fake : public ::testing::Environment {
public:
    // Runs once before the first test. The server must have answered before anything else is set
    // up, because the CA file, the browser script and the service addresses in the settings are
    // all built from its reply.
    void SetUp() override {
        g_home = new QTemporaryDir;
        g_fake = new CloudFake;
        const char* src = std::getenv("KESTREL_SOURCE_DIR");
        const std::string script = std::string(src ? src : ".") + "/tests/peers/cloud_server.py";
        int in[2], out[2];
        // Returning here leaves base empty, which Cloud::SetUp reports as a fake that did not
        // start.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        g_fake->pid = fork();
        // The child takes the pipes as its stdin and stdout. It must drop its copy of in[1]: while
        // it held a write end of its own stdin, it would not see end of file when the parent
        // closes the other.
        if (g_fake->pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", script.c_str(), nullptr);
            // Reached only when python3 cannot be started. _exit skips the exit handlers and
            // buffered output inherited from the test process. The parent then reads end of file,
            // an empty line, and base stays empty.
            _exit(127);
        }
        // The parent's copy of out[1] has to go before the read loop. Otherwise a server that dies
        // without printing a line would leave read() waiting on a pipe that still has a writer.
        close(in[0]);
        close(out[1]);
        // Kept open for the whole run; closing it in TearDown is what gives the server end of file
        // on its stdin.
        g_fake->stdinFd = in[1];
        std::string line;
        char c;
        // Reads one byte at a time up to the newline; end of file or an error ends the loop too,
        // with whatever had arrived.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        // An empty or broken line parses to an empty object, so the values taken from it below
        // become empty strings instead of raising an error.
        g_fake->info = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        g_fake->base = g_fake->info.value("base").toString().toStdString();
        g_fake->ca = g_fake->info.value("ca").toString().toStdString();
        g_fake->log = g_fake->info.value("log").toString().toStdString();
        // The file layer has to accept the fake's own certificate. The curl calls in this file get
        // the same CA through --cacert.
        ksn_set_ca_file(g_fake->ca);

        // The scripted browser: follows the authorise redirect to our loopback listener.
        const std::string browser = g_home->path().toStdString() + "/browser.sh";
        // The script takes the authorise URL as its first argument, and -L makes curl follow the
        // redirect. The temporary stream is destroyed at the end of the statement, so the text is
        // on disk before the chmod and before the script can be run.
        std::ofstream(browser) << "#!/bin/sh\nexec curl -s -L --cacert '" << g_fake->ca << "' -o /dev/null \"$1\"\n";
        chmod(browser.c_str(), 0755);
        setenv("KESTREL_BROWSER", browser.c_str(), 1);

        // Settings move to a file in the temporary home before any value is written. All tests
        // share these values, so a test that changes one has to put it back.
        platform::UserDefaults::resetForTesting(g_home->path() + "/defaults.ini");
        auto& d = platform::UserDefaults::standard();
        const QString base = QString::fromStdString(g_fake->base);
        d.setString(CloudSettings::kGoogleClientID, kClientId);
        d.setString(CloudSettings::kGoogleAuthorizeURL, base + "/o/oauth2/auth");
        d.setString(CloudSettings::kGoogleAPIBase, base);
        d.setString(CloudSettings::kDropboxAppKey, kAppKey);
        d.setString(CloudSettings::kDropboxAuthorizeURL, base + "/oauth2/authorize");
        d.setString(CloudSettings::kDropboxAPIBase, base);
        d.setString(CloudSettings::kDropboxContentBase, base);
    }
    void TearDown() override {
        // Closing stdin comes before waitpid, which blocks until the server has exited.
        if (g_fake && g_fake->stdinFd >= 0) close(g_fake->stdinFd);
        if (g_fake && g_fake->pid > 0) waitpid(g_fake->pid, nullptr, 0);
        ksn_wait_sessions_freed(5000);
        delete g_fake;
        g_fake = nullptr;
        // Leaves the settings file in the temporary home before that directory is deleted with
        // g_home.
        platform::UserDefaults::resetForTesting();
        delete g_home;
        g_home = nullptr;
    }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the object and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Fake);

// The requests the fake has recorded, oldest first.
std::vector<QJsonObject> requests(const std::string& path = std::string()) {
    // Reads the whole log again on each call. The log spans all tests of the run, so tests compare
    // counts from before and after, or look at back(). A line that does not parse becomes an empty
    // object: a path filter drops it, an unfiltered call keeps it.
    std::vector<QJsonObject> out;
    std::ifstream in(g_fake->log);
    std::string line;
    while (std::getline(in, line)) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (path.empty() || o.value("path").toString().toStdString() == path) out.push_back(o);
    }
    return out;
}

// Switches the fake's behaviour by a POST, for example control("revoke") to /_control/revoke. The
// reply is not examined, so a failed call shows only in the expectations that follow it.
void control(const char* what) {
    std::string out;
    testsupport::runCommand(
        "curl -s -X POST --cacert '" + g_fake->ca + "' '" + g_fake->base + "/_control/" + what + "'", &out);
}

// A missing file reads as an empty string, which lets the cancelled sign-in test poll for a file
// that is not there yet.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The device is hashed in pieces, so the 200 MiB file is not held in memory at once. A file that
// cannot be opened gives an empty string, distinct from the 64 hex digits of an empty file's hash.
std::string sha256File(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex().toStdString();
}

// Looks up files, then the path, then sha256 in the server's start-up object. The path is
// case-sensitive here, and one that is not listed gives an empty string.
std::string expectedSha(const char* path) {
    return g_fake->info.value("files").toObject().value(path).toObject().value("sha256").toString().toStdString();
}

// Turns the callback sign-in into a blocking call. The callback writes to locals by reference, so
// the function waits for it before it returns. An empty map stands for a sign-in that gave no
// account.
QVariantMap signIn(int type) {
    QVariantMap result;
    bool done = false;
    auto cb = [&](const QVariantMap& r) {
        result = r;
        done = true;
    };
    if (type == AuthToken::Google)
        AuthToken::sharedInstance().googleLogin(cb);
    else
        AuthToken::sharedInstance().dropboxLogin(cb);
    EXPECT_TRUE(testsupport::runUntil([&] { return done; }, 20000)) << "the sign-in did not end";
    return result;
}

// A fresh store on a fresh Documents root for each test, signed in to both services.
class Cloud : public ::testing::Test {
protected:
    // The order matters: the new Documents root and the reset secrets must be in place before the
    // store reloads, or it would pick up accounts from the test before. A failed ASSERT here skips
    // the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(g_fake && !g_fake->base.empty()) << "the fake cloud did not start";
        docs = std::make_unique<testsupport::TempDocuments>();
        platform::SecretStore::resetForTesting();
        // An empty function removes a test clock, so the sign-ins below are stamped with the
        // normal time.
        AuthToken::sharedInstance().setClockForTesting({});
        AuthToken::sharedInstance().reloadForTesting();
        google = signIn(AuthToken::Google);
        dropbox = signIn(AuthToken::Dropbox);
        ASSERT_FALSE(google.isEmpty());
        ASSERT_FALSE(dropbox.isEmpty());
    }
    void TearDown() override {
        AuthToken::sharedInstance().googleLogout();
        AuthToken::sharedInstance().dropboxLogout();
        // The tests install clocks that refer to their own local variables; removing the clock
        // keeps later tests from calling one.
        AuthToken::sharedInstance().setClockForTesting({});
        docs.reset();
    }
    std::unique_ptr<testsupport::TempDocuments> docs;
    // The maps the two sign-ins delivered. The tests read email and accessToken from both and
    // refreshToken from Google's, and compare them with the store and with recorded requests.
    QVariantMap google, dropbox;
};

// ---- sign-in and the token store ----

TEST_F(Cloud, SignInKeepsTheAccountsWithTheTokensOutOfTheFile) {
    AuthToken& store = AuthToken::sharedInstance();
    EXPECT_EQ(google.value("email").toString(), g_fake->info.value("google_email").toString());
    EXPECT_EQ(dropbox.value("email").toString(), g_fake->info.value("dropbox_email").toString());
    EXPECT_TRUE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
    // The explorer's account keys are the e-mail addresses, percent-encoded.
    EXPECT_EQ(store.dropboxKeychainPercent(), QString("dave%2Bbox%40example.com"));
    EXPECT_EQ(store.accessToken(store.dropboxKeychainPercent(), AuthToken::Dropbox), dropbox.value("accessToken"));

    // PKCE: the authorise request carried an S256 challenge, the token request the verifier behind it.
    for (const char* authorize : {"/o/oauth2/auth", "/oauth2/authorize"}) {
        const auto a = requests(authorize);
        ASSERT_FALSE(a.empty()) << authorize;
        // The newest request belongs to this test's SetUp; earlier entries come from the sign-ins
        // of other tests.
        const QUrlQuery q(a.back().value("query").toString());
        EXPECT_EQ(q.queryItemValue("code_challenge_method"), "S256");
        // The value is itself percent-encoded inside the query, so it must be fully decoded to
        // match. The prefix stops at the colon because the port is left open.
        EXPECT_TRUE(q.queryItemValue("redirect_uri", QUrl::FullyDecoded).startsWith("http://127.0.0.1:"));
    }
    const auto tokens = requests("/oauth2/v4/token");
    ASSERT_FALSE(tokens.empty());
    const QUrlQuery form(tokens.back().value("body").toString());
    EXPECT_EQ(form.queryItemValue("grant_type"), "authorization_code");
    EXPECT_EQ(form.queryItemValue("client_id"), kClientId);
    EXPECT_FALSE(form.queryItemValue("code_verifier").isEmpty());

    // The file keeps the accounts, no token, and only the user may read it.
    const std::string file = platform::internalDataPath() + "/auth.plist";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = readFile(file);
    // The raw bytes are searched, whatever the file's layout. Finding the e-mail address matters
    // as much as missing the token: an empty or wrong file would pass the token check alone.
    for (const QVariantMap* r : {&google, &dropbox}) {
        EXPECT_EQ(bytes.find(r->value("accessToken").toString().toStdString()), std::string::npos);
        EXPECT_NE(bytes.find(r->value("email").toString().toStdString()), std::string::npos);
    }
    EXPECT_EQ(bytes.find(google.value("refreshToken").toString().toStdString()), std::string::npos);

    // A new run finds the accounts in the file and their tokens in the keyring (or, without one, nowhere).
    platform::SecretStore::resetForTesting();
    // The secrets are reset first so that the reload cannot find tokens still held in memory, as
    // after a restart of the program.
    store.reloadForTesting();
    EXPECT_TRUE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
    const QString again = store.accessToken(store.dropboxKeychainPercent(), AuthToken::Dropbox);
    // The strict check runs only where the caller promised a keyring. If one is reachable without
    // that promise, neither branch checks the token.
    if (keyringTest()) {
        EXPECT_TRUE(platform::SecretStore::keyringAvailable());
        EXPECT_EQ(again, dropbox.value("accessToken"));
    } else if (!platform::SecretStore::keyringAvailable()) {
        // Without a keyring the old token is lost, so the store may answer with nothing or with
        // another token, but not with the one from the sign-in.
        EXPECT_TRUE(again.isEmpty() || again != dropbox.value("accessToken"));
    }
}

TEST_F(Cloud, SignOutOfOneServiceKeepsTheOther) {
    AuthToken& store = AuthToken::sharedInstance();
    // TearDown signs Google out a second time, so signing out must also work for a service without
    // an account.
    store.googleLogout();
    EXPECT_FALSE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
    store.reloadForTesting(); // as the file now says
    EXPECT_FALSE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
    EXPECT_TRUE(store.googleKeychainPercent().isEmpty());
    if (keyringTest()) {
        // The secret's key uses the plain e-mail address, for example name@host/access, not the
        // percent-encoded account key.
        EXPECT_FALSE(platform::SecretStore::lookup("cloud-googledrive",
                                                   google.value("email").toString().toStdString() + "/access"));
    }
}

TEST_F(Cloud, GoogleTokenIsRefreshedOnceWhenOlderThanItsAge) {
    AuthToken& store = AuthToken::sharedInstance();
    const QString account = store.googleKeychainPercent();
    // Takes the time kept with the first Google account, the one the token's age is counted from.
    // It needs a signed-in account, since begin() of an empty map must not be read; SetUp has made
    // sure of one.
    const double stored = store.accounts()[AuthToken::Google].begin()->second;
    const size_t before = requests("/oauth2/v4/token").size();

    // At an age of 2999 the stored token is returned and no request is made; at 3001, below, it is
    // refreshed. The limit lies between the two, and what happens at exactly 3000 is not pinned
    // down.
    store.setClockForTesting([&] { return stored + 2999; });
    EXPECT_EQ(store.accessToken(account, AuthToken::Google), google.value("accessToken"));
    EXPECT_EQ(requests("/oauth2/v4/token").size(), before);

    // Four readers at once, all past the age: one refresh, and all of them get its token.
    store.setClockForTesting([&] { return stored + 3001; });
    std::vector<std::thread> readers;
    // Sized before the threads start, so each writes its own element and nothing is reallocated
    // under them. The strings are read only after the joins.
    std::vector<QString> got(4);
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&, i] { got[i] = store.accessToken(account, AuthToken::Google); });
    // join() blocks this thread without running its event loop, so a refresh that needed the main
    // loop would hang here.
    for (auto& t : readers)
        t.join();
    const auto after = requests("/oauth2/v4/token");
    // If the log held 6 token requests before, it must hold 7 now; a refresh for each reader would
    // make it 10.
    ASSERT_EQ(after.size(), before + 1);
    // The body is compared as one string, so the order of the fields counts and an extra field
    // fails the test.
    EXPECT_EQ(after.back().value("body").toString(), QString("client_id=%1&refresh_token=%2&grant_type=refresh_token")
                                                         .arg(kClientId, google.value("refreshToken").toString()));
    EXPECT_EQ(after.back().value("headers").toObject().value("content-type").toString(),
              "application/x-www-form-urlencoded");
    for (const QString& t : got) {
        EXPECT_FALSE(t.isEmpty());
        EXPECT_NE(t, google.value("accessToken"));
        EXPECT_EQ(t, got[0]);
    }
}

TEST_F(Cloud, RevokedGrantSignsTheAccountOutAndKeepsTheOther) {
    AuthToken& store = AuthToken::sharedInstance();
    const double stored = store.accounts()[AuthToken::Google].begin()->second;
    control("revoke");
    // Moves past the token's age. Within it the stored token would be handed out without a
    // request, and the revocation would go unnoticed.
    store.setClockForTesting([&] { return stored + 4000; });
    EXPECT_TRUE(store.accessToken(store.googleKeychainPercent(), AuthToken::Google).isEmpty());
    EXPECT_FALSE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
    // Repeats the checks from the file, to show that the removal was written and not just made in
    // memory.
    store.reloadForTesting();
    EXPECT_FALSE(store.isGoolgeLogin());
    EXPECT_TRUE(store.isDropboxLogin());
}

TEST(CloudSignInRedirect, ACancelledSignInStoresNothingAndAForeignStateIsRefused) {
    testsupport::TempDocuments docs;
    platform::SecretStore::resetForTesting();
    AuthToken::sharedInstance().reloadForTesting();
    // This browser does not sign in: it first brings back a redirect with another state (refused, the sign-in goes
    // on waiting), then the service's "access denied" with the right one.
    const std::string browser = g_home->path().toStdString() + "/cancel.sh";
    const std::string answers = g_home->path().toStdString() + "/answers.txt";
    // The script reads redirect_uri and state from the authorise URL, calls the redirect once with
    // state "forged" and once with the real state, and writes both HTTP codes to the answers file.
    // urlopen raises an exception for a 400, so that code is collected in the except branch.
    std::ofstream(browser)
        << "#!/usr/bin/env python3\nimport sys, urllib.parse, urllib.request\n"
           "q = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)\n"
           "r, s = q['redirect_uri'][0], q['state'][0]\nout = []\n"
           "for state, what in (('forged', 'code=x'), (s, 'error=access_denied')):\n"
           "    try:\n"
           "        out.append(str(urllib.request.urlopen(r + '?' + what + '&state=' + state).status))\n"
           "    except urllib.error.HTTPError as e:\n"
           "        out.append(str(e.code))\n"
           "open('"
        << answers << "', 'w').write(' '.join(out))\n";
    chmod(browser.c_str(), 0755);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("KESTREL_BROWSER");
    setenv("KESTREL_BROWSER", browser.c_str(), 1);
    const size_t tokenRequests = requests("/oauth2/v4/token").size();
    bool done = false;
    // Starts non-empty, so the isEmpty() check below proves that the callback delivered an empty
    // map.
    QVariantMap result{{"x", 1}};
    AuthToken::sharedInstance().googleLogin([&](const QVariantMap& r) {
        result = r;
        done = true;
    });
    EXPECT_TRUE(testsupport::runUntil([&] { return done; }, 20000));
    setenv("KESTREL_BROWSER", saved.c_str(), 1);
    EXPECT_TRUE(result.isEmpty());
    EXPECT_FALSE(AuthToken::sharedInstance().isGoolgeLogin());
    // An unchanged count shows that the code "x" from the forged redirect was not exchanged for a
    // token.
    EXPECT_EQ(requests("/oauth2/v4/token").size(), tokenRequests);
    // The script writes its file only after the second reply, so the sign-in can end before the
    // file exists. A timeout here shows in the comparison below.
    testsupport::runUntil([&] { return !readFile(answers).empty(); }, 5000);
    // 400 is the refusal of the forged state and 200 the reply to the denial, which shows that the
    // listener went on after the refusal.
    EXPECT_EQ(readFile(answers), "400 200");
}

TEST(CloudSignInSettings, WithoutTheClientIdTheSignInSaysWhatIsMissing) {
    auto& d = platform::UserDefaults::standard();
    d.removeObjectForKey(CloudSettings::kGoogleClientID);
    const QString missing = AuthToken::sharedInstance().missingSettings(AuthToken::Google);
    EXPECT_TRUE(missing.contains(CloudSettings::kGoogleClientID)) << missing.toStdString();
    EXPECT_TRUE(AuthToken::sharedInstance().missingSettings(AuthToken::Dropbox).isEmpty());
    bool done = false;
    QVariantMap result{{"x", 1}};
    AuthToken::sharedInstance().googleLogin([&](const QVariantMap& r) {
        result = r;
        done = true;
    });
    // Even when the sign-in cannot start, the callback must come, with an empty map; a caller
    // waiting for it would otherwise wait on.
    EXPECT_TRUE(testsupport::runUntil([&] { return done; }));
    EXPECT_TRUE(result.isEmpty());
    // Later tests sign in with this setting. The checks above are EXPECTs, which carry on after a
    // failure, so this line is reached all the same.
    d.setString(CloudSettings::kGoogleClientID, kClientId);
}

// ---- browsing ----

class Lister : public NetDriveHandlerDelegate {
public:
    // Each delivery replaces the entries and raises the count that waitList watches.
    void updateListFromHandler(const QVariantList& list) override {
        entries = list;
        ++lists;
    }
    void updateStatus(const QString& text) override { statuses << text; }
    // Returns the first entry of that name, or an empty map. A missing entry has size 0 when
    // converted, so a size of 0 proves nothing without a check of the type.
    QVariantMap byName(const QString& name) const {
        for (const QVariant& v : entries)
            if (v.toMap().value("name") == name) return v.toMap();
        return {};
    }
    QVariantList entries;
    int lists = 0;
    QStringList statuses;
};

// count is the total since the source was opened, not the number still to come, so successive
// waits use 1, 2, 3 and so on.
bool waitList(Lister& l, int count) {
    return testsupport::runUntil([&] { return l.lists >= count; }, 20000);
}

// A source opened by kind, as the hub opens it, with its first listing asked for.
struct Source {
    explicit Source(const char* kind) {
        // The delegate is set before start(), which asks for the first listing, so that listing
        // cannot be missed.
        handler.delegate = &l;
        handler.start(kind);
    }
    Lister l; // outlives the handler
    NetDriveHandler handler;
};

TEST_F(Cloud, BrowsingListsEveryPageAndKeepsEmptyFilesFiles) {
    for (const char* kind : {"GOOGLEDRIVE", "DROPBOX"}) {
        SCOPED_TRACE(kind);
        const bool drive = std::string(kind) == "GOOGLEDRIVE";
        // For Dropbox only the continue calls are counted; a folder's first page is asked for at
        // another path.
        const size_t pagesBefore =
            drive ? requests("/drive/v3/files").size() : requests("/2/files/list_folder/continue").size();
        Source src(kind);
        NetDriveHandler& handler = src.handler;
        Lister& l = src.l;
        ASSERT_TRUE(waitList(l, 1));
        EXPECT_EQ(handler.getType(), kind);
        EXPECT_EQ(l.byName("Movies").value("type"), "NSFileTypeDirectory");
        EXPECT_EQ(l.byName("empty.txt").value("type"), "NSFileTypeRegular");
        EXPECT_EQ(l.byName("empty.txt").value("size").toLongLong(), 0);
        EXPECT_EQ(l.byName("big.bin").value("size").toLongLong(), 200LL * 1024 * 1024);

        handler.navigate("Many");
        ASSERT_TRUE(waitList(l, 2));
        // The size is checked as soon as the second list arrives, so all pages must come joined in
        // one delivery. The first and last names guard against a lost or repeated page.
        ASSERT_EQ(l.entries.size(), 2500);
        EXPECT_FALSE(l.byName("f0000.bin").isEmpty());
        EXPECT_FALSE(l.byName("f2499.bin").isEmpty());
        // Three pages cost Drive three calls to the same path, plus one for the root. For Dropbox
        // they are one first call and two continue calls, hence at least 2.
        if (drive)
            EXPECT_GE(requests("/drive/v3/files").size() - pagesBefore, 4u); // the root, then three pages
        else
            EXPECT_GE(requests("/2/files/list_folder/continue").size() - pagesBefore, 2u);

        handler.navigate(""); // up
        ASSERT_TRUE(waitList(l, 3));
        EXPECT_FALSE(l.byName("Movies").isEmpty());
        // The same empty name means something else at the root: there is no parent to go to, so
        // the folder is listed again.
        handler.navigate(""); // refresh
        ASSERT_TRUE(waitList(l, 4));
        EXPECT_FALSE(l.byName("big.bin").isEmpty());
        if (drive) {
            EXPECT_TRUE(handler.getDownloadURL("big.bin").startsWith("gd://"));
            EXPECT_EQ(handler.getFileSize("big.bin"), 200LL * 1024 * 1024);
        }
    }
    // The Drive folders asked for were the root and the folder's id, quoted.
    bool many = false;
    for (const auto& r : requests("/drive/v3/files"))
        many |= QUrlQuery(r.value("query").toString())
                    .queryItemValue("q", QUrl::FullyDecoded)
                    .startsWith("'fMany' in parents");
    EXPECT_TRUE(many);
}

TEST_F(Cloud, AListingThatFailsSaysSoAndKeepsTheList) {
    Source src("DROPBOX");
    NetDriveHandler& handler = src.handler;
    Lister& l = src.l;
    ASSERT_TRUE(waitList(l, 1));
    // Kept so the test can tell an untouched list from one replaced by an empty or shorter one.
    const int shown = l.entries.size();
    AuthToken::sharedInstance().dropboxLogout(); // no token any more
    handler.navigate("Movies");
    const QString failed = platform::localized(QStringLiteral("Networkreaderror"));
    EXPECT_TRUE(testsupport::runUntil([&] { return l.statuses.contains(failed); }, 10000));
    // Still 1: the failure is reported through the status text alone, with no further list
    // delivered.
    EXPECT_EQ(l.lists, 1);
    EXPECT_EQ(l.entries.size(), shown);
}

// ---- reading and downloading the 200 MiB file ----

std::string streamSha(const std::string& url) {
    ksn_file* f = ksn_fopen_(url.c_str(), KSN_READ, nullptr);
    const int64_t size = ksn_fsize(f);
    QCryptographicHash h(QCryptographicHash::Sha256);
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    for (;;) {
        const int64_t n = ksn_fread(f, buf.data(), static_cast<int64_t>(buf.size()));
        // End of file and a read error both end the loop, which is why the total is compared with
        // the reported size afterwards.
        if (n <= 0) break;
        // Hashes the n bytes just read, not the whole buffer, since a read may fill only part of
        // it.
        h.addData(QByteArrayView(buf.data(), n));
        total += n;
    }
    ksn_fclose(f);
    EXPECT_EQ(total, size);
    return h.result().toHex().toStdString();
}

TEST_F(Cloud, TheBigFileStreamsThroughThePlayersReader) {
    // Google Drive: the player opens the entry's "gd" URL with the file layer.
    Source gd("GOOGLEDRIVE");
    NetDriveHandler& drive = gd.handler;
    ASSERT_TRUE(waitList(gd.l, 1));
    EXPECT_EQ(streamSha(drive.getDownloadURL("big.bin").toStdString()), expectedSha("/big.bin"));

    // Dropbox: the player waits for the temporary link and opens it.
    Source db("DROPBOX");
    NetDriveHandler& box = db.handler;
    ASSERT_TRUE(waitList(db.l, 1));
    box.requestStreamURL("big.bin");
    // The request counts as pending at once and drops back to 0 when it has been dealt with; only
    // then is getUTI asked for the link.
    EXPECT_EQ(box.countRequestURL(), 1);
    ASSERT_TRUE(testsupport::runUntil([&] { return box.countRequestURL() == 0; }, 10000));
    const QString link = box.getUTI("big.bin");
    ASSERT_TRUE(link.startsWith(QString::fromStdString(g_fake->base) + "/dl/")) << link.toStdString();
    EXPECT_EQ(streamSha(link.toStdString()), expectedSha("/big.bin"));
    // Asked again (the file played a second time), the new link is asked for the file, not for the earlier link.
    box.requestStreamURL("big.bin");
    ASSERT_TRUE(testsupport::runUntil([&] { return box.countRequestURL() == 0; }, 10000));
    const QString again = box.getUTI("big.bin");
    EXPECT_NE(again, link);
    EXPECT_TRUE(again.startsWith(QString::fromStdString(g_fake->base) + "/dl/")) << again.toStdString();
    EXPECT_EQ(requests("/2/files/get_temporary_link").back().value("body").toString(), "{\"path\": \"/big.bin\"}");
    box.requestStreamURL("no such name");
    // A name that is not in the listing starts no request, so a player waiting for 0 does not get
    // stuck.
    EXPECT_EQ(box.countRequestURL(), 0);

    // A "db" URL read by the file layer goes to the content download call.
    const std::string dbUrl =
        "db://" + AuthToken::sharedInstance().dropboxKeychainPercent().toStdString() + "@/movies/clip.bin";
    // The URL says /movies while the listing has /Movies: the path is sent on as written, and the
    // service finds the file regardless of case.
    EXPECT_EQ(streamSha(dbUrl), expectedSha("/Movies/clip.bin"));
    const auto downloads = requests("/2/files/download");
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().value("headers").toObject().value("dropbox-api-arg").toString(),
              "{\"path\": \"/movies/clip.bin\"}");
}

class Jobs : public DownloaderDelegate {
public:
    void downloadUpdate_downloadedSize(QVariantMap&, int64_t bytes) override {
        last = bytes;
        // A stopAt of 0 turns stopping off. Updates may still arrive after stop(), so it can be
        // called more than once before the test clears stopAt.
        if (stopAt > 0 && bytes >= stopAt && runner) {
            runner->stop();
            stopped = true;
        }
    }
    void downloadComplete(QVariantMap&) override { ++completed; }
    Downloader* runner = nullptr;
    int64_t stopAt = 0;
    int64_t last = 0;
    bool stopped = false;
    int completed = 0;
};

TEST_F(Cloud, TheBigFileDownloadsWithResume) {
    const int64_t size = 200LL * 1024 * 1024;
    Source gd("GOOGLEDRIVE");
    ASSERT_TRUE(waitList(gd.l, 1));
    const QString gdUrl = gd.handler.getDownloadURL("big.bin");

    for (const char* kind : {"GOOGLEDRIVE", "DROPBOX"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir into;
        auto job = std::make_shared<QVariantMap>();
        (*job)["type"] = kind;
        (*job)["name"] = "big.bin";
        (*job)["download_folder"] = into.path();
        (*job)["download_url"] = gdUrl;
        (*job)["current"] = "";
        Downloader runner;
        Jobs jobs;
        jobs.runner = &runner;
        // 40 MiB, or 41943040 of the 209715200 bytes: far enough in to leave a partial file, with
        // plenty left to resume.
        jobs.stopAt = 40LL << 20;
        runner.delegate = &jobs;
        runner.startWithSize(size, job);
        ASSERT_TRUE(testsupport::runUntil([&] { return jobs.stopped; }, 60000));
        // Google Drive keeps it for the file's URL, Dropbox (a new link each time) for the account's path.
        const std::string partial =
            partialOf(std::string(kind) == "GOOGLEDRIVE" ? gdUrl.toStdString() : "dropbox:/big.bin",
                      into.path().toStdString() + "/big.bin");
        struct stat st {};
        ASSERT_EQ(stat(partial.c_str(), &st), 0);
        // More than nothing and less than the whole file: the stopped transfer left something to
        // resume from.
        EXPECT_GT(st.st_size, 0);
        EXPECT_LT(st.st_size, size);

        // Cleared before the restart; otherwise the second transfer would be stopped as well on
        // passing 40 MiB.
        jobs.stopAt = 0;
        const size_t rangesBefore = requests().size();
        runner.startWithSize(size, job);
        ASSERT_TRUE(testsupport::runUntil([&] { return jobs.completed == 1; }, 120000));
        EXPECT_FALSE(runner.isFailed());
        EXPECT_EQ(sha256File(into.path().toStdString() + "/big.bin"), expectedSha("/big.bin"));
        // stat must now fail: the partial file is gone once the download is complete.
        EXPECT_NE(stat(partial.c_str(), &st), 0);
        // The second transfer asked for the rest only (from wherever the stopped one ended: the stop reaches its
        // thread a little later), and the joined file is whole.
        bool resumed = false;
        const auto all = requests();
        for (size_t i = rangesBefore; i < all.size(); ++i) {
            const QString range = all[i].value("headers").toObject().value("range").toString();
            if (!range.startsWith("bytes=") || !range.endsWith("-")) continue;
            // For "bytes=41943040-", 15 characters long, this takes 15 - 7 = 8 characters from
            // position 6, giving 41943040. A start of 0 would be a full download and does not
            // count as resumed.
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            resumed |= from > 0 && from < size;
        }
        EXPECT_TRUE(resumed);
    }
}

TEST_F(Cloud, DownloadsFromSubfoldersAndOfEmptyFilesComplete) {
    Source gd("GOOGLEDRIVE");
    ASSERT_TRUE(waitList(gd.l, 1));
    struct Case {
        const char* kind;
        const char* current;
        const char* name;
        QString url;
        const char* sha;
    } cases[] = {
        // A Dropbox job lists its own folder, not the account's root.
        {"DROPBOX", "Movies", "clip.bin", QString(), "/Movies/clip.bin"},
        {"GOOGLEDRIVE", "", "empty.txt", gd.handler.getDownloadURL("empty.txt"), "/empty.txt"},
        {"DROPBOX", "", "empty.txt", QString(), "/empty.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.name);
        QTemporaryDir into;
        auto job = std::make_shared<QVariantMap>();
        (*job)["type"] = c.kind;
        (*job)["name"] = c.name;
        (*job)["download_folder"] = into.path();
        (*job)["download_url"] = c.url;
        (*job)["current"] = c.current;
        Downloader runner;
        Jobs jobs;
        runner.delegate = &jobs;
        // The sha field doubles as the key into the server's file table, so the size and the
        // expected hash come from the same entry. For empty.txt the size passed on is 0.
        const int64_t size = g_fake->info.value("files").toObject().value(c.sha).toObject().value("size").toInteger();
        runner.startWithSize(size, job);
        // Waiting for either outcome ends the wait at once on a failure, instead of running into
        // the timeout.
        ASSERT_TRUE(testsupport::runUntil([&] { return jobs.completed == 1 || runner.isFailed(); }, 30000));
        EXPECT_FALSE(runner.isFailed());
        EXPECT_EQ(sha256File(into.path().toStdString() + "/" + c.name), expectedSha(c.sha));
    }
}

// A finished download never replaces a file the user has: it takes the first free name beside it.
TEST_F(Cloud, ADownloadNeverReplacesAFileOfTheSameName) {
    // Built by hand from the account key and the file's id, so no listing has to be opened first.
    const QString gdClip = "gd://" + AuthToken::sharedInstance().googleKeychainPercent() + "@/fClip";
    for (const char* kind : {"DROPBOX", "GOOGLEDRIVE"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir into;
        const std::string folder = into.path().toStdString();
        {
            // The inner block closes the file, so its content is written out before the first
            // download looks at the folder.
            QFile mine(into.path() + "/clip.bin");
            ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
            mine.write("mine");
        }
        // Round 1 finds clip.bin taken and must end as "clip (1).bin"; round 2 finds both taken
        // and must end as "clip (2).bin".
        for (int round = 1; round <= 2; ++round) {
            auto job = std::make_shared<QVariantMap>();
            (*job)["type"] = kind;
            (*job)["name"] = "clip.bin";
            (*job)["download_folder"] = into.path();
            (*job)["download_url"] = QString(kind) == "GOOGLEDRIVE" ? gdClip : QString();
            (*job)["current"] = "Movies";
            Downloader runner;
            Jobs jobs;
            runner.delegate = &jobs;
            runner.startWithSize(300001, job);
            ASSERT_TRUE(testsupport::runUntil([&] { return jobs.completed == 1 || runner.isFailed(); }, 30000));
            EXPECT_FALSE(runner.isFailed());
            EXPECT_EQ(sha256File(folder + "/clip (" + std::to_string(round) + ").bin"),
                      expectedSha("/Movies/clip.bin"));
        }
        QFile mine(into.path() + "/clip.bin");
        ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
        EXPECT_EQ(mine.readAll(), QByteArray("mine"));
    }
}

// A file that comes without a byte where the listing said it has some is a failed download, not an empty file.
TEST_F(Cloud, AnEmptyReplyForAFileWithBytesFails) {
    Source gd("GOOGLEDRIVE");
    ASSERT_TRUE(waitList(gd.l, 1));
    for (const char* kind : {"DROPBOX", "GOOGLEDRIVE"}) {
        SCOPED_TRACE(kind);
        QTemporaryDir into;
        auto job = std::make_shared<QVariantMap>();
        (*job)["type"] = kind;
        (*job)["name"] = "empty.txt";
        (*job)["download_folder"] = into.path();
        (*job)["download_url"] = QString(kind) == "GOOGLEDRIVE" ? gd.handler.getDownloadURL("empty.txt") : QString();
        (*job)["current"] = "";
        Downloader runner;
        Jobs jobs;
        runner.delegate = &jobs;
        // Claims 5000 bytes for a file the service delivers empty. With a size of 0 the same file
        // completes, as the test of empty files shows, so the stated size decides.
        runner.startWithSize(5000, job);
        ASSERT_TRUE(testsupport::runUntil([&] { return jobs.completed == 1 || runner.isFailed(); }, 30000));
        EXPECT_TRUE(runner.isFailed());
        // Not even an empty file may be left under the final name, where it would look like a
        // finished download.
        EXPECT_FALSE(QFileInfo::exists(into.path() + "/empty.txt"));
    }
}

TEST_F(Cloud, ADownloadWhoseFileIsGoneFails) {
    QTemporaryDir into;
    auto job = std::make_shared<QVariantMap>();
    (*job)["type"] = "GOOGLEDRIVE";
    (*job)["name"] = "gone.bin";
    (*job)["download_folder"] = into.path();
    (*job)["download_url"] = "gd://" + AuthToken::sharedInstance().googleKeychainPercent() + "@/fNoSuchFile";
    // No delegate is set, so the failure has to be read from the runner itself, which must also
    // work without one.
    Downloader runner;
    runner.startWithSize(10, job);
    EXPECT_TRUE(testsupport::runUntil([&] { return runner.isFailed(); }, 20000));
}

} // namespace
