// The entry points of libkestrel-web.so (see app/WebScreensLoader.h).
#include "WIFIView/WebBrowser.h"
#include "shell/HelpView.h"
#include "shell/MainViewController.h"

extern "C" {

// C linkage keeps this name findable by dlsym(); the signature must match the loader's function
// pointer type, since the cast there checks nothing.
Q_DECL_EXPORT shell::BaseViewController* kestrel_new_web_browser(shell::MainViewController* parent) {
    return new WebBrowser(parent);
}

Q_DECL_EXPORT platform::ViewController* kestrel_new_help_page(const char* address) {
    auto* help = new shell::HelpView;
    help->setFilename(address, false);
    return help;
}

} // extern "C"
