#pragma once
// A screen's controller: it owns one QWidget view, loaded from a Designer nib (resources/nibs/<name>.ui, with a
// "<name>_iPad" variant for the tablet profile) or built in code, and gets the life-cycle, layout, rotation and
// modal-presentation calls that screens hook into.
#include "platform/ui/Orientation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

namespace platform {

enum class ModalPresentationStyle { FullScreen, OverFullScreen };
enum class ModalTransitionStyle { CoverVertical, CrossDissolve };

class ViewController : public QObject {
    Q_OBJECT
public:
    // `nibName` empty: the view is a blank widget unless loadView() is overridden.
    explicit ViewController(const QString& nibName = QString(), QObject* parent = nullptr);
    ~ViewController() override;

    QString nibName() const { return m_nibName; }
    void setNibName(const QString& name) { m_nibName = name; }

    // The view, loaded (loadView, then viewDidLoad) on first use. The controller owns it.
    QWidget* view();
    bool isViewLoaded() const { return !m_view.isNull(); }
    // Replaces the view (the controller takes ownership; the old one is deleted). Does not call viewDidLoad.
    void setView(QWidget* view);

    // A widget of the nib, found by object name; nullptr when there is none or it has another type.
    template <class T = QWidget> T* outlet(const char* name) { return view()->findChild<T*>(QLatin1String(name)); }

    // --- nibs -------------------------------------------------------------------------------------------------
    // True when resources/nibs/<name>.ui exists.
    static bool hasNib(const QString& name);
    // `name` + "_iPad" in the tablet profile when that nib exists, otherwise `name`.
    static QString deviceNibName(const QString& name);
    // Builds the widget tree of a nib; nullptr when the nib is missing or broken.
    static QWidget* loadNib(const QString& name, QWidget* parent = nullptr);
    // Lets nibs use a widget class of our own (declared in the .ui file's <customwidgets>). "TableView" and
    // "Switch" (platform::TableView, platform::Switch) are known already.
    static void registerNibClass(const QString& className, std::function<QWidget*(QWidget* parent)> factory);

    // --- life cycle (override what you need) -------------------------------------------------------------------
    // Creates the view: the nib when there is a name, otherwise a blank widget. Overrides call setView().
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) {}
    virtual void viewDidAppear(bool animated) {}
    virtual void viewWillDisappear(bool animated) {}
    virtual void viewDidDisappear(bool animated) {}
    // After the view changed size (its resize event) or layoutIfNeeded().
    virtual void viewDidLayoutSubviews() {}
    virtual void didReceiveMemoryWarning() {}
    // Runs viewDidLayoutSubviews() now.
    void layoutIfNeeded();

    // --- modal presentation -------------------------------------------------------------------------------------
    // Shows `controller`'s view over the whole window of this controller's view. This controller takes ownership
    // of `controller` unless it already has a QObject parent; an owned controller is deleted after its dismissal.
    void presentViewController(ViewController* controller, bool animated, std::function<void()> completion = {});
    // Dismisses the controller this one presented, or this one when it presents nothing and was presented.
    void dismissViewController(bool animated, std::function<void()> completion = {});
    ViewController* presentedViewController() const { return m_presented; }
    ViewController* presentingViewController() const { return m_presenting; }
    bool isBeingDismissed() const { return m_beingDismissed; }
    bool isBeingPresented() const { return m_beingPresented; }
    ModalPresentationStyle modalPresentationStyle() const { return m_presentationStyle; }
    void setModalPresentationStyle(ModalPresentationStyle style) { m_presentationStyle = style; }
    ModalTransitionStyle modalTransitionStyle() const { return m_transitionStyle; }
    void setModalTransitionStyle(ModalTransitionStyle style) { m_transitionStyle = style; }

    // --- orientation --------------------------------------------------------------------------------------------
    // The orientations the screen accepts (an InterfaceOrientationMask); 0 means "keep the current one".
    virtual int supportedInterfaceOrientations() const { return MaskAllButUpsideDown; }
    virtual bool shouldAutorotate() const { return true; }
    virtual bool shouldAutorotateToInterfaceOrientation(int orientation) const {
        return (supportedInterfaceOrientations() & (1 << orientation)) != 0;
    }
    // The main window's orientation (landscape when wider than high).
    virtual int interfaceOrientation() const;
    virtual void willRotateToInterfaceOrientation(int orientation, double duration) {}
    virtual void willAnimateRotationToInterfaceOrientation(int orientation, double duration) {}
    virtual void didRotateFromInterfaceOrientation(int fromOrientation) {}

    // --- first responder (keyboard focus and remote-control events) ---------------------------------------------
    virtual bool canBecomeFirstResponder() const { return false; }
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    static ViewController* firstResponder();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void installView(QWidget* view);

    QString m_nibName;
    QPointer<QWidget> m_view;
    bool m_loading = false;
    QPointer<ViewController> m_presented;
    QPointer<ViewController> m_presenting;
    bool m_ownsPresented = false;
    bool m_beingDismissed = false;
    bool m_beingPresented = false;
    ModalPresentationStyle m_presentationStyle = ModalPresentationStyle::FullScreen;
    ModalTransitionStyle m_transitionStyle = ModalTransitionStyle::CoverVertical;
};

} // namespace platform
