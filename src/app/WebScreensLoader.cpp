#include "app/WebScreensLoader.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <cstdio>
#include <dlfcn.h>

// Qt's own setter of the context that every GL context of the process shares with (the web engine's compositor needs
// it); Qt makes it at start-up only when asked to before the application exists.
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace {

using NewWebBrowser = shell::BaseViewController* (*)(shell::MainViewController*);
using NewHelpPage = platform::ViewController* (*)(const char*);

struct Module {
    NewWebBrowser newWebBrowser = nullptr;
    NewHelpPage newHelpPage = nullptr;
};

const Module& module() {
    static const Module loaded = [] {
        Module m;
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (!QOpenGLContext::globalShareContext()) {
            auto* shared = new QOpenGLContext(QCoreApplication::instance());
            if (shared->create())
                qt_gl_set_global_share_context(shared);
            else
                delete shared; // without it the web engine draws in software
        }
        const QByteArray path =
            (QCoreApplication::applicationDirPath() + QStringLiteral("/libkestrel-web.so")).toLocal8Bit();
        void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "web screens not available: %s\n", dlerror());
            return m;
        }
        m.newWebBrowser = reinterpret_cast<NewWebBrowser>(dlsym(handle, "kestrel_new_web_browser"));
        m.newHelpPage = reinterpret_cast<NewHelpPage>(dlsym(handle, "kestrel_new_help_page"));
        return m;
    }();
    return loaded;
}

} // namespace

namespace webscreens {

shell::BaseViewController* newWebBrowser(shell::MainViewController* parent) {
    const Module& m = module();
    return m.newWebBrowser ? m.newWebBrowser(parent) : nullptr;
}

platform::ViewController* newHelpPage(const QByteArray& address) {
    const Module& m = module();
    return m.newHelpPage ? m.newHelpPage(address.constData()) : nullptr;
}

} // namespace webscreens
