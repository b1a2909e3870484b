// popup-host: a small player screen for GUI tests of the popups, the caption views and the music screen.
//
//   popup-host FILE [SUBTITLE]        plays FILE (with an external subtitle file)
//   popup-host --music FOLDER         music mode: the folder's audio files in name order, with their thumbnails
//                                     made first as the library would, and the music screen
//
// Commands on standard input, one a line: "color", "speed", "speedbottom", "subtitle", "info" (open that popup),
// "style" (the subtitle style page), "encoding PATH" (the encoding picker for a subtitle file), "play N",
// "musiclist 0|1" (hides or shows the music list panel),
// "quit" (closes the player, which keeps the file's state, then exits 0).
// While it runs, $KESTREL_POPUP_STATUS holds a JSON object refreshed every 50 ms: the playback clock and the wall
// clock, speed, subtitle choices and delays, the caption views' texts and frames, the colour values and the
// open file's record. $KESTREL_WIDGET_MAP holds the widget map (platform/ui/WidgetMap.h).
#include "engine/ks_decoder.h"
#include "engine/media_info.h"

#include "FolderView/FolderUtils.h"
#include "FolderView/LibraryServices.h"
#include "engine/KSMainPlayer.h"
#include "engine/RenderView.h"
#include "engine/ar_renderer.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/ui/WidgetMap.h"
#include "platform/ui/Window.h"
#include "player/CaptionView.h"
#include "player/EngineServices.h"
#include "player/MusicTableView.h"
#include "player/MusicViewController.h"
#include "player/PlayerHost.h"
#include "player/PopupViewController.h"
#include "player/SubtitleEncodingView.h"
#include "player/SubtitleSetting.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace {

// Hosts one player in a window and lets a test drive it through text commands while it publishes
// what is on screen. Arguments become a file list, which the host turns into one player at a time;
// opening another file closes the old player first. Commands and timers run in the Qt event loop,
// so they take turns on the main thread. When a file ends, a timer in main tells the player, and
// the parent object passes this on to the host, which moves to the next track in music mode. The
// list must be set before the music screen or the first file is started.
class ToolHost;

// The playback object's side of the screen.
class ToolParent : public KSMainPlayerParent {
public:
    explicit ToolParent(ToolHost* host) : m_host(host) {}
    QWidget* view() override;
    void afterLoading(bool ok) override;
    void reachEnd() override;

private:
    // Not owned. The host holds this object as a member, so the pointer stays valid as long as the
    // object does.
    ToolHost* m_host;
};

class ToolHost : public PlayerHost {
public:
    ToolHost() : PlayerHost(QStringLiteral("KestrelMainView")), m_parent(this) {}
    // Closes the player while m_parent still exists, because the player was given its address.
    // After "quit" the player is already gone and this does nothing.
    ~ToolHost() override { closePlayer(); }

    void loadView() override {
        auto* v = new QWidget;
        v->setObjectName(QStringLiteral("KestrelMainView"));
        v->setAttribute(Qt::WA_StyledBackground, true);
        // The selector names this one widget, so the black background does not spread to the child
        // widgets placed on it.
        v->setStyleSheet(QStringLiteral("#KestrelMainView { background: black; }"));
        setView(v);
    }

    KSMainPlayer* player() const override { return m_player; }
    void popupViewEnd(QObject*) override { ++popupEnds; }
    void redrawRenderView() override {
        if (m_player && m_player->swView()) m_player->swView()->render();
    }
    void colorControlChanged(int on) override {
        if (m_player) m_player->colorEnabled(on);
    }
    // Reopens the current file from scratch with a new player, so its name appears once more in
    // `played`.
    void decodeModeChange() override { playFile(m_index); }
    // With an empty list m_index is 0 and the result is an empty string. The index cannot be
    // negative, since playFile checks it before storing it.
    QString getCurrentPathName() const override { return m_index < m_files.size() ? m_files[m_index] : QString(); }
    FileInfo* CreateFileInfoWithLock() override {
        const QByteArray path = getCurrentPathName().toUtf8();
        // The leading :: selects the global function; without it the name would mean this method,
        // which takes no arguments.
        return path.isEmpty() ? nullptr : ::CreateFileInfoWithLock(path.constData(), 0);
    }
    QVariantList folderList() const override { return m_list; }
    MusicViewController* musicView() const override { return m_music; }

