// Media information (against ffprobe) and thumbnail frames (against ffmpeg), through the API and engine-probe.
#include "engine/ks_decoder.h"
#include "engine/media_info.h"
#include "platform/foundation/AtomicFile.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

std::string q(const std::string& s) {
    return "'" + s + "'";
}

class MediaInfo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new QTemporaryDir();
        // H.264 (a key frame every second) with two audio tracks in other languages, tags on the container.
        s_movie = path("movie.mp4");
        make("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
             "-f lavfi -i sine=frequency=660:sample_rate=44100 -t 4 -map 0 -map 1 -map 2 -c:v libx264 -g 25 "
             "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ac:a:1 1 "
             "-metadata title='Night Train' -metadata album='Rails' -metadata artist='The Sleepers' "
             "-metadata:s:a:0 language=eng -metadata:s:a:1 language=fre",
             s_movie);
        // MPEG-4 video with a SubRip track in MKV, at an odd frame rate.
        std::string srt = path("cues.srt");
        if (FILE* f = std::fopen(srt.c_str(), "w")) {
            std::fputs("1\n00:00:00,500 --> 00:00:01,500\nhello\n\n", f);
            std::fclose(f);
        }
        s_clip = path("clip.mkv");
        make("-f lavfi -i testsrc2=size=176x144:rate=30000/1001 -i " + q(srt) +
                 " -t 2 -map 0 -map 1 -c:v mpeg4 -c:s srt -metadata:s:s:0 language=ger",
             s_clip);
        // Audio only, with tags.
        s_song = path("song.mp3");
        make("-f lavfi -i sine=frequency=500:duration=3 -c:a libmp3lame -metadata title='A Song' -metadata "
             "album='B Side' -metadata artist='C Band'",
             s_song);
        s_broken = path("broken.mp4");
        if (FILE* f = std::fopen(s_broken.c_str(), "w")) {
            std::fputs("this is not a media file at all", f);
            std::fclose(f);
        }
    }
    static void TearDownTestSuite() { delete s_dir; }

    static std::string path(const std::string& name) {
        return s_dir->filePath(QString::fromStdString(name)).toStdString();
    }
    static void make(const std::string& args, const std::string& out) {
        std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + q(out);
        ASSERT_EQ(testsupport::runCommand(cmd), 0) << cmd;
    }
    static QJsonObject json(const std::string& command) {
        std::string out;
        EXPECT_EQ(testsupport::runCommand(command, &out), 0) << command;
        return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    }

    static QTemporaryDir* s_dir;
    static std::string s_movie, s_clip, s_song, s_broken;
};
QTemporaryDir* MediaInfo::s_dir = nullptr;
std::string MediaInfo::s_movie, MediaInfo::s_clip, MediaInfo::s_song, MediaInfo::s_broken;

double rate(const QString& r) {
    QStringList p = r.split('/');
    return p.size() == 2 && p[1].toDouble() > 0 ? p[0].toDouble() / p[1].toDouble() : 0;
}

// Mean squared error of two RGB24 pictures as PSNR in dB.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i)
        se += (a[i] - b[i]) * (a[i] - b[i]);
    double mse = se / static_cast<double>(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// An in-memory per-file record store that remembers what was written, in order.
class MemoryStore : public ks_media_store {
public:
    std::map<std::string, ks_media_fields> records;
    std::vector<ks_media_fields> writes;
    bool copyRecord(const char* path, ks_media_fields* out) override {
        auto it = records.find(path);
        if (it == records.end()) return false;
        *out = it->second;
        return true;
    }
    void writeRecord(const char* path, const ks_media_fields& fields) override {
        records[path] = fields;
        writes.push_back(fields);
    }
};

} // namespace

