#include "Accessibility.h"

#include "LedShape.h"
#include "StateImage.h"
#include "Texts.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>

#include <map>

namespace {

const QString StatusTextName = QStringLiteral("StatusText");

// The main window is a plain widget, which Qt would expose as a filler.
class FrameAccessible final : public QAccessibleWidget {
public:
    explicit FrameAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
};

// Qt's bridge has no role for an indicator: a read-only check box is what
// screen readers know.
class LedAccessible final : public QAccessibleWidget {
public:
    explicit LedAccessible(LedShape* led) : QAccessibleWidget(led, QAccessible::CheckBox) {}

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

// A state picture: an image while it is drawn. Without a name of its own Qt
// would borrow the group box's title.
class StateImageAccessible final : public QAccessibleWidget, public QAccessibleImageInterface {
public:
    explicit StateImageAccessible(StateImage* image)
        : QAccessibleWidget(image, QAccessible::Graphic) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::ImageInterface)
            return static_cast<QAccessibleImageInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = !image()->isShown();
        s.readOnly = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return image()->accessibleName();
        if (t == QAccessible::Description)
            return image()->accessibleDescription();
        return QString();
    }
    QString imageDescription() const override { return image()->accessibleName(); }
    QSize imageSize() const override { return image()->size(); }
    QPoint imagePosition() const override { return rect().topLeft(); }

private:
    StateImage* image() const { return static_cast<StateImage*>(widget()); }
};

// One entry of a combo box's list. Qt's own entries of a closed list claim to
// be showing, at the screen's corner.
class ComboItemAccessible final : public QAccessibleInterface {
public:
    ComboItemAccessible(QComboBox* combo, int row) : m_combo(combo), m_row(row) {}

    bool isValid() const override { return m_combo && m_row < m_combo->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return m_combo ? m_combo->view()->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return m_combo ? QAccessible::queryAccessibleInterface(m_combo->view()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        return t == QAccessible::Name && isValid() ? m_combo->itemText(m_row) : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!open())
            return QRect();
        const QWidget* viewport = m_combo->view()->viewport();
        const QRect r = m_combo->view()->visualRect(index()).intersected(viewport->rect());
        return r.translated(viewport->mapToGlobal(QPoint()));
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid())
            return s;
        s.selectable = true;
        s.focusable = true;
        if (!open()) {
            // The chosen entry stays the selected one.
            s.selected = m_row == m_combo->currentIndex();
            s.invisible = true;
            return s;
        }
        QAbstractItemView* view = m_combo->view();
        const QModelIndex index = this->index();
        s.selected = view->selectionModel() && view->selectionModel()->isSelected(index);
        s.focused = view->hasFocus() && view->currentIndex() == index;
        return s;
    }

private:
    bool open() const { return m_combo && m_combo->view()->isVisible(); }
    QModelIndex index() const {
        const QAbstractItemView* view = m_combo->view();
        return view->model()->index(m_row, m_combo->modelColumn(), view->rootIndex());
    }

    QPointer<QComboBox> m_combo;
    int m_row;
};

// The list of a combo box, with entries of its own.
class ComboListAccessible final : public QAccessibleWidget {
public:
    ComboListAccessible(QAbstractItemView* view, QComboBox* combo)
        : QAccessibleWidget(view, QAccessible::List), m_combo(combo) {}
    ~ComboListAccessible() override {
        for (const auto& [row, id] : m_items)
            QAccessible::deleteAccessibleInterface(id);
    }

    QAccessibleInterface* parent() const override {
        return m_combo ? QAccessible::queryAccessibleInterface(m_combo) : nullptr;
    }
    int childCount() const override { return m_combo ? m_combo->count() : 0; }
    // The view's events name the entry by its row.
    QAccessibleInterface* child(int row) const override {
        if (row < 0 || row >= childCount())
            return nullptr;
        if (const auto found = m_items.find(row); found != m_items.end())
            return QAccessible::accessibleInterface(found->second);
        auto* item = new ComboItemAccessible(m_combo, row);
        m_items[row] = QAccessible::registerAccessibleInterface(item);
        return item;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (const auto& [row, id] : m_items) {
            if (QAccessible::accessibleInterface(id) == child)
                return row;
        }
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QAbstractItemView* view = static_cast<QAbstractItemView*>(widget());
        if (!view->isVisible())
            return nullptr;
        const QModelIndex index = view->indexAt(view->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }

private:
    QPointer<QComboBox> m_combo;
    mutable std::map<int, QAccessible::Id> m_items;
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
    if (auto* image = qobject_cast<StateImage*>(w))
        return new StateImageAccessible(image);
    if (auto* view = qobject_cast<QAbstractItemView*>(w)) {
        // A combo box's list sits in its pop-up window. Asking the combo box
        // for its view here could make the view while it is being made.
        QWidget* popup = view->parentWidget();
        auto* combo =
            popup && popup->isWindow() ? qobject_cast<QComboBox*>(popup->parentWidget()) : nullptr;
        return combo ? new ComboListAccessible(view, combo) : nullptr;
    }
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
