// play-probe: plays a file through the playback object in a window and measures audio/video sync.
//
//   play-probe FILE [--speed X] [--seek S] [--seconds N] [--until T] [--mode software|system|hybrid|auto]
//              [--window WxH]
//
// Plays FILE for N seconds of wall time (default 10, or until its end), after seeking to S and at speed X; with
// --until, it then plays on until its time reaches T (or the end; two minutes at most). For a file
// whose pictures carry a white flash and whose sound carries a click at the same instants, each flash's presentation
// (the buffer swap that showed it, or the system player's surface painting it) is timed against its click's playback
// (the moment the audio device took that sample), both on the steady clock, and printed as
//     flash media=SECONDS offset_ms=MS          (positive: the picture came late)
// or "flash media=SECONDS no click" where no click was played near it,
// after "rate change media=SECONDS" where KESTREL_PROBE_RATE changed the speed (the time then), then "played
// mode=software|system|hybrid time=T ended=0|1 wall=W" (the mode it really played in, where it stopped,
// whether the end was reached, the wall seconds it was playing, pauses left out), the pictures shown and the media
// times of the first and last of them, and last, always
//     mean_ms=M sd_ms=S drift_ms_per_min=D flashes=N
// and the pictures the frame loop dropped as "dropped=N". The window is 640x360 unless --window says otherwise.
// Sound goes to SDL's "disk" driver unless SDL_AUDIODRIVER says otherwise. KESTREL_PROBE_PAUSE="AT,FOR" pauses the
// playback AT seconds after it starts, for FOR seconds, then resumes it; KESTREL_PROBE_RATE="AT,X" changes the speed
// to X once the playback time reaches AT seconds. KESTREL_PROBE_DEBUG=1 prints the master clock at each flash and click
// (with the system player and at each click, the steady-clock time too) and the time of a rate change on standard
// error. Exit status 1 when the file does not open. The probe sleeps in its event loop between events, so its own cost
// is the playback's. The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSMainPlayer.h"
#include "engine/RenderView.h"
#include "engine/SystemPlayerServices.h"
#include "engine/ar_renderer.h"
#include "platform/av/AudioQueue.h"
#include "platform/foundation/Teardown.h"
#include "platform/ui/DisplayLink.h"
#include "shell/SettingValue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string file;
    float speed = 1.0f;
    float seek = -1;
    double seconds = 10;
    double until = -1;
    std::string mode = "software";
    double pauseAt = -1, pauseFor = 0;
    double rateAt = -1;
    float rate = 1.0f;
    int width = 640, height = 360;
};

class ProbeParent : public KSMainPlayerParent {
public:
    explicit ProbeParent(QWidget* w) : m_view(w) {}
    QWidget* view() override { return m_view; }
    void afterLoading(bool ok) override {
        // A load after the first is the file reopened in another mode (the system player handing over to software):
        // it plays on, as in the player screen.
        if (loaded && ok && reloaded) reloaded();
        loaded = true;
        openedOk = ok;
    }
    void reachEnd() override { ended = true; }
    bool loaded = false, openedOk = false, ended = false;
    std::function<void()> reloaded;

private:
    QWidget* m_view;
};