TEST_F(MediaInfo, ProbeInfoMatchesFfprobe) {
    for (const std::string& file : {s_movie, s_clip, s_song}) {
        SCOPED_TRACE(file);
        QJsonObject mine = json(q(testsupport::toolPath("engine-probe")) + " --info " + q(file));
        QJsonObject ref = json("ffprobe -v error -show_streams -show_format -of json " + q(file));
        QJsonObject format = ref["format"].toObject();
        QJsonArray streams = ref["streams"].toArray();
        ASSERT_EQ(mine["streams"].toArray().size(), streams.size());

        EXPECT_EQ(mine["duration"].toDouble(), std::floor(format["duration"].toString().toDouble()));
        QJsonObject tags = format["tags"].toObject();
        EXPECT_EQ(mine["title"].toString(), tags["title"].toString());
        EXPECT_EQ(mine["album"].toString(), tags["album"].toString());
        EXPECT_EQ(mine["artist"].toString(), tags["artist"].toString());

        int counts[3] = {0, 0, 0};
        for (int i = 0; i < streams.size(); ++i) {
            QJsonObject r = streams[i].toObject();
            QJsonObject m = mine["streams"].toArray()[i].toObject();
            QString type = r["codec_type"].toString();
            EXPECT_EQ(m["type"].toString(), type);
            EXPECT_EQ(m["codec"].toString(), r["codec_name"].toString());
            int kind = type == "video" ? 0 : type == "audio" ? 1 : type == "subtitle" ? 2 : -1;
            if (kind >= 0) {
                EXPECT_EQ(m["order"].toInt(), counts[kind]++);
            }
            QString lang = r["tags"].toObject()["language"].toString();
            if (lang.isEmpty() || lang == "und")
                EXPECT_TRUE(m["language"].isNull() || m["language"].toString() == "und");
            else
                EXPECT_EQ(m["language"].toString(), lang);
            if (type == "video") {
                EXPECT_EQ(m["width"].toInt(), r["width"].toInt());
                EXPECT_EQ(m["height"].toInt(), r["height"].toInt());
                EXPECT_EQ(mine["width"].toInt(), r["width"].toInt());
                EXPECT_EQ(mine["height"].toInt(), r["height"].toInt());
                EXPECT_NEAR(mine["fps"].toDouble(), rate(r["avg_frame_rate"].toString()), 0.01);
            } else if (type == "audio") {
                EXPECT_EQ(m["sampleRate"].toInt(), r["sample_rate"].toString().toInt());
                EXPECT_EQ(m["channels"].toInt(), r["channels"].toInt());
            }
        }
        QJsonArray streamCount = mine["streamCount"].toArray();
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(streamCount[k].toInt(), counts[k]);
        if (counts[0] == 0) {
            EXPECT_DOUBLE_EQ(mine["fps"].toDouble(), 23.976);
        }
    }
    // A file that does not open gives no information and a failure status.
    std::string out;
    EXPECT_NE(testsupport::runCommand(q(testsupport::toolPath("engine-probe")) + " --info " + q(s_broken), &out), 0);
}

