// The WebDAV request object against a loopback HTTP server and the local file system: error statuses reach the
// delegate with or without a body, a 401 challenge goes to the delegate and its answer sends the request again,
// the two synchronous modes, the extra retains, the MKCOL header setting and the debug log, file: URLs; and the
// WebDAV back-end's listing of error replies and hostile names.
#include "ResourceExplorer/KSExplorer.h"
#include "ResourceExplorer/WebDav/DVWebDAVRequest.h"
#include "ResourceExplorer/WebDav/WebDavCtrl.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"
#include "upnp/upnp_http_fixture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>

using testsupport::runUntil;
using upnptest::HttpFixture;
using upnptest::httpReply;

namespace {

struct Recorder : DVWebDAVRequestDelegate {
    std::vector<std::string> calls;
    bool answer = false;
    void request_hadStatusCodeErrorWithResponse(DVWebDAVRequest*, long status) override {
        calls.push_back("status " + std::to_string(status));
    }
    void request_didFailWithError(DVWebDAVRequest*, const std::string&) override { calls.push_back("fail"); }
    bool request_didReceiveAuthenticationChallenge(DVWebDAVRequest*, DVAuthenticationChallenge& c) override {
        calls.push_back("challenge " + c.scheme + " " + c.realm + " " + std::to_string(c.previousFailureCount));
        if (answer) c.useCredential("alice", "s3cret");
        return true;
    }
    void end(DVWebDAVRequest*) { calls.push_back("end"); }
    void requestDidGet(DVWebDAVRequest* r) override { end(r); }
    void requestDidCreateDirectory(DVWebDAVRequest* r) override { end(r); }
    void requestDidPutData(DVWebDAVRequest* r) override { end(r); }
    void requestDidDelete(DVWebDAVRequest* r) override { end(r); }
    void requestDidCopy(DVWebDAVRequest* r) override { end(r); }
    void requestDidFetchDirectoryListing(DVWebDAVRequest* r) override { end(r); }
    bool ended() const { return !calls.empty() && (calls.back() == "end" || calls.back() == "fail"); }
};

using Calls = std::vector<std::string>;

TEST(WebDAVRequest, EveryErrorStatusReachesTheDelegate) {
    const std::pair<int, std::string> cases[] = {
        {404, ""}, {404, "<html>gone</html>"}, {500, ""}, {403, "no"}, {200, ""}};
    for (const auto& [status, body] : cases) {
        SCOPED_TRACE(std::to_string(status) + " with " + std::to_string(body.size()) + " body bytes");
        HttpFixture server([&](const upnptest::HttpRequestSeen&) { return httpReply(status, body); });
        Recorder rec;
        auto r = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
        r->get();
        ASSERT_TRUE(runUntil([&] { return rec.ended(); }));
        EXPECT_EQ(rec.calls, (status >= 400 ? Calls{"status " + std::to_string(status), "end"} : Calls{"end"}));
        EXPECT_EQ(r->responseStatusCode(), status);
    }
}

TEST(WebDAVRequest, AChallengeGoesToTheDelegate) {
    const std::string expected = "Basic " + QByteArray("alice:s3cret").toBase64().toStdString();
    HttpFixture server([&](const upnptest::HttpRequestSeen& r) {
        if (r.header("Authorization") == expected) return httpReply(200, "inside");
        return httpReply(401, "", "WWW-Authenticate: Basic realm=\"kestrel\"\r\n");
    });
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "not answered");
        Recorder rec;
        rec.answer = answer;
        auto r = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
        r->get();
        ASSERT_TRUE(runUntil([&] { return rec.ended(); }));
        if (answer) {
            EXPECT_EQ(rec.calls, (Calls{"challenge Basic kestrel 0", "end"}));
            EXPECT_EQ(r->responseString(), "inside");
        } else {
            EXPECT_EQ(rec.calls, (Calls{"challenge Basic kestrel 0", "status 401", "end"}));
        }
    }
    // Credentials of the request's own that the server refuses are a failed challenge.
    Recorder rec;
    auto r = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
    r->setUsername("alice", "wrong");
    r->get();
    ASSERT_TRUE(runUntil([&] { return rec.ended(); }));
    EXPECT_EQ(rec.calls, (Calls{"challenge Basic kestrel 1", "status 401", "end"}));
}

