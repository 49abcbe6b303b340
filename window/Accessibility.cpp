#include "Accessibility.h"

#include "LedShape.h"
#include "StateImage.h"
#include "Texts.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

namespace {

const QString StatusTextName = QStringLiteral("StatusText");

// The main window is a plain widget, which Qt would expose as a filler.
class FrameAccessible final : public QAccessibleWidget {
public:
    explicit FrameAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
};

class LedAccessible final : public QAccessibleWidget {
public:
    explicit LedAccessible(LedShape* led) : QAccessibleWidget(led, QAccessible::Indicator) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = led()->isLit();
        s.readOnly = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description)
            return led()->isLit() ? Texts::AccessibleLedLit : Texts::AccessibleLedDark;
        return QAccessibleWidget::text(t);
    }

private:
    LedShape* led() const { return static_cast<LedShape*>(widget()); }
};

// The status line's text: a notification, so that showing it again is spoken.
class StatusAccessible final : public QAccessibleWidget {
public:
    explicit StatusAccessible(QLabel* label)
        : QAccessibleWidget(label, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// On Linux Qt names a combo box after its current item; ours keeps its own
// name and tells the item as its description.
class ComboAccessible final : public QAccessibleWidget {
public:
    explicit ComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Description || t == QAccessible::Value)
            return combo()->currentText();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(combo()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && child->object() == combo()->view() ? 0 : -1;
    }

private:
    QComboBox* combo() const { return static_cast<QComboBox*>(widget()); }
};

// A group whose children are only the controls that are drawn: the tray's
// pictures are never shown, and of the state pictures only one is on.
class GroupAccessible final : public QAccessibleWidget {
public:
    explicit GroupAccessible(QGroupBox* box) : QAccessibleWidget(box, QAccessible::Grouping) {}

    int childCount() const override { return static_cast<int>(drawn().size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = drawn();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        return static_cast<int>(drawn().indexOf(qobject_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> drawn() const {
        QList<QWidget*> out;
        for (QWidget* w : widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (w->isWindow() || w->isHidden())
                continue;
            if (const auto* image = qobject_cast<StateImage*>(w); image && !image->isShown())
                continue;
            out.append(w);
        }
        return out;
    }
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (!w)
        return nullptr;
    if (auto* led = qobject_cast<LedShape*>(w))
        return new LedAccessible(led);
    if (w->inherits("TForm1"))
        return new FrameAccessible(w);
    if (auto* box = qobject_cast<QGroupBox*>(w))
        return new GroupAccessible(box);
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return new ComboAccessible(combo);
    if (auto* label = qobject_cast<QLabel*>(w); label && label->objectName() == StatusTextName)
        return new StatusAccessible(label);
    return nullptr;
}

} // namespace

namespace Accessibility {

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

void announce(QWidget* statusText) {
    // Qt's bridge sends this as "object:state-changed:showing"; for a
    // notification a screen reader reads the object out.
    QAccessibleEvent shown(statusText, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

} // namespace Accessibility
