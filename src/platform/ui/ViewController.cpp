/*
 * Creates a controller's widget on first use and links controllers into a chain of modal
 * presentations. view() starts the loading: loadView() hands a nib's tree or a blank widget to
 * setView(), which installs the event filter that turns later resizes into
 * viewDidLayoutSubviews(). presentViewController() links two controllers in both directions, and
 * dismissViewController() clears those links only after its animation has ended. The nib class
 * table and the first responder are shared by all controllers.
 */
#include "platform/ui/ViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QUiLoader>

namespace platform {
namespace {

// A QPointer, so a controller destroyed while it is first responder reads as null and leaves no
// dangling pointer.
QPointer<ViewController> g_firstResponder;

QHash<QString, std::function<QWidget*(QWidget*)>>& nibClasses() {
    // Our own widget classes that nibs may name; without them the loader would make the base class instead.
    static QHash<QString, std::function<QWidget*(QWidget*)>> classes{
        {QStringLiteral("TableView"), [](QWidget* parent) -> QWidget* { return new TableView(parent); }},
        {QStringLiteral("Switch"), [](QWidget* parent) -> QWidget* { return new Switch(parent); }},
    };
    return classes;
}

class NibLoader : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        auto it = nibClasses().find(className);
        if (it == nibClasses().end()) return QUiLoader::createWidget(className, parent, name);
        QWidget* w = (*it)(parent);
        // A factory receives only the parent, so the name is set here; outlet() could not find the
        // widget without it.
        if (w) w->setObjectName(name);
        return w;
    }
};

void raiseStatusBar(QWidget* window) {
    if (auto* w = qobject_cast<Window*>(window)) w->updateStatusBar();
}

} // namespace

ViewController::ViewController(const QString& nibName, QObject* parent) : QObject(parent), m_nibName(nibName) {}

ViewController::~ViewController() {
    if (m_view) {
        // The filter goes first, so events sent while the view is torn down do not reach a
        // half-destroyed controller. If the view was already deleted elsewhere, the QPointer is
        // null and this block is skipped.
        m_view->removeEventFilter(this);
        delete m_view.data();
    }
}

QWidget* ViewController::view() {
    // m_loading stops recursion: a loadView() that calls view() before setting one gets null
    // instead of starting a second load.
    if (!m_view && !m_loading) {
        m_loading = true;
        loadView();
        if (!m_view) setView(new QWidget);
        // Cleared before viewDidLoad(), so resizes made in that hook already trigger layout.
        m_loading = false;
        viewDidLoad();
    }
    return m_view;
}

void ViewController::setView(QWidget* view) {
    // Setting the same view again must return early, or the code below would delete it and then
    // keep it.
    if (view == m_view) return;
    if (m_view) {
        m_view->removeEventFilter(this);
        delete m_view.data();
    }
    m_view = view;
    if (view) installView(view);
}

void ViewController::installView(QWidget* view) {
    view->installEventFilter(this);
    view->setProperty("kestrelController", QVariant::fromValue(static_cast<QObject*>(this)));
}

void ViewController::loadView() {
    QWidget* v = m_nibName.isEmpty() ? nullptr : loadNib(m_nibName);
    setView(v ? v : new QWidget);
}

bool ViewController::hasNib(const QString& name) {
    return Bundle::hasResource(name, QStringLiteral("ui"));
}

QString ViewController::deviceNibName(const QString& name) {
    if (Device::current().isPad()) {
        QString pad = name + QStringLiteral("_iPad");
        if (hasNib(pad)) return pad;
    }
    return name;
}

QWidget* ViewController::loadNib(const QString& name, QWidget* parent) {
    QByteArray bytes = Bundle::data(name, QStringLiteral("ui"));
    if (bytes.isEmpty()) return nullptr;
    // The buffer reads from bytes without copying, so bytes has to outlive it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // One loader for every nib. Nibs hold standard widgets and the classes registered here, but a loader loads every
    // Qt Designer widget plugin as it is made, the web engine's among them: it is made with no plugin folders.
    static NibLoader* loader = [] {
        // The paths are saved and put back right after construction, because the rest of the
        // application still finds its plugins through them.
        const QStringList paths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto* made = new NibLoader;
        QCoreApplication::setLibraryPaths(paths);
        return made;
    }();
    QWidget* w = loader->load(&buffer, parent);
    if (!w) qWarning("nib %s could not be loaded: %s", qPrintable(name), qPrintable(loader->errorString()));
    return w;
}

void ViewController::registerNibClass(const QString& className, std::function<QWidget*(QWidget*)> factory) {
    // Inserting an existing name replaces its factory, the built-in ones included. It affects only
    // nibs loaded afterwards.
    nibClasses().insert(className, std::move(factory));
}

void ViewController::layoutIfNeeded() {
    if (m_view) viewDidLayoutSubviews();
}

bool ViewController::eventFilter(QObject* watched, QEvent* event) {
    // Resizes during loading are skipped because viewDidLoad() has not run yet. The event is only
    // observed here and still reaches the view.
    if (watched == m_view && event->type() == QEvent::Resize && !m_loading) viewDidLayoutSubviews();
    return QObject::eventFilter(watched, event);
}