TEST(WebDAVRequest, SynchronousModesAndExtraRetains) {
    HttpFixture server([](const upnptest::HttpRequestSeen&) { return httpReply(404, "none"); });
    Recorder rec;
    int finished = 0;
    auto sync = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
    sync->withFinishBlock([&](DVWebDAVRequest*) { ++finished; }).synchronous().get();
    EXPECT_EQ(finished, 1) << "done when the call returns";
    EXPECT_EQ(sync->responseStatusCode(), 404);
    EXPECT_EQ(sync->responseString(), "none");
    EXPECT_TRUE(rec.calls.empty()) << "the blocking call tells the delegate nothing";

    auto rl = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
    rl->rlsynchronous().get();
    EXPECT_EQ(rec.calls, (Calls{"status 404", "end"})) << "every report before the call returns";

    // A request nobody else holds lives until it has finished.
    rec.calls.clear();
    auto kept = DVWebDAVRequest::requestToURL(server.url("/f"), &rec);
    std::weak_ptr<DVWebDAVRequest> watch = kept;
    kept->releaseWhenClosed().releaseWhenClosed().get();
    EXPECT_EQ(kept->releasedWhenClosed(), 2);
    kept.reset();
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(runUntil([&] { return rec.ended(); }));
    EXPECT_TRUE(watch.expired());
}

TEST(WebDAVRequest, MkcolHeaderSettingAndDebugLog) {
    QTemporaryDir dir;
    platform::UserDefaults::resetForTesting(dir.filePath("defaults.ini"));
    HttpFixture server([](const upnptest::HttpRequestSeen&) { return httpReply(201, ""); });
    for (bool skip : {false, true}) {
        platform::UserDefaults::standard().setBool("skipMKCOLContentType", skip);
        Recorder rec;
        DVWebDAVRequest::requestToURL(server.url("/new"), &rec)->rlsynchronous().createDirectory();
        EXPECT_EQ(rec.calls, Calls{"end"});
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, "MKCOL");
        EXPECT_EQ(seen.header("Content-Type"), skip ? "" : "application/xml");
    }
    // A failed connection is logged with the request's address only while the debug setting is on.
    for (bool debug : {false, true}) {
        platform::UserDefaults::standard().setBool("WebDAVRequestDebug", debug);
        Recorder rec;
        testing::internal::CaptureStderr();
        DVWebDAVRequest::requestToURL("http://127.0.0.1:1/x", &rec)->rlsynchronous().get();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rec.calls, Calls{"fail"});
        EXPECT_EQ(err.find("Error response: 0x") != std::string::npos, debug) << err;
    }
    platform::UserDefaults::resetForTesting();
}

TEST(WebDAVRequest, FileUrlsWorkOnTheLocalFileSystem) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    auto url = [&](const std::string& rel) { return "file://" + root + "/" + rel; };
    auto file = [&](const std::string& rel) { return DVWebDAVRequest::requestToURL(url(rel)); };
    auto status = [](DVWebDAVRequest& r) { return r.responseStatusCode(); };

    EXPECT_TRUE(std::dynamic_pointer_cast<DVFileDAVRequest>(file("x")));
    EXPECT_FALSE(std::dynamic_pointer_cast<DVFileDAVRequest>(DVWebDAVRequest::requestToURL("http://h/x")));
    EXPECT_THROW(DVFileDAVRequest::filePath("http://h/x"), std::invalid_argument);

    EXPECT_EQ(status(file("a/b")->synchronous().createDirectory()), 201) << "with the folders above it";
    EXPECT_EQ(status(file("a/b")->synchronous().createDirectory()), 405);
    EXPECT_EQ(status(file("a/f.txt")->synchronous().putData("hello")), 204);
    auto got = file("a/f.txt");
    EXPECT_EQ(status(got->synchronous().get()), 200);
    EXPECT_EQ(got->responseString(), "hello");
    EXPECT_EQ(status(file("a/missing")->synchronous().get()), 404);
    auto list = file("a");
    EXPECT_EQ(status(list->synchronous().fetchDirectoryListing()), 207);
    auto names = list->directoryListing();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b/", "f.txt"}));
    EXPECT_EQ(status(file("a/f.txt")->synchronous().copyToDestinationURL(url("a/g.txt"))), 200);
    EXPECT_EQ(status(file("a/g.txt")->synchronous().moveToDestinationURL(url("a/f.txt"))), 200);
    EXPECT_FALSE(std::filesystem::exists(root + "/a/g.txt"));
    EXPECT_EQ(status(file("a")->synchronous().delete_()), 204);
    EXPECT_EQ(status(file("a")->synchronous().delete_()), 501);

    // Outside the synchronous mode the end selector comes on the main loop.
    Recorder rec;
    auto later = DVWebDAVRequest::requestToURL(url("c"), &rec);
    later->createDirectory();
    EXPECT_TRUE(rec.calls.empty());
    ASSERT_TRUE(runUntil([&] { return rec.ended(); }));
    EXPECT_EQ(later->responseStatusCode(), 201);
}

