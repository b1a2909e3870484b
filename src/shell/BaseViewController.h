#pragma once
// The base of every screen under the root controller: the parent link, the phone or tablet nib, the frame inside
// the host view (below the status bar unless the screen wants the whole host), visibility, the parent's
// orientation, and the sideways slide that uncovers the root menu's tab column.
#include "platform/ui/ViewController.h"

#include <QPointer>

namespace shell {

// A controller that records or performs root-menu slides; the root controller is one, and so is every screen.
class RootMenuHost {
public:
    virtual ~RootMenuHost() = default;
    virtual void showRootMenu(QObject* sender) = 0;
};

class BaseViewController : public platform::ViewController, public RootMenuHost {
    Q_OBJECT
public:
    // The host is the parent's view, or its first direct subview tagged 200 when there is one (system 11 and
    // later; never for the player's "KestrelMainView" on a tablet screen).
    BaseViewController(platform::ViewController* parent, const QString& nib);
    BaseViewController(platform::ViewController* parent, const QString& nib, QWidget* host);
    // The view starts hidden as asked; its status-bar offset is the bar's height even when that is 0.
    BaseViewController(platform::ViewController* parent, const QString& nib, QWidget* host, bool hidden);
    // A plain controller of the nib, not attached to anything.
    explicit BaseViewController(const QString& nib);
    ~BaseViewController() override;

    // Loads the nib (its "_iPad" form on a tablet when there is one), frames the view and adds it to the host.
    // C++ constructors cannot reach a subclass's viewDidLoad, so the most derived constructor calls attach() last
    // (after setWantFullScreen when it wants the whole host). A second call does nothing.
    void attach();
    bool isAttached() const { return m_attached; }
    bool isPlaced() const { return m_placed; }

    // A screen made ahead of need can be put into the window over several turns of the main loop, each short: while
    // a PlaceLater lives, attach() only loads the view. placeInHost() then adds it to the host, hidden, and attach()
    // shows it as asked.
    class PlaceLater {
    public:
        PlaceLater() { ++s_placeLater; }
        ~PlaceLater() { --s_placeLater; }
        PlaceLater(const PlaceLater&) = delete;
        PlaceLater& operator=(const PlaceLater&) = delete;
    };
    void placeInHost();

    bool hidden() const;
    void setHidden(bool hidden);
    int interfaceOrientation() const override;

    // Toggles the slide that uncovers the root menu (nested screens let the top screen slide).
    void showRootMenu(QObject* sender) override;
    // Closes the root menu with a slide back to x 0 (from the tab column when the screen was not slid aside).
    virtual void doneRootMenu(QObject* sender);

    bool wantFullScreen() const { return m_wantFullScreen; }
    void setWantFullScreen(bool on) { m_wantFullScreen = on; }
    platform::ViewController* parent() const { return m_parent; }
    void setParent(platform::ViewController* parent) { m_parent = parent; }
    bool isMenuSliding() const { return m_isMenuSliding; }
    void setIsMenuSliding(bool on) { m_isMenuSliding = on; }
    bool isShowMenu() const { return m_isShowMenu; }
    void setIsShowMenu(bool on) { m_isShowMenu = on; }
    QWidget* hostView() const { return m_host; }

private:
    double slideWidth();

    QPointer<platform::ViewController> m_parent;
    QPointer<QWidget> m_host;
    QString m_requestedNib;
    bool m_hostIsParentView = true;
    bool m_startHidden = false;
    bool m_hiddenForm = false;
    bool m_attached = false;
    bool m_placed = false;
    static inline int s_placeLater = 0;
    bool m_wantFullScreen = false;
    bool m_isMenuSliding = false;
    bool m_isShowMenu = false;
};

} // namespace shell