    void playFile(int index) override {
        // A bad index is ignored before anything is closed, so "play 99" on a short list leaves
        // the current file playing.
        if (index < 0 || index >= m_files.size()) return;
        // Must come before m_index changes: anything that asks the host for the current path
        // during the close still gets the old file.
        closePlayer();
        m_index = index;
        played << QFileInfo(m_files[index]).fileName();
        m_player = KSMainPlayer::initPlayer(&m_parent);
        m_player->setObjectName(QStringLiteral("player"));
        const QByteArray file = m_files[index].toUtf8();
        // Both byte arrays are named locals so that the pointers passed to setURL stay valid for
        // the whole call. The same subtitle goes with whichever file is opened, and a null pointer
        // stands for none.
        const QByteArray sub = m_subtitle.toUtf8();
        m_player->setURL(file.constData(), m_subtitle.isEmpty() ? nullptr : sub.constData(), m_musicMode ? 1 : 0);
        m_player->loadFileState();
        m_player->setModeQuickTime(0, 0, 0);
        if (m_music) {
            // The new player gets the same parent view, so the music widgets are raised above
            // their siblings again for each file. The current item is given by bare file name, the
            // same form as "name" in the list.
            m_music->view()->raise();
            m_music->musicFullView()->raise();
            m_music->setCurrentPlayItem(QFileInfo(m_files[index]).fileName());
        }
    }

    // Can be called at any time and more than once, as m_player is null afterwards. The pointer is
    // cleared last, so player() still answers while the player shuts down.
    void closePlayer() {
        if (!m_player) return;
        m_player->closePlayer();
        delete m_player;
        m_player = nullptr;
    }

    void setFiles(const QStringList& files, const QString& subtitle, bool music) {
        m_files = files;
        m_subtitle = subtitle;
        m_musicMode = music;
        m_list.clear();
        for (const QString& f : files)
            m_list << QVariantMap{{QStringLiteral("name"), QFileInfo(f).fileName()},
                                  {QStringLiteral("size"), QFileInfo(f).size()}};
    }
    void startMusic(const QString& folder) {
        // Needs setFiles first, because the list is handed over here. Until this runs m_music is
        // null, which is how plain file mode is told apart in playFile and writeStatus.
        m_music = new MusicViewController(this, view());
        m_music->setMusicList(m_list, folder);
    }
    void loaded(bool ok) {
        // Counts failed loads too, so a test can wait for the attempt to finish; playback starts
        // only after a good one.
        ++loads;
        if (ok && m_player) m_player->resume();
    }
    void ended() {
        // With three tracks, index 1 leads to 2, but at index 2 the test 3 < 3 fails and the last
        // player stays open. Plain file mode never advances.
        if (m_musicMode && m_index + 1 < m_files.size()) playFile(m_index + 1);
    }

    QStringList played;
    int loads = 0;
    int popupEnds = 0;

private:
    ToolParent m_parent;
    KSMainPlayer* m_player = nullptr;
    MusicViewController* m_music = nullptr;
    QStringList m_files;
    QVariantList m_list;
    QString m_subtitle;
    bool m_musicMode = false;
    int m_index = 0;
};

QWidget* ToolParent::view() {
    return m_host->view();
}
void ToolParent::afterLoading(bool ok) {
    m_host->loaded(ok);
}
void ToolParent::reachEnd() {
    // Deferred because ended() may delete the very player that is making this call. The zero timer
    // lets the call return first. The host pointer is copied, so the lambda does not depend on
    // this object.
    QTimer::singleShot(0, [h = m_host] { h->ended(); });
}

QJsonArray rectOf(QWidget* w) {
    // An empty array means missing or hidden, which also covers a widget inside a hidden parent.
    // Otherwise the values are screen x, y, width and height, for example [100, 50, 320, 180].
    if (!w || !w->isVisible()) return {};
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QJsonArray{at.x(), at.y(), w->width(), w->height()};
}

QJsonObject captionState(KSMainPlayer* player, int i) {
    QJsonObject o;
    KSCaptionView* c = player ? player->captionView(i) : nullptr;
    if (!c || !c->view()) return o;
    if (auto* label = c->view()->findChild<QLabel*>(QStringLiteral("center"))) {
        // The text is reported even when the label is hidden; an empty "rect" beside it tells that
        // it is not showing.
        o["text"] = label->text();
        o["rect"] = rectOf(label);
    }
    o["frame"] = rectOf(c->view());
    if (auto* bitmap = c->view()->findChild<UICaptionView*>()) {
        o["bitmapMode"] = bitmap->mode();
        const QRect r = bitmap->lastDrawnRect();
        // The drawn rectangle is relative to the widget, so only its corner is converted: (10, 20)
        // in a widget at (100, 50) becomes (110, 70), and the size is kept.
        const QPoint at = bitmap->mapToGlobal(r.topLeft());
        o["bitmapRect"] = QJsonArray{at.x(), at.y(), r.width(), r.height()};
    }
    return o;
}