// ---- the WebDAV back-end ----

std::vector<std::string> g_status;
int g_lists = 0;
int g_fails = 0;

std::string multistatus(const std::string& responses) {
    return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}

std::string entry(const std::string& href, bool file) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" +
           (file ? "<D:getcontentlength>3</D:getcontentlength>" : "") + "</D:prop></D:propstat></D:response>";
}

std::vector<std::string> names(ex_handle* h) {
    std::vector<std::string> out;
    for (int i = 0; i < h->count; ++i)
        out.push_back(h->items[i].name);
    return out;
}

TEST(WebDavCtrl, ListingsShowWhatIsSafeAndFailuresAsErrors) {
    std::string reply;
    int status = 207;
    HttpFixture server([&](const upnptest::HttpRequestSeen&) { return httpReply(status, reply); });
    ex_handle* h = ex_init(nullptr, EX_WEBDAV, "127.0.0.1", "", "u", "p", static_cast<uint32_t>(server.port()));
    ex_update_status(h, [](ex_handle*, const char* text) { g_status.push_back(text); });
    const std::string readError = platform::localized("Networkreaderror").toStdString();
    ex_update_fail(h, [](ex_handle*) { ++g_fails; });
    // Every listing ends with exactly one report, the list or the failure; after it the controller is idle, so
    // nothing more follows.
    auto list = [&](const char* path) {
        g_status.clear();
        g_lists = g_fails = 0;
        ex_list(h, path, 0, [](ex_handle*) { ++g_lists; });
        EXPECT_TRUE(runUntil([&] { return g_lists + g_fails > 0; }, 20000));
        EXPECT_EQ(static_cast<WebDavCtrl*>(h->context->controller)->request, nullptr);
        EXPECT_EQ(g_lists + g_fails, 1);
        return g_lists > 0;
    };

    reply =
        multistatus(entry("/dav/", false) + entry("/dav/ok.mkv", true) + entry("/dav/..", false) +
                    entry("/dav/.", false) + entry("/dav/a%2Fb", true) + entry("/dav/deeper/x.mkv", true) +
                    entry("/dav/nul%00.mkv", true) + entry("/dav/cr%0D%0Alf.mkv", true) + entry("/dav/sub/", false));
    ASSERT_TRUE(list("dav"));
    EXPECT_EQ(names(h), (std::vector<std::string>{"ok.mkv", "sub"}));

    // Error statuses with or without a body, and replies that are no listing, keep the entries and say so.
    const std::pair<int, std::string> failures[] = {
        {401, ""},
        {403, "<html>forbidden</html>"},
        {207, "<html>not a listing</html>"},
        {207, "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
                  multistatus(entry("/dav/&b;", true))},
        {207,
         [] {
             std::string deep = "<D:multistatus xmlns:D=\"DAV:\">";
             for (int i = 0; i < 1000000; ++i)
                 deep += "<D:x>";
             return deep;
         }()},
        {207, ""},
    };
    for (const auto& [code, body] : failures) {
        SCOPED_TRACE(std::to_string(code) + " " + body.substr(0, 60));
        status = code;
        reply = body;
        EXPECT_FALSE(list("dav")) << "no list is delivered";
        EXPECT_EQ(g_fails, 1);
        EXPECT_NE(std::find(g_status.begin(), g_status.end(), readError), g_status.end());
        EXPECT_EQ(names(h), (std::vector<std::string>{"ok.mkv", "sub"}));
    }
    ex_release(h);
}

} // namespace
