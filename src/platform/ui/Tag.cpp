/*
 * Keeps an integer in a dynamic property of each widget and finds widgets by it, either through a
 * whole subtree or among direct children.
 */
#include "platform/ui/Tag.h"

#include <QVariant>

namespace platform {

int tag(const QWidget* view) {
    if (!view) return 0;
    return view->property("tag").toInt();
}

void setTag(QWidget* view, int tag) {
    if (view) view->setProperty("tag", tag);
}

QWidget* viewWithTag(QWidget* root, int tagValue) {
    if (!root) return nullptr;
    // Untagged widgets read as 0, so a search for 0 stops at the first untagged widget, often the
    // root.
    if (tag(root) == tagValue) return root;
    for (QObject* child : root->children()) {
        if (auto* w = qobject_cast<QWidget*>(child)) {
            if (QWidget* found = viewWithTag(w, tagValue)) return found;
        }
    }
    return nullptr;
}

QWidget* subviewWithTag(QWidget* view, int tagValue) {
    if (!view) return nullptr;
    for (QObject* child : view->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w && tag(w) == tagValue) return w;
    }
    return nullptr;
}

} // namespace platform