TEST_F(MediaInfo, StreamQuestions) {
    ks_decoder_ctx* ctx = ks_init_decoder(s_movie.c_str(), nullptr, 0);
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int kind, n, index;
    } cases[] = {{0, 0, 0}, {0, 1, -1}, {1, 0, 1}, {1, 1, 2}, {1, 2, -1}, {2, 0, -1}, {1, -1, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(ks_get_stream(ctx, c.kind, c.n), c.index) << c.kind << "/" << c.n;
    EXPECT_EQ(ks_get_stream_order(ctx, 0), 0);
    EXPECT_EQ(ks_get_stream_order(ctx, 2), 1);
    EXPECT_EQ(ks_get_stream_order(ctx, 3), -1);
    char lang[17] = {};
    EXPECT_STREQ(ks_get_lang(ctx, 2, lang), "fre");
    EXPECT_STREQ(ks_get_lang(ctx, 0, lang), "und");
    EXPECT_EQ(ks_get_lang(ctx, 9, lang), nullptr);
    EXPECT_NEAR(ks_get_fps(ctx), 25.0, 1e-6);
    ks_select_stream(ctx, -1, 0, -1);
    EXPECT_DOUBLE_EQ(ks_get_fps(ctx), 23.976);
    EXPECT_DOUBLE_EQ(ks_get_fps(nullptr), 23.976);

    // Tags are copied exactly and cut to 63 bytes; the duration is kept in whole seconds.
    ks_media_fields record;
    std::strcpy(record.title, "old");
    av_dict_set(&ctx->formatContext->metadata, "album", std::string(100, 'a').c_str(), 0);
    av_dict_set(&ctx->formatContext->metadata, "Title", "other case", AV_DICT_MATCH_CASE);
    ctx->formatContext->duration = 5999900000LL; // 5999.9 s
    ks_gen_meta_geta(ctx, &record);
    EXPECT_STREQ(record.title, "Night Train");
    EXPECT_EQ(std::string(record.album), std::string(63, 'a'));
    EXPECT_STREQ(record.artist, "The Sleepers");
    EXPECT_EQ(record.duration, 5999.0f);
    EXPECT_EQ(record.width, 320);
    EXPECT_EQ(record.height, 240);
    ks_release_decoder(ctx);
}

TEST_F(MediaInfo, ThumbnailFrameMatchesFfmpegAtThePosition) {
    for (float position : {0.0f, 2.0f}) {
        SCOPED_TRACE(position);
        int w = 0, h = 0;
        uint8_t* rgb = ks_decode_thumbnail_frame(s_movie.c_str(), nullptr, &w, &h, nullptr, position, nullptr);
        ASSERT_NE(rgb, nullptr);
        ASSERT_EQ(w, 320);
        ASSERT_EQ(h, 240);
        std::string ref = path("ref.rgb");
        char ss[32];
        std::snprintf(ss, sizeof ss, "%.3f", position);
        ASSERT_EQ(testsupport::runCommand("ffmpeg -nostdin -v error -y -ss " + std::string(ss) + " -i " + q(s_movie) +
                                          " -frames:v 1 -pix_fmt rgb24 -f rawvideo " + q(ref)),
                  0);
        std::vector<uint8_t> want(static_cast<size_t>(w) * h * 3);
        FILE* f = std::fopen(ref.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(want.data(), 1, want.size(), f), want.size());
        std::fclose(f);
        EXPECT_GT(psnr(rgb, want.data(), want.size()), 30.0);
        std::free(rgb);
    }

    // engine-probe --thumb writes it as a JPEG file.
    std::string jpeg = path("thumb.jpg");
    ASSERT_EQ(
        testsupport::runCommand(q(testsupport::toolPath("engine-probe")) + " --thumb 2 " + q(jpeg) + " " + q(s_movie)),
        0);
    QImage image(QString::fromStdString(jpeg), "JPG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 320);
    EXPECT_EQ(image.height(), 240);
    // No picture in an audio-only file, and nothing written.
    EXPECT_NE(testsupport::runCommand(q(testsupport::toolPath("engine-probe")) + " --thumb 1 " + q(path("none.jpg")) +
                                      " " + q(s_song)),
              0);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("none.jpg"))));
}

// Pictures whose width is not a multiple of the pixel groups the RGB conversion writes (an odd-sized clip, a 300x300
// cover picture in an MP3): the thumbnail is made inside its buffer. glibc's checking malloc stops engine-probe on a
// write past the end (a sanitizer build catches that by itself).
TEST_F(MediaInfo, ThumbnailOfAnUnevenWidthStaysInItsBuffer) {
    const char* checking = "/lib/x86_64-linux-gnu/libc_malloc_debug.so.0";
#if defined(__SANITIZE_ADDRESS__)
    const std::string preload;
#else
    if (!QFile::exists(QString::fromLatin1(checking))) GTEST_SKIP() << "no " << checking;
    const std::string preload = "LD_PRELOAD=" + std::string(checking) + " MALLOC_CHECK_=3 ";
#endif
    const std::string odd = path("odd.mkv"), cover = path("cover.mp3"), jpeg = path("uneven.jpg");
    make("-f lavfi -i testsrc=size=302x302:rate=25:duration=1 -c:v libx264 -pix_fmt yuv420p", odd);
    make("-f lavfi -i sine=duration=2 -f lavfi -i color=c=blue:s=300x300:d=1 -map 0 -map 1 -frames:v 1 -c:v mjpeg "
         "-disposition:v attached_pic",
         cover);
    for (const auto& [file, width] : {std::pair{odd, 302}, std::pair{cover, 300}}) {
        SCOPED_TRACE(file);
        QFile::remove(QString::fromStdString(jpeg));
        const std::string cmd =
            preload + q(testsupport::toolPath("engine-probe")) + " --thumb 0 " + q(jpeg) + " " + q(file);
        EXPECT_EQ(testsupport::runCommand(cmd), 0) << cmd;
        EXPECT_EQ(QImage(QString::fromStdString(jpeg), "JPG").width(), width);
    }
}

