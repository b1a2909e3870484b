#pragma once
// Integer tags on widgets: screens find their subviews by number, as the nibs number them.
#include <QWidget>

namespace platform {

// The widget's tag (0 when it has none). Stored as the dynamic property "tag", which Designer files can set.
int tag(const QWidget* view);
void setTag(QWidget* view, int tag);
// The widget itself or its first descendant (depth first, in child order) with the tag; nullptr when none.
QWidget* viewWithTag(QWidget* root, int tag);
// The first direct child widget of `view` with the tag; nullptr when none.
QWidget* subviewWithTag(QWidget* view, int tag);

} // namespace platform
