#include "platform/ui/Animate.h"

#include <QApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <vector>

namespace platform {
namespace {

struct Group {
    std::function<void(bool)> completion;
    double end = 0;
    int tracks = 0;
    bool finished = true;
};

enum class Prop { Geometry, Alpha };

struct Track {
    QPointer<QWidget> widget;
    Prop prop;
    QRect fromRect, toRect;
    QRect shown; // the geometry last put on screen; anything else means the widget was laid out anew
    double fromAlpha = 1, toAlpha = 1;
    double start = 0, duration = 0;
    std::shared_ptr<Group> group;
};

// The animations run on one clock: wall time, or the virtual time tests move by hand.
struct Engine {
    bool virtualClock = false;
    double virtualNow = 0;
    QElapsedTimer wall;
    std::vector<Track> tracks;
    std::vector<std::shared_ptr<Group>> groups;
    QTimer* timer = nullptr;
    QEasingCurve curve{QEasingCurve::InOutQuad};

    double now() {
        if (virtualClock) return virtualNow;
        if (!wall.isValid()) wall.start();
        return wall.nsecsElapsed() / 1e9;
    }

    void ensureTimer() {
        if (virtualClock) return;
        if (!timer) {
            timer = new QTimer(qApp);
            timer->setInterval(16);
            QObject::connect(timer, &QTimer::timeout, [this] { tick(); });
        }
        if (!timer->isActive()) timer->start();
    }

    // A layout that ran since the last step (the window turned, the parent resized) holds for the size: the
    // track goes on moving the widget with the size it was given.
    static void followLayout(Track& t) {
        if (!t.widget || t.prop != Prop::Geometry) return;
        const QRect now = t.widget->geometry();
        if (now == t.shown) return;
        t.fromRect.setSize(now.size());
        t.toRect.setSize(now.size());
        t.shown = now;
    }

    void apply(Track& t, double p) {
        if (!t.widget) return;
        double e = curve.valueForProgress(std::clamp(p, 0.0, 1.0));
        if (t.prop == Prop::Geometry) {
            followLayout(t);
            QRect r(qRound(t.fromRect.x() + (t.toRect.x() - t.fromRect.x()) * e),
                    qRound(t.fromRect.y() + (t.toRect.y() - t.fromRect.y()) * e),
                    qRound(t.fromRect.width() + (t.toRect.width() - t.fromRect.width()) * e),
                    qRound(t.fromRect.height() + (t.toRect.height() - t.fromRect.height()) * e));
            if (p >= 1) r = t.toRect;
            t.widget->setGeometry(r);
            t.shown = t.widget->geometry();
        } else {
            setAlpha(t.widget, p >= 1 ? t.toAlpha : t.fromAlpha + (t.toAlpha - t.fromAlpha) * e);
        }
    }

    // Completions may start new animations, so they run after the lists are settled.
    void tick() {
        double t = now();
        std::vector<Track> running;
        std::vector<Track> due;
        for (auto& tr : tracks) {
            // A microsecond of slack: clocks moved by sums of fractions land a hair short of the end.
            double p = tr.duration <= 0 ? 1.0 : (t + 1e-6 - tr.start) / tr.duration;
            if (p >= 1)
                due.push_back(tr);
            else
                running.push_back(tr);
        }
        tracks = std::move(running);
        for (auto& tr : tracks) {
            double p = (t - tr.start) / tr.duration;
            if (p > 0) apply(tr, p);
        }
        for (auto& tr : due) {
            apply(tr, 1.0);
            tr.group->tracks--;
        }
        std::vector<std::shared_ptr<Group>> finished;
        std::vector<std::shared_ptr<Group>> waiting;
        for (auto& g : groups) {
            if (g->tracks <= 0 && t + 1e-6 >= g->end)
                finished.push_back(g);
            else
                waiting.push_back(g);
        }
        groups = std::move(waiting);
        if (tracks.empty() && groups.empty() && timer) timer->stop();
        for (auto& g : finished) {
            if (g->completion) g->completion(g->finished);
        }
    }