TEST_F(MediaInfo, ThumbnailGuardWithTheRecordStore) {
    MemoryStore store;
    ks_set_media_store(&store);
    int w = 0, h = 0;

    // No record: nothing is tried.
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_movie.c_str(), nullptr, &w, &h, nullptr, 1.0f), nullptr);
    EXPECT_TRUE(store.writes.empty());

    // First attempt: the record is marked busy and written before anything is decoded, then completed.
    store.records[s_movie] = ks_media_fields();
    uint8_t* rgb = ks_get_thumbnail_frame_rgb(s_movie.c_str(), nullptr, &w, &h, nullptr, 1.0f);
    ASSERT_NE(rgb, nullptr);
    std::free(rgb);
    ASSERT_EQ(store.writes.size(), 2u);
    EXPECT_EQ(store.writes[0].crashed, 1);
    EXPECT_EQ(store.writes[0].thumbnailTime, -1.0f);
    EXPECT_EQ(store.writes[0].firstTry, 1);
    const ks_media_fields& done = store.records[s_movie];
    EXPECT_EQ(done.crashed, 0);
    EXPECT_EQ(done.openFailed, 0);
    EXPECT_EQ(done.thumbnailTime, 1.0f);
    EXPECT_EQ(done.width, 320);
    EXPECT_EQ(done.duration, 4.0f);
    EXPECT_STREQ(done.title, "Night Train");

    // A second call decodes again and counts the attempt, without a busy mark this time.
    store.writes.clear();
    rgb = ks_get_thumbnail_frame_rgb(s_movie.c_str(), nullptr, &w, &h, nullptr, 2.0f);
    ASSERT_NE(rgb, nullptr);
    std::free(rgb);
    EXPECT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.records[s_movie].firstTry, 2);
    EXPECT_EQ(store.records[s_movie].thumbnailTime, 2.0f);

    // A process that ended during an attempt left the busy mark: never tried again.
    store.records[s_clip] = ks_media_fields();
    store.records[s_clip].crashed = 1;
    store.records[s_clip].firstTry = 1;
    store.writes.clear();
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_clip.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
    EXPECT_TRUE(store.writes.empty());

    // A file that does not open is marked failed, then skipped.
    store.records[s_broken] = ks_media_fields();
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_broken.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
    EXPECT_EQ(store.records[s_broken].openFailed, 1);
    EXPECT_EQ(store.records[s_broken].crashed, 0);
    store.writes.clear();
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_broken.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
    EXPECT_TRUE(store.writes.empty());

    // Audio only: the tags are stored and there is no picture.
    store.records[s_song] = ks_media_fields();
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_song.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
    EXPECT_STREQ(store.records[s_song].title, "A Song");
    EXPECT_STREQ(store.records[s_song].album, "B Side");
    EXPECT_STREQ(store.records[s_song].artist, "C Band");
    EXPECT_EQ(store.records[s_song].thumbnailTime, -1.0f);

    // Cancelled before the first read: no picture and a thumbnail time of 0.
    store.records[s_clip] = ks_media_fields();
    std::atomic<int> cancel{1};
    EXPECT_EQ(ks_get_thumbnail_frame_rgb(s_clip.c_str(), nullptr, &w, &h, &cancel, 1.0f), nullptr);
    EXPECT_EQ(store.records[s_clip].thumbnailTime, 0.0f);
    EXPECT_EQ(store.records[s_clip].crashed, 0);

    ks_set_media_store(nullptr);
}

