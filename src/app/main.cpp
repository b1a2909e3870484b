// The process entry: the application delegate runs the application.
// The network-file layer's header comes before Qt's: Qt defines "slots" as a macro.
#include "netfile/ksn.h"

#include "FolderView/LibraryServices.h"
#include "FolderView/LocalFolderExplorer.h"
#include "FolderView/PlayListServices.h"
#include "ResourceExplorer/KSExplorer.h"
#include "WIFIView/DownloadController.h"
#include "WIFIView/WIFIView.h"
#include "app/WebScreensLoader.h"
#include "engine/RenderView.h"
#include "netfile/decoder_inputs.h"
#include "platform/foundation/LargeBlocks.h"
#include "player/EngineServices.h"
#include "player/KestrelMainView.h"
#include "player/SubtitleEncodingView.h"
#include "player/SubtitleSetting.h"
#include "shell/AppDelegate.h"
#include "shell/MainViewController.h"
#include "shell/NSFileInputStream.h"
#include "shell/SettingView.h"
#include "shell/TabScreens.h"

#include <QtGlobal>
#include <unistd.h>

int main(int argc, char** argv) {
    // Large blocks in mappings of their own, given back when freed (see LargeBlocks.h).
    platform::keepLargeBlocksInMappings();
    // Before any thread makes a scaler: the routines are chosen as each one is made.
    RenderView::preferScalerWithoutGathers();
    // The web engine refuses to start its sandbox for root and ends the whole process instead (a container's
    // default user): for root only, it runs without. Set before any web view makes the engine start.
    if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // A moved widget is repainted rather than scrolled in the window's backing store: with the player's GL surface
    // in the window, the scrolled pixels left the root menu's tabs black where a slide had uncovered them.
    if (!qEnvironmentVariableIsSet("QT_NO_FAST_MOVE")) qputenv("QT_NO_FAST_MOVE", "1");
    // The stores reach the library's paths, locks and thumbnails through hooks; the delegate's launch then loads
    // the settings and per-file records before anything is shown. The playback core takes the device profile,
    // the record store and the player's subtitle parser the same way.
    installLibraryStoreServices();
    installEngineServices();
    ksn_register_decoder_inputs(); // FTP and network-file sources reach the playback core through the netfile layer
    networkFileCalls() = {ksn_fsize, ksn_fread};
    shell::ScreenFactories::shared().settings = [](shell::MainViewController* p) -> shell::BaseViewController* {
        return new shell::SettingView(p);
    };
    shell::ScreenFactories::shared().library = [](shell::MainViewController* p) { return new LocalFolderExplorer(p); };
    shell::ScreenFactories::shared().webBrowser = [](shell::MainViewController* p) -> shell::BaseViewController* {
        return webscreens::newWebBrowser(p);
    };
    shell::ScreenFactories::shared().helpPage = [](const QByteArray& address) {
        return webscreens::newHelpPage(address);
    };
    shell::ScreenFactories::shared().networkHub = [](shell::MainViewController* p) { return new WIFIView(p); };
    LocalFolderExplorer::subtitleEncodingScreen() = [](LocalFolderExplorer* explorer, const QString& path) {
        SubtitleEncodingView::presentForFile(explorer, path);
    };
    shell::ScreenFactories::shared().subtitleSetting = [](const QString& nib) -> platform::ViewController* {
        return new SubtitleSetting(nib);
    };
    shell::ScreenFactories::shared().downloadCenter = [](shell::MainViewController* p, const QString& nib) {
        return static_cast<shell::DownloadCenterScreen*>(new DownloadController(p, nib));
    };
    // Progress reports of running transfers are only wanted while the Download Center is on screen.
    ex_set_display_downloader_query([] {
        shell::AppDelegate* app = shell::AppDelegate::shared();
        shell::MainViewController* root = app ? app->mainController() : nullptr;
        return root ? root->isDisplayDownloader() : true;
    });
    installPlayListServices();
    shell::ScreenFactories::shared().player = [](shell::MainViewController* p) -> shell::PlayerScreen* {
        return new KestrelMainView(p);
    };
    return shell::AppDelegate::main(argc, argv);
}