void writeStatus(const QString& path, ToolHost* host, QElapsedTimer& wall) {
    KSMainPlayer* p = host->player();
    QJsonObject o;
    o["wall"] = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    o["loads"] = host->loads;
    o["popupEnds"] = host->popupEnds;
    o["played"] = QJsonArray::fromStringList(host->played);
    o["file"] = host->getCurrentPathName();
    o["speedScale"] = get_speed_scale();
    // Without a player these keys are left out rather than set to zero, so a reader must allow for
    // their absence.
    if (p) {
        o["time"] = p->currentPlaybackTime();
        o["status"] = p->playbackStatus();
        o["rate"] = p->rate();
        o["sub1"] = p->sub1Index();
        o["sub2"] = p->sub2Index();
        o["sub1Delay"] = p->sub1Delay();
        o["sub2Delay"] = p->sub2Delay();
        o["audioDelay"] = p->audioDelay();
        o["caption0"] = captionState(p, 0);
        o["caption1"] = captionState(p, 1);
        if (ks_decoder_ctx* ctx = p->decoder()) {
            o["selectedAudio"] = ctx->selectedStream[KS_AUDIO].load();
            o["selectedSubtitle"] = ctx->selectedStream[KS_SUBTITLE].load();
        }
        if (p->swView()) o["surface"] = rectOf(p->swView());
    }
    GlobalValue* g = GetGlobalValue();
    QJsonArray colors;
    for (int i = 0; i < 8; ++i)
        colors << g->colorValues[i].load();
    o["colorValues"] = colors;
    o["colorEnabled"] = g->colorEnabled.load();
    const QByteArray file = host->getCurrentPathName().toUtf8();
    if (!file.isEmpty()) {
        // The values are copied into the JSON object before the release, and `info` must not be
        // used after it. When no record is found, "record" is left out.
        if (FileInfo* info = FindFileInfoWithLock(file.constData())) {
            QJsonObject r;
            QJsonArray effect;
            for (float v : info->colorEffect)
                effect << v;
            r["colorEffect"] = effect;
            r["useColorEffect"] = info->useColorEffect;
            r["sub1index"] = info->sub1index;
            r["sub2index"] = info->sub2index;
            r["sub1delay"] = info->sub1delay;
            r["sub2delay"] = info->sub2delay;
            r["audioIndex"] = info->audioIndex;
            r["audioDelay"] = info->audioDelay;
            r["decodingMethod"] = info->decodingMethod;
            r["artist"] = QString::fromStdString(FileInfoText(info->artist));
            r["album"] = QString::fromStdString(FileInfoText(info->album));
            ReleaseFileInfoWithUnlock();
            o["record"] = r;
        }
    }
    if (MusicViewController* m = host->musicView()) {
        QJsonObject music;
        music["title"] = m->albumLabel()->text();
        music["detail"] = m->detailLabel()->text();
        music["art"] = rectOf(m->imageView());
        music["playingRow"] = m->musicTableView()->currentPlayingItemIndex();
        QJsonArray rows;
        for (int r = 0; r < m->musicTableView()->numberOfRows(0); ++r) {
            auto* cell = qobject_cast<MusicTableCell*>(m->musicTableView()->cellForRow({0, r}));
            // Rows without a music cell are skipped, so the array can be shorter than the table.
            // That is why each entry carries its own row number.
            if (!cell) continue;
            QJsonObject row;
            row["row"] = r;
            row["name"] = cell->getSongName();
            row["artist"] = cell->singerName();
            row["duration"] = cell->durationText();
            row["playing"] = cell->isPlaying();
            row["rect"] = rectOf(cell);
            rows << row;
        }
        music["rows"] = rows;
        o["music"] = music;
    }
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // A test may read the file at any moment, hence the atomic write. The result is not checked;
    // the next tick writes a fresh status anyway.
    platform::writeFileAtomically(path.toStdString(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Thumbnails and records of the tracks, made as the library's file view makes them.
void makeThumbnails(const QStringList& files) {
    for (const QString& f : files) {
        int w = 0, h = 0;
        uint8_t* rgb = ks_get_thumbnail_frame_rgb(f.toUtf8().constData(), nullptr, &w, &h, nullptr, 0);
        const QImage image = FolderUtils::makeImageFromRGB(rgb, w, h);
        // A null image is skipped, so no thumbnail is written for that track and the loop goes on.
        if (!image.isNull()) FolderUtils::writeThumbnailFromImage(FolderUtils::resizeImage(image, 170, 170), f);
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    installLibraryStoreServices();
    installEngineServices();
    ReadInformation();
    // Qt has already removed the options it handles itself, and mid(1) drops the program name.
    QStringList args = app.arguments().mid(1);
    bool music = false;
    if (!args.isEmpty() && args.first() == QLatin1String("--music")) {
        music = true;
        args.removeFirst();
    }
    // Tested after --music is removed, so --music without a folder also ends in the usage text and
    // exit status 2.
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: popup-host FILE [SUBTITLE] | popup-host --music FOLDER\n");
        return 2;
    }
    QStringList files;
    QString folder;
    if (music) {
        folder = QFileInfo(args.first()).absoluteFilePath();
        for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
            if (ExtChecker::isMusic(name)) files << folder + QLatin1Char('/') + name;
        makeThumbnails(files);
    } else {
        files << QFileInfo(args.first()).absoluteFilePath();
    }
    const QString subtitle = args.size() > 1 ? QFileInfo(args[1]).absoluteFilePath() : QString();

    // Declared before the host, so on return from main the host is destroyed first, while the
    // window still exists.
    platform::Window window;
    window.setObjectName(QStringLiteral("window"));
    ToolHost host;
    PlayerHost::setMainPlayerView(&host);
    window.setRootViewController(&host);
    window.show();
    host.setFiles(files, subtitle, music);
    // Comes before playFile, which marks the current track only when the music screen exists.
    if (music) host.startMusic(folder);
    host.playFile(0);
    platform::WidgetMap::startFromEnvironment();

    QElapsedTimer wall;
    // Starts after the first file is opened, so compare differences between two samples rather
    // than "wall" with "time" directly.
    wall.start();
    const QString statusPath = QString::fromLocal8Bit(qgetenv("KESTREL_POPUP_STATUS"));
    QTimer status;
    if (!statusPath.isEmpty()) {
        QObject::connect(&status, &QTimer::timeout, [&] { writeStatus(statusPath, &host, wall); });
        status.start(50);
    }

    // The end of a file, as the player screen's position timer finds it.
    QTimer endCheck;
    // Set while an end is waiting to be reported. The check fires every 300 ms, so about two more
    // ticks fall within the 750 ms delay, and without this flag each would report the end again
    // and skip a track.
    bool ending = false;
    QObject::connect(&endCheck, &QTimer::timeout, [&] {
        KSMainPlayer* p = host.player();
        // The order matters: the decoder is tested for null before ks_reach_end receives it.
        if (!p || ending || !p->decoder() || !p->playbackStatus() || !ks_reach_end(p->decoder())) return;
        ending = true;
        QTimer::singleShot(750, &host, [&] {
            ending = false;
            // Asks for the player again instead of using p, which may have been deleted during the
            // delay.
            if (host.player()) host.player()->reachEnd();
        });
    });
    endCheck.start(300);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would fire without
            // pause. Only the commands stop; playback and status go on.
            input.setEnabled(false);
            return;
        }
        // A read may end in the middle of a line or hold several. "spe" followed by "ed\nquit\n"
        // gives "speed" and then "quit"; an unfinished rest waits here for the next read.
        pending.append(buf, static_cast<size_t>(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const QString line = QString::fromStdString(pending.substr(0, eol)).trimmed();
            // The line is removed before its command runs, so `pending` already holds only what is
            // left to do.
            pending.erase(0, eol + 1);
            if (line == QLatin1String("color"))
                PopupViewController::colorView(&host);
            else if (line == QLatin1String("speed"))
                PopupViewController::speedView(&host);
            else if (line == QLatin1String("speedbottom"))
                PopupViewController::speedBottomView(&host);
            else if (line == QLatin1String("subtitle"))
                PopupViewController::subtitleView(&host);
            else if (line == QLatin1String("info"))
                PopupViewController::infoView(&host);
            else if (line == QLatin1String("style"))
                host.presentViewController(
                    new SubtitleSetting(platform::ViewController::deviceNibName(QStringLiteral("SubtitleSetting"))),
                    false);
            else if (line.startsWith(QLatin1String("encoding ")))
                SubtitleEncodingView::presentForFile(&host, line.mid(9));
            else if (line.startsWith(QLatin1String("musiclist ")) && host.musicView())
                host.musicView()->showMusicList(line.mid(10).toInt() != 0);
            else if (line.startsWith(QLatin1String("play ")))
                host.playFile(line.mid(5).toInt());
            else if (line == QLatin1String("quit")) {
                // Closed before the settings are saved, so whatever the close changes in them is
                // included. The exit is queued, which lets the reply below go out first.
                host.closePlayer();
                WriteSettingValue();
                QTimer::singleShot(0, &app, [] { QApplication::exit(0); });
            }
            // Sent for every line, even an unknown one, so it means the line was handled and not
            // that it worked. The flush is needed because stdout to a pipe is buffered and a
            // waiting test would see nothing.
            std::printf("ok %s\n", qPrintable(line));
            std::fflush(stdout);
        }
    });
    return app.exec();
}