void ViewController::presentViewController(ViewController* controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller || controller == this) return;
    // With A showing B, presenting C on A passes the call to B, so the chain becomes A, B, C and
    // C's presenter is B.
    if (m_presented) {
        // One presentation at a time per controller: the newest goes on top of the one shown.
        m_presented->presentViewController(controller, animated, std::move(completion));
        return;
    }
    m_presented = controller;
    controller->m_presenting = this;
    // Must be read before setParent(), after which the parent is no longer null. The dismissal
    // uses it to decide about deletion.
    m_ownsPresented = controller->QObject::parent() == nullptr;
    if (m_ownsPresented) controller->QObject::setParent(this);

    QWidget* window = view()->window();
    QWidget* v = controller->view();
    v->setParent(window);
    // Window::resizeEvent() looks for this property to keep modal views as large as the window.
    v->setProperty("kestrelModal", true);
    QRect full = window->rect();
    controller->m_beingPresented = true;
    controller->viewWillAppear(animated);
    v->setGeometry(full);
    v->show();
    v->raise();
    // The view just raised covers the status bar, so the bar is brought back to the top.
    raiseStatusBar(window);

    // The controller may be destroyed before the animation ends. Its hooks are then skipped, but
    // completion still runs.
    QPointer<ViewController> self(controller);
    auto done = [self, animated, completion = std::move(completion)](bool) {
        if (self) {
            self->m_beingPresented = false;
            self->viewDidAppear(animated);
        }
        if (completion) completion();
    };
    if (!animated) {
        done(true);
        return;
    }
    if (controller->m_transitionStyle == ModalTransitionStyle::CrossDissolve) {
        setAlpha(v, 0.0);
        animate(
            0.3, [v] { setAlpha(v, 1.0); }, done);
    } else {
        // Starts one window height lower: in a 1024 by 768 window the view slides from y = 768 up
        // to 0.
        v->setGeometry(full.translated(0, full.height()));
        animate(
            0.3, [v, full] { v->setGeometry(full); }, done);
    }
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    if (!m_presented) {
        // A presented screen can dismiss itself this way, through its presenter. With neither
        // link, nothing happens and completion is not called.
        if (m_presenting) m_presenting->dismissViewController(animated, std::move(completion));
        return;
    }
    ViewController* target = m_presented;
    // A second call during the closing animation is dropped, together with its completion.
    if (target->m_beingDismissed) return;
    // Whatever the presented controller presents goes with it.
    if (target->m_presented) target->dismissViewController(false);
    target->m_beingDismissed = true;
    target->viewWillDisappear(animated);
    QPointer<ViewController> self(this);
    QPointer<ViewController> gone(target);
    auto finish = [self, gone, animated, completion = std::move(completion)](bool) mutable {
        if (gone) {
            // Uses m_view directly, since view() would load a new widget if the old one were gone.
            if (gone->m_view) gone->m_view->hide();
            gone->viewDidDisappear(animated);
            gone->m_beingDismissed = false;
            gone->m_presenting = nullptr;
        }
        bool owned = false;
        if (self) {
            owned = self->m_ownsPresented;
            if (self->m_presented == gone) self->m_presented = nullptr;
            self->m_ownsPresented = false;
        }
        // Deletion waits for the event loop, because the dismissal may have been started by code
        // of this very controller that is still running.
        if (gone && owned) gone->deleteLater();
        if (completion) completion();
    };
    // Checks first, so that a dismissal never loads a view merely to hide it.
    QWidget* v = target->isViewLoaded() ? target->view() : nullptr;
    if (!animated || !v) {
        finish(true);
        return;
    }
    if (target->m_transitionStyle == ModalTransitionStyle::CrossDissolve) {
        animate(
            0.3, [v] { setAlpha(v, 0.0); }, std::move(finish));
    } else {
        QRect to = v->geometry().translated(0, v->height());
        animate(
            0.3, [v, to] { v->setGeometry(to); }, std::move(finish));
    }
}

int ViewController::interfaceOrientation() const {
    if (Window* w = Window::main()) return w->orientation();
    // Without a main window the profile's screen size decides: 1024 by 768 is landscape, while a
    // square counts as portrait.
    QSizeF s = Device::current().screenSize();
    return s.width() > s.height() ? OrientationLandscapeRight : OrientationPortrait;
}

bool ViewController::becomeFirstResponder() {
    if (!canBecomeFirstResponder()) return false;
    // The previous responder is replaced without being told. Focus moves only if the view is
    // loaded, so this call does not force a load.
    g_firstResponder = this;
    if (m_view) m_view->setFocus(Qt::OtherFocusReason);
    return true;
}

bool ViewController::resignFirstResponder() {
    // Clears the responder only when it is this controller, so a late resign cannot take the role
    // from a newer one.
    if (g_firstResponder == this) g_firstResponder = nullptr;
    return true;
}

bool ViewController::isFirstResponder() const {
    return g_firstResponder == this;
}

ViewController* ViewController::firstResponder() {
    return g_firstResponder;
}

} // namespace platform