// Click onsets found in what the audio device took, in steady-clock seconds.
struct ClickDetector {
    std::mutex lock; // guards the fields below (audio thread writes, main thread reads)
    std::vector<double> onsets;
    int64_t quietFrames = 0;
    int rate = 48000;
    void feed(const uint8_t* data, int bytes, double t) {
        const auto* s = reinterpret_cast<const int16_t*>(data);
        const int frames = bytes / 4;
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < frames; ++i) {
            const int v = std::abs(static_cast<int>(s[2 * i]));
            if (v > 2500) {
                if (quietFrames > rate / 5) {
                    onsets.push_back(t + static_cast<double>(i) / rate);
                    if (std::getenv("KESTREL_PROBE_DEBUG"))
                        std::fprintf(stderr, "click clock=%.3f at=%.3f\n",
                                     get_elasped_scaled_time() + static_cast<double>(i) / rate, onsets.back());
                }
                quietFrames = 0;
            } else {
                ++quietFrames;
            }
        }
    }
};

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / v.size();
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "play-probe: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--speed") {
            const char* v = next("--speed");
            if (!v) return false;
            o.speed = std::strtof(v, nullptr);
        } else if (a == "--seek") {
            const char* v = next("--seek");
            if (!v) return false;
            o.seek = std::strtof(v, nullptr);
        } else if (a == "--seconds") {
            const char* v = next("--seconds");
            if (!v) return false;
            o.seconds = std::strtod(v, nullptr);
        } else if (a == "--until") {
            const char* v = next("--until");
            if (!v) return false;
            o.until = std::strtod(v, nullptr);
        } else if (a == "--mode") {
            const char* v = next("--mode");
            if (!v) return false;
            o.mode = v;
            if (o.mode != "software" && o.mode != "system" && o.mode != "hybrid" && o.mode != "auto") {
                std::fprintf(stderr, "play-probe: unknown mode %s\n", v);
                return false;
            }
        } else if (a == "--window") {
            const char* v = next("--window");
            if (!v || std::sscanf(v, "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0) {
                std::fprintf(stderr, "play-probe: --window needs WxH\n");
                return false;
            }
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "play-probe: unknown option %s\n", a.c_str());
            return false;
        } else {
            o.file = a;
        }
    }
    if (const char* p = std::getenv("KESTREL_PROBE_PAUSE")) std::sscanf(p, "%lf,%lf", &o.pauseAt, &o.pauseFor);
    if (const char* p = std::getenv("KESTREL_PROBE_RATE")) std::sscanf(p, "%lf,%f", &o.rateAt, &o.rate);
    return !o.file.empty();
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: play-probe FILE [--speed X] [--seek S] [--seconds N] [--until T] "
                             "[--mode software|system|hybrid|auto] [--window WxH]\n");
        return 2;
    }
    setenv("SDL_AUDIODRIVER", std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "disk", 0);
    if (!std::getenv("SDL_DISKAUDIOFILE")) setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    QApplication app(argc, argv);
    // The per-file record of the probed file goes to a Documents folder of its own unless one is given.
    QTemporaryDir documents;
    if (!std::getenv("KESTREL_DOCUMENTS")) setenv("KESTREL_DOCUMENTS", documents.path().toUtf8().constData(), 1);
    GetGlobalValue()->clear();
    GetGlobalValue()->systemVersion = 12.0f;
    installSystemPlayerServices();

    QWidget window;
    window.resize(o.width, o.height);
    window.setStyleSheet("background: black;");
    window.show();
    ProbeParent parent(&window);

    ClickDetector clicks;
    platform::AudioQueue::setPlaybackMonitor([&clicks](const uint8_t* d, int n, double t) { clicks.feed(d, n, t); });

    struct Flash {
        float media;
        double shown;
    };
    std::vector<Flash> flashes;
    long shown = 0;
    float firstShown = -1, lastShown = -1;
    bool lastWasFlash = false;
    float pendingFlash = -1; // media time of a flash picture uploaded but not yet presented

    auto* player = KSMainPlayer::initPlayer(&parent);
    player->pictureShown = [&](const ks_picture* pic, int pitch, int height) {
        // Mean luma over a sparse grid: a white flash is near 235, the rest of the fixture near 16 (in 8-bit codes).
        long sum = 0, n = 0;
        const ks_picture_planes planes = ks_get_picture_planes(pic, pitch, height);
        ks_plane_layout layout{};
        if (!ks_surface_layout(planes.format, &layout)) return;
        for (int y = 0; y < height; y += 8)
            for (int x = 0; x < pitch; x += 8, ++n) {
                const uint8_t* row = planes.data[0] + static_cast<ptrdiff_t>(y) * planes.linesize[0];
                if (layout.bytesPerSample == 1) {
                    sum += row[x];
                } else {
                    uint16_t v;
                    std::memcpy(&v, row + 2 * x, 2);
                    sum += v >> (layout.depth - 8);
                }
            }
        const bool flash = n > 0 && sum / n > 128;
        if (firstShown < 0) firstShown = pic->time;
        lastShown = pic->time;
        ++shown;
        if (flash && !lastWasFlash) pendingFlash = pic->time;
        lastWasFlash = flash;
    };
    // The speed is set before the open, so the first audio is primed at it.
    player->setRate(o.speed);
    player->setURL(o.file.c_str(), nullptr, 0);
    // "auto" asks as the player screen does for a local system-player video with the automatic decoding setting.
    player->setModeQuickTime(o.mode == "system" || o.mode == "auto" ? 1 : 0, o.mode == "hybrid" ? 1 : 0,
                             o.mode == "auto" ? 1 : 0);

    // Waits in the event loop until pred() holds or `ms` passed, checking every `step` ms.
    auto waitUntil = [&app](const std::function<bool()>& pred, int ms, int step) {
        QEventLoop loop;
        QTimer check;
        QElapsedTimer elapsed;
        elapsed.start();
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (pred() || elapsed.elapsed() >= ms) loop.quit();
        });
        check.start(step);
        if (!pred()) loop.exec();
    };
    waitUntil([&] { return parent.loaded; }, 30000, 10);
    if (!parent.openedOk) {
        std::printf("open failed\n");
        player->closePlayer();
        delete player;
        return 1;
    }
    if (RenderView* sw = player->swView())
        QObject::connect(sw, &RenderView::presented, [&] {
            if (pendingFlash >= 0) {
                flashes.push_back({pendingFlash, platform::DisplayLink::now()});
                if (std::getenv("KESTREL_PROBE_DEBUG"))
                    std::fprintf(stderr, "flash media=%.3f clock=%.3f\n", pendingFlash, get_elasped_scaled_time());
                pendingFlash = -1;
            }
        });
    // The system player's pictures reach the screen through a surface of its own: a flash is told from what it
    // shows when it shows it, and its media time is the player's position then.
    KSSystemPlayerView* hw = player->hwView();
    if (RenderView* surface = hw && hw->view() ? hw->view()->findChild<RenderView*>("systemPlayerSurface") : nullptr)
        QObject::connect(surface, &RenderView::presented, surface, [&, surface] {
            const QImage image = surface->grabPicture().convertToFormat(QImage::Format_RGB32);
            long sum = 0, n = 0;
            for (int y = 0; y < image.height(); y += 8)
                for (int x = 0; x < image.width(); x += 8, ++n)
                    sum += qGray(image.pixel(x, y));
            const bool flash = n > 0 && sum / n > 128;
            const float media = player->currentPlaybackTime();
            if (firstShown < 0) firstShown = media;
            lastShown = media;
            ++shown;
            if (flash && !lastWasFlash) {
                flashes.push_back({media, platform::DisplayLink::now()});
                if (std::getenv("KESTREL_PROBE_DEBUG"))
                    std::fprintf(stderr, "flash media=%.3f clock=%.3f at=%.3f\n", media, get_elasped_scaled_time(),
                                 flashes.back().shown);
            }
            lastWasFlash = flash;
        });
    if (o.seek >= 0) {
        player->seek(o.seek);
        QElapsedTimer w;
        w.start();
        waitUntil([&] { return w.elapsed() >= 150 && !player->is_preview_mode() && !player->seekThreadRunning(); },
                  15000, 5);
    }
    player->setRate(o.speed);
    {
        std::lock_guard<std::mutex> guard(clicks.lock);
        clicks.onsets.clear();
    }
    flashes.clear();
    shown = 0;
    firstShown = lastShown = -1;
    player->resume();
    parent.reloaded = [player] {
        QPointer<KSMainPlayer> p(player);
        QTimer::singleShot(0, player, [p] {
            if (p) p->resume();
        });
    };

    // Waits in the event loop (the probe's own cost stays out of the playback's): N seconds, then with --until on
    // until the time reaches T (two minutes at most), or to the end.
    QElapsedTimer run;
    run.start();
    qint64 pausedAtMs = -1, pausedMs = 0;
    QEventLoop loop;
    if (o.pauseAt >= 0) {
        QTimer::singleShot(static_cast<int>(o.pauseAt * 1000), &loop, [&] {
            player->pause();
            pausedAtMs = run.elapsed();
        });
        QTimer::singleShot(static_cast<int>((o.pauseAt + o.pauseFor) * 1000), &loop, [&] {
            player->resume();
            pausedMs = run.elapsed() - pausedAtMs;
            pausedAtMs = -1;
        });
    }
    // The speed changes at a media time, not after a wall time: on a busy machine the playing can fall behind the
    // wall clock, and the change would come where the caller did not place it (next to a click).
    bool rateChanged = false;
    auto changeRate = [&] {
        if (o.rateAt < 0 || rateChanged || player->currentPlaybackTime() < o.rateAt) return;
        rateChanged = true;
        std::printf("rate change media=%.3f\n", player->currentPlaybackTime());
        if (std::getenv("KESTREL_PROBE_DEBUG"))
            std::fprintf(stderr, "rate change at=%.3f\n", platform::DisplayLink::now());
        player->setRate(o.rate);
    };
    auto going = [&] {
        const qint64 ms = run.elapsed();
        if (ms < o.seconds * 1000) return true;
        return o.until >= 0 && ms < o.seconds * 1000 + 120000 && player->currentPlaybackTime() < o.until;
    };
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        changeRate();
        if (!going() || ks_reach_end(player->decoder()) || parent.ended) loop.quit();
    });
    check.start(20);
    loop.exec();
    if (pausedAtMs >= 0) pausedMs += run.elapsed() - pausedAtMs;
    const int dropped = player->droppedPictureCount();
    // The mode the file played in, and for the system player its time and whether it reached the end.
    std::printf("played mode=%s time=%.3f ended=%d wall=%.3f\n",
                player->hwView() ? (player->is_hybrid() ? "hybrid" : "system") : "software",
                player->currentPlaybackTime(), parent.ended ? 1 : 0, (run.elapsed() - pausedMs) / 1000.0);
    player->closePlayer();
    delete player;
    platform::finishTeardowns();
    platform::AudioQueue::setPlaybackMonitor({});

    std::vector<double> clickTimes;
    {
        std::lock_guard<std::mutex> guard(clicks.lock);
        clickTimes = clicks.onsets;
    }
    std::vector<double> offsets, at;
    for (const Flash& f : flashes) {
        double best = 1e9;
        for (double c : clickTimes)
            if (std::fabs(f.shown - c) < std::fabs(best)) best = f.shown - c;
        // No click near this flash (clicks are a second of media apart, so half of that in real time at 2x). A speed
        // change with the system player passes over the sound of the first tenths after it (it cannot be heard as
        // soon as the picture moves on), so the click of a flash just after it may never have been played: the
        // window follows the fastest speed of the run, or that flash would be matched to the next click.
        const float fastest = std::max({1.0f, o.speed, o.rateAt >= 0 ? o.rate : 1.0f});
        if (std::fabs(best) > 0.45 / fastest) {
            std::printf("flash media=%.3f no click\n", f.media);
            continue;
        }
        offsets.push_back(best * 1000);
        at.push_back(f.shown);
        std::printf("flash media=%.3f offset_ms=%.1f\n", f.media, best * 1000);
    }
    const double m = mean(offsets);
    double var = 0;
    for (double x : offsets)
        var += (x - m) * (x - m);
    const double sd = offsets.size() > 1 ? std::sqrt(var / (offsets.size() - 1)) : 0;
    double drift = 0;
    if (offsets.size() > 2) {
        const double ta = mean(at);
        double num = 0, den = 0;
        for (size_t i = 0; i < offsets.size(); ++i) {
            num += (at[i] - ta) * (offsets[i] - m);
            den += (at[i] - ta) * (at[i] - ta);
        }
        drift = den > 0 ? num / den * 60 : 0;
    }
    std::printf("pictures shown=%ld from=%.3f to=%.3f dropped=%d\n", shown, firstShown, lastShown, dropped);
    std::printf("mean_ms=%.1f sd_ms=%.1f drift_ms_per_min=%.1f flashes=%zu\n", m, sd, drift, offsets.size());
    return 0;
}
