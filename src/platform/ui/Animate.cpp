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

    void apply(Track& t, double p) {
        if (!t.widget) return;
        double e = curve.valueForProgress(std::clamp(p, 0.0, 1.0));
        if (t.prop == Prop::Geometry) {
            QRect r(qRound(t.fromRect.x() + (t.toRect.x() - t.fromRect.x()) * e),
                    qRound(t.fromRect.y() + (t.toRect.y() - t.fromRect.y()) * e),
                    qRound(t.fromRect.width() + (t.toRect.width() - t.fromRect.width()) * e),
                    qRound(t.fromRect.height() + (t.toRect.height() - t.fromRect.height()) * e));
            if (p >= 1) r = t.toRect;
            t.widget->setGeometry(r);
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
    if (changes) changes();

    auto group = std::make_shared<Group>();
    group->completion = std::move(completion);
    double start = e.now() + std::max(0.0, delay);
    group->end = start + std::max(0.0, duration);
    for (auto& b : before) {
        QWidget* w = b.widget;
        if (!w) continue;
        QRect to = w->geometry();
        if (to != b.rect) {
            e.takeOver(w, Prop::Geometry);
            if (duration > 0) {
                w->setGeometry(b.rect);
                e.tracks.push_back({w, Prop::Geometry, b.rect, to, 1, 1, start, duration, group});
                group->tracks++;
            }
        }
        double a = alpha(w);
        if (a != b.alpha) {
            e.takeOver(w, Prop::Alpha);
            if (duration > 0) {
                setAlpha(w, b.alpha);
                e.tracks.push_back({w, Prop::Alpha, {}, {}, b.alpha, a, start, duration, group});
                group->tracks++;
            }
        }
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