    void takeOver(QWidget* w, Prop prop) {
        for (auto it = tracks.begin(); it != tracks.end();) {
            if (it->widget == w && it->prop == prop) {
                it->group->tracks--;
                it->group->finished = false;
                it->group->end = 0; // completes at the next step
                it = tracks.erase(it);
            } else {
                ++it;
            }
        }
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

} // namespace

double alpha(const QWidget* view) {
    if (!view) return 1.0;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}

void setAlpha(QWidget* view, double value) {
    if (!view) return;
    value = std::clamp(value, 0.0, 1.0);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    if (value >= 1.0) {
        // A fully opaque view needs no effect, and nested effects draw badly.
        if (effect) view->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        view->setGraphicsEffect(effect);
    }
    effect->setOpacity(value);
}

void animate(double duration, const std::function<void()>& changes, std::function<void(bool)> completion) {
    animate(duration, 0.0, changes, std::move(completion));
}

void animate(double duration, double delay, const std::function<void()>& changes,
             std::function<void(bool)> completion) {
    Engine& e = engine();
    struct Before {
        QPointer<QWidget> widget;
        QRect rect;
        double alpha;
    };
    std::vector<Before> before;
    const auto all = QApplication::allWidgets();
    before.reserve(all.size());
    for (QWidget* w : all)
        before.push_back({w, w->geometry(), alpha(w)});

    // A widget that is animating shows an in-between value, but the changes see (and are compared with) the value
    // it is heading to. An animation is taken over only when the changes set a value of their own, even the one on
    // screen; otherwise it keeps running and the widget goes back to what it showed.
    struct Running {
        QPointer<QWidget> widget;
        Prop prop;
        QRect toRect, shownRect;
        double toAlpha, shownAlpha;
        bool set = false;
    };
    std::vector<Running> runningBefore;
    for (auto& t : e.tracks) {
        if (!t.widget) continue;
        Engine::followLayout(t);
        if (t.prop == Prop::Geometry) {
            runningBefore.push_back({t.widget, t.prop, t.toRect, t.widget->geometry(), 0, 0});
            t.widget->setGeometry(t.toRect);
        } else {
            runningBefore.push_back({t.widget, t.prop, {}, {}, t.toAlpha, alpha(t.widget)});
            setAlpha(t.widget, t.toAlpha);
        }
    }
    if (changes) changes();
    auto isRunning = [&](QWidget* w, Prop prop) -> Running* {
        for (auto& r : runningBefore)
            if (r.widget == w && r.prop == prop) return &r;
        return nullptr;
    };
    for (auto& r : runningBefore) {
        if (!r.widget) continue;
        if (r.prop == Prop::Geometry) {
            r.set = r.widget->geometry() != r.toRect;
            if (!r.set) r.widget->setGeometry(r.shownRect);
        } else {
            r.set = alpha(r.widget) != r.toAlpha;
            if (!r.set) setAlpha(r.widget, r.shownAlpha);
        }
    }

    // Every new value is read before any widget is put back to its old one (a parent put back lays out its
    // children again).
    struct Change {
        QPointer<QWidget> widget;
        Prop prop;
        QRect fromRect, toRect;
        double fromAlpha, toAlpha;
    };
    std::vector<Change> found;
    for (auto& b : before) {
        QWidget* w = b.widget;
        if (!w) continue;
        Running* r = isRunning(w, Prop::Geometry);
        if (r ? r->set : w->geometry() != b.rect) found.push_back({w, Prop::Geometry, b.rect, w->geometry(), 1, 1});
        r = isRunning(w, Prop::Alpha);
        if (r ? r->set : alpha(w) != b.alpha) found.push_back({w, Prop::Alpha, {}, {}, b.alpha, alpha(w)});
    }

    auto group = std::make_shared<Group>();
    group->completion = std::move(completion);
    double start = e.now() + std::max(0.0, delay);
    group->end = start + std::max(0.0, duration);
    for (auto& c : found) {
        QWidget* w = c.widget;
        if (!w) continue;
        e.takeOver(w, c.prop);
        if (duration <= 0) continue;
        if (c.prop == Prop::Geometry) {
            w->setGeometry(c.fromRect);
            e.tracks.push_back({w, Prop::Geometry, c.fromRect, c.toRect, w->geometry(), 1, 1, start, duration, group});
        } else {
            setAlpha(w, c.fromAlpha);
            e.tracks.push_back({w, Prop::Alpha, {}, {}, {}, c.fromAlpha, c.toAlpha, start, duration, group});
        }
        group->tracks++;
    }
    e.groups.push_back(group);
    if (e.virtualClock) return;
    e.ensureTimer();
}

void AnimationClock::setVirtual(bool on) {
    Engine& e = engine();
    if (e.virtualClock == on) return;
    // Running animations keep their progress across the switch.
    double now = e.now();
    e.virtualClock = on;
    if (on) {
        e.virtualNow = now;
        if (e.timer) e.timer->stop();
    } else {
        double shift = e.now() - now;
        for (auto& t : e.tracks)
            t.start += shift;
        for (auto& g : e.groups)
            g->end += shift;
        if (!e.tracks.empty() || !e.groups.empty()) e.ensureTimer();
    }
}

bool AnimationClock::isVirtual() {
    return engine().virtualClock;
}

void AnimationClock::advance(double seconds) {
    Engine& e = engine();
    if (!e.virtualClock) return;
    e.virtualNow += std::max(0.0, seconds);
    e.tick();
}

void AnimationClock::finishAll() {
    Engine& e = engine();
    // Completions may start new animations; a few rounds settle them.
    for (int round = 0; round < 8 && (!e.tracks.empty() || !e.groups.empty()); ++round) {
        double latest = e.now();
        for (auto& t : e.tracks)
            latest = std::max(latest, t.start + t.duration);
        for (auto& g : e.groups)
            latest = std::max(latest, g->end);
        if (e.virtualClock) {
            e.virtualNow = latest;
        } else {
            double shift = latest - e.now();
            for (auto& t : e.tracks)
                t.start -= shift;
            for (auto& g : e.groups)
                g->end -= shift;
        }
        e.tick();
    }
}

int AnimationClock::running() {
    Engine& e = engine();
    return static_cast<int>(e.groups.size());
}

} // namespace platform
