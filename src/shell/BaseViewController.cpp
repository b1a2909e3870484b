/*
 * Puts a screen's view into a host view and slides it sideways to uncover the root menu. The
 * constructors only record the parent, the host and the nib; loading and framing wait for
 * placeInHost(), and attach() then shows and raises the view. The flags m_attached and m_placed
 * let each of the two steps run once, so placing can come well before showing. Slide requests
 * climb through parents that are screens themselves, and the topmost screen moves its own view.
 */
#include "shell/BaseViewController.h"

#include "platform/ui/Animate.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "shell/ScreenFacts.h"

#include <algorithm>

namespace shell {
namespace {

constexpr int kScreenAreaTag = 200;
constexpr double kSlideDuration = 0.3;

} // namespace

BaseViewController::BaseViewController(platform::ViewController* parent, const QString& nib)
    : platform::ViewController(nib), m_parent(parent), m_requestedNib(nib) {
    QWidget* parentView = parent ? parent->view() : nullptr;
    m_host = parentView;
    m_hostIsParentView = true;
    // From system 11 on, screens live in the tagged screen area when the parent has one; the player on a tablet
    // screen always takes the parent's whole view.
    bool playerOnPad = nib == QLatin1String("KestrelMainView") && isPadScreen();
    if (parentView && systemVersion() >= 11.0f && !playerOnPad) {
        // The tagged area is not the parent's whole view, so clearing the flag below makes
        // placeInHost() fill it without a status-bar offset.
        if (QWidget* area = platform::subviewWithTag(parentView, kScreenAreaTag)) {
            m_host = area;
            m_hostIsParentView = false;
        }
    }
}

BaseViewController::BaseViewController(platform::ViewController* parent, const QString& nib, QWidget* host)
    : platform::ViewController(nib), m_parent(parent), m_host(host), m_requestedNib(nib) {
    // isViewLoaded() is asked before view(), so that building a child does not load the parent's
    // view.
    m_hostIsParentView = !parent || !parent->isViewLoaded() || host == parent->view();
}

BaseViewController::BaseViewController(platform::ViewController* parent, const QString& nib, QWidget* host, bool hidden)
    : BaseViewController(parent, nib, host) {
    m_startHidden = hidden;
    // Marks which constructor was used, not whether the view starts hidden: it is set for hidden
    // == false too.
    m_hiddenForm = true;
}

BaseViewController::BaseViewController(const QString& nib) : platform::ViewController(nib), m_requestedNib(nib) {}

BaseViewController::~BaseViewController() {
    m_parent = nullptr;
}

void BaseViewController::attach() {
    if (m_attached) return;
    // Returns before m_attached is set, so a later attach() still places and shows the view. The
    // nib name has to be set before view() loads from it.
    if (s_placeLater > 0) {
        if (!m_requestedNib.isEmpty()) setNibName(deviceNibName(m_requestedNib));
        view();
        return;
    }
    m_attached = true;
    placeInHost();
    if (!m_host) return;
    QWidget* v = view();
    v->setVisible(!m_startHidden);
    v->raise();
}

void BaseViewController::placeInHost() {
    if (m_placed) return;
    m_placed = true;
    if (!m_requestedNib.isEmpty()) setNibName(deviceNibName(m_requestedNib));
    QWidget* v = view();
    if (!m_host) return;
    QRect frame = m_host->rect();
    if (!m_wantFullScreen && m_hostIsParentView) {
        QRectF bar = platform::StatusBar::frame();
        // The shorter side is the bar's height in either orientation: 390x20 and 20x390 both give
        // 20. Moving only the top edge then shrinks the frame, so a host 800 high leaves 780 for
        // the view.
        double offset = std::min(bar.width(), bar.height());
        if (offset == 0 && !m_hiddenForm) offset = platform::StatusBar::kHeight;
        frame.setTop(frame.top() + static_cast<int>(offset));
    }
    // QWidget::setParent() hides the widget and moves it to the new parent's origin, so the
    // geometry comes after it and attach() has to show the view.
    v->setParent(m_host);
    v->setGeometry(frame);
}

// A view that is not loaded counts as hidden, and asking does not load it.
bool BaseViewController::hidden() const {
    auto* self = const_cast<BaseViewController*>(this);
    return self->isViewLoaded() ? self->view()->isHidden() : true;
}

void BaseViewController::setHidden(bool on) {
    view()->setHidden(on);
}

int BaseViewController::interfaceOrientation() const {
    if (m_parent) return m_parent->interfaceOrientation();
    return platform::ViewController::interfaceOrientation();
}

double BaseViewController::slideWidth() {
    if (isiPhoneX() && view()->parentWidget()) return view()->parentWidget()->width();
    return currentScreenWidth();
}

void BaseViewController::showRootMenu(QObject*) {
    if (auto* nested = qobject_cast<BaseViewController*>(m_parent.data())) {
        nested->showRootMenu(nested);
        return;
    }
    QWidget* v = view();
    int width = static_cast<int>(slideWidth());
    m_isMenuSliding = true;
    QRect frame = v->geometry();
    int x = 0;
    if (m_isShowMenu) {
        m_isShowMenu = false;
    } else {
        x = static_cast<int>(menuSlideWidth());
        m_isShowMenu = true;
    }
    // The screen may be destroyed before the slide ends; the guarded pointer turns the completion
    // into a no-op then.
    QPointer<BaseViewController> self(this);
    platform::animate(
        kSlideDuration, [v, x, frame, width] { v->setGeometry(x, frame.y(), width, frame.height()); },
        [self](bool) {
            if (self) self->m_isMenuSliding = false;
        });
    // Runs as soon as the slide has been started, not when it ends, and also when the menu closes.
    if (auto* host = dynamic_cast<RootMenuHost*>(m_parent.data())) host->showRootMenu(this);
}

void BaseViewController::doneRootMenu(QObject* sender) {
    if (auto* nested = qobject_cast<BaseViewController*>(m_parent.data())) {
        // A nested screen closes the menu its top screen opened (a toggle here could open it instead).
        nested->doneRootMenu(nested);
        return;
    }
    QWidget* v = view();
    int width = static_cast<int>(slideWidth());
    QRect frame = v->geometry();
    if (!m_isShowMenu) {
        // A screen put in front slides in from the tab column.
        v->setGeometry(static_cast<int>(menuSlideWidth()), frame.y(), width, frame.height());
    }
    platform::animate(kSlideDuration, [v, frame, width] { v->setGeometry(0, frame.y(), width, frame.height()); });
    platform::StatusBar::setHidden(false);
    m_isShowMenu = false;
}

} // namespace shell