// A process killed while it decodes a file's first thumbnail leaves the file marked in "fileInfo.dat", so the next
// start does not try it again, and every other record keeps its bytes. The "clip" is a FIFO: the decoder blocks
// opening it, and this test kills the process once it is open, after the marker was saved.
TEST_F(MediaInfo, KilledWhileDecodingAThumbnailLeavesTheFileMarked) {
    const struct {
        const char* what;
        bool inFile; // the file was played before, so its record is in "fileInfo.dat" already
    } cases[] = {{"new record", false}, {"record in the file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDocuments docs;
        ReadInformation();
        for (const char* name : {"before.mkv", c.inFile ? "stuck.mkv" : nullptr, "after.mkv"}) {
            if (!name) continue;
            FileInfo* info = CreateFileInfoWithLock(name, 0);
            info->playPosition = 33;
            std::strcpy(info->title, "Kept");
            ASSERT_TRUE(WriteSingleFileInfo(info));
            ReleaseFileInfoWithUnlock();
        }
        const size_t index = c.inFile ? 1 : 2;
        std::string before;
        ASSERT_TRUE(platform::readWholeFile(shell::fileInfoFilePath(), before));
        const std::string stuck = docs.path() + "/stuck.mkv";
        ASSERT_EQ(::mkfifo(stuck.c_str(), 0600), 0);

        ks_set_media_store(ks_record_store());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int w = 0, h = 0;
            ks_get_thumbnail_frame_rgb(stuck.c_str(), nullptr, &w, &h, nullptr, 0.0f);
            std::_Exit(0);
        }
        // The decoder has the file open once a writer can open it without waiting.
        int fifo = -1;
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 10000 && fifo < 0 && !ended; ++i) {
            fifo = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK);
            if (fifo < 0) ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (fifo < 0 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_GE(fifo, 0) << "the decoder never opened the file";
        ::close(fifo);
        ASSERT_TRUE(WIFSIGNALED(status));

        ReadFileInfo();
        std::string after;
        ASSERT_TRUE(platform::readWholeFile(shell::fileInfoFilePath(), after));
        ASSERT_EQ(after.size(), 3 * kFileInfoSize);
        for (size_t i = 0; i < 3; ++i) {
            if (i == index) continue;
            EXPECT_EQ(after.compare(i * kFileInfoSize, kFileInfoSize, before, i * kFileInfoSize, kFileInfoSize), 0)
                << "record " << i << " keeps every byte";
        }
        ASSERT_EQ(FileInfoText(GetFileInfoAt(index)->filename), "stuck.mkv");
        FileInfo* marked = FindFileInfoWithLock("stuck.mkv");
        ASSERT_NE(marked, nullptr);
        EXPECT_EQ(marked->crashed, 1);
        EXPECT_EQ(marked->thumbnailTime, -1.0f);
        EXPECT_EQ(marked->firstTry, 1);
        EXPECT_EQ(marked->playPosition, c.inFile ? 33.0f : 0.0f);
        EXPECT_EQ(FileInfoText(marked->title), c.inFile ? "Kept" : "");
        ReleaseFileInfoWithUnlock();

        // The next start finds a real clip under that name and leaves it alone.
        ASSERT_EQ(::unlink(stuck.c_str()), 0);
        ASSERT_TRUE(QFile::copy(QString::fromStdString(s_movie), QString::fromStdString(stuck)));
        int w = 0, h = 0;
        EXPECT_EQ(ks_get_thumbnail_frame_rgb(stuck.c_str(), nullptr, &w, &h, nullptr, 0.0f), nullptr);
        std::string untouched;
        ASSERT_TRUE(platform::readWholeFile(shell::fileInfoFilePath(), untouched));
        EXPECT_EQ(untouched, after);
        ks_set_media_store(ks_record_store());
        ClearFileInfo();
    }
}
