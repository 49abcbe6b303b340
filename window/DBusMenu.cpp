/*
 * Publishes the actions of a QMenu on D-Bus as com.canonical.dbusmenu. Calls from the host enter
 * through MenuAdaptor, which hands them to DBusMenu; that reads the live menu each time, so the
 * only menu state kept here is the revision number. Changes travel the other way: an event filter
 * on the menu turns action events into DBusMenu signals, which the adaptor relays to the bus. Ids
 * are positions in the action list, so they shift when an action is added or removed. The stream
 * operators give the structures their wire form and must stay in step with the introspection text.
 */
#include "DBusMenu.h"

#include <QAction>
#include <QActionEvent>
#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QMenu>

// The order of the fields is the wire signature, (ia{sv}), and operator>> has to read them in the
// same order. The same holds for each pair of operators below.
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItem& item) {
    out.beginStructure();
    out << item.id << item.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItem& item) {
    in.beginStructure();
    in >> item.id >> item.properties;
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemKeys& keys) {
    out.beginStructure();
    out << keys.id << keys.names;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemKeys& keys) {
    in.beginStructure();
    in >> keys.id >> keys.names;
    in.endStructure();
    return in;
}

// A D-Bus signature cannot refer to itself, so the children go out as an array of variants (av),
// each holding a complete (ia{sv}av).
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuLayout& layout) {
    out.beginStructure();
    out << layout.id << layout.properties;
    // The element type is named up front so that an entry with no children still writes a valid
    // empty av.
    out.beginArray(QMetaType::fromType<QDBusVariant>());
    // Marshalling the inner value comes back to this operator through the registered metatype, one
    // level deeper for each generation.
    for (const DBusMenuLayout& child : layout.children)
        out << QDBusVariant(QVariant::fromValue(child));
    out.endArray();
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuLayout& layout) {
    in.beginStructure();
    in >> layout.id >> layout.properties;
    // The caller may pass a layout that was filled before; without this its old children would
    // stay in front of the new ones.
    layout.children.clear();
    in.beginArray();
    while (!in.atEnd()) {
        QDBusVariant child;
        in >> child;
        DBusMenuLayout entry;
        // Qt leaves a structure inside a variant as an undecoded QDBusArgument. Streaming that
        // into entry calls this operator again for the level below.
        qvariant_cast<QDBusArgument>(child.variant()) >> entry;
        layout.children << entry;
    }
    in.endArray();
    in.endStructure();
    return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuEvent& event) {
    out.beginStructure();
    out << event.id << event.eventId << event.data << event.timestamp;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuEvent& event) {
    in.beginStructure();
    in >> event.id >> event.eventId >> event.data >> event.timestamp;
    in.endStructure();
    return in;
}

namespace {

// Qt marks the mnemonic with '&', the menu protocol with '_'.
QString label(const QString& text) {
    // "&Open_file" becomes "_Open__file": the mnemonic mark is translated and a literal underscore
    // is doubled so that the host does not take it for one. "A && B" becomes "A & B". An '&' at
    // the very end has no letter to mark and is copied as it is.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('_')) {
            out += QLatin1String("__");
        } else if (c == QLatin1Char('&') && i + 1 < text.size()) {
            ++i;
            out += text[i] == QLatin1Char('&') ? QLatin1Char('&') : QLatin1Char('_');
            if (text[i] != QLatin1Char('&'))
                out += text[i];
        } else {
            out += c;
        }
    }
    return out;
}

// Works on its own copy of the map. An empty names list means no restriction, not an empty result.
QVariantMap filtered(QVariantMap properties, const QStringList& names) {
    if (names.isEmpty())
        return properties;
    // erase() already returns the following entry, so the iterator moves in the body and not in
    // the loop header, which would skip one after each removal.
    for (auto it = properties.begin(); it != properties.end();)
        it = names.contains(it.key()) ? std::next(it) : properties.erase(it);
    return properties;
}

// The D-Bus face of DBusMenu. Qt finds it as a child of the registered object and offers its
// public slots as methods and its signals as bus signals. The introspection text is written by
// hand, so a changed slot needs the same change there. Being a child, it lives no longer than the
// menu it points to.
class MenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_CLASSINFO("D-Bus Introspection",
                "<interface name=\"com.canonical.dbusmenu\">"
                "<property name=\"Version\" type=\"u\" access=\"read\"/>"
                "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
                "<property name=\"Status\" type=\"s\" access=\"read\"/>"
                "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
                "<method name=\"GetLayout\">"
                "<arg name=\"parentId\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"recursionDepth\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>"
                "<arg name=\"revision\" type=\"u\" direction=\"out\"/>"
                "<arg name=\"layout\" type=\"(ia{sv}av)\" direction=\"out\"/></method>"
                "<method name=\"GetGroupProperties\">"
                "<arg name=\"ids\" type=\"ai\" direction=\"in\"/>"
                "<arg name=\"propertyNames\" type=\"as\" direction=\"in\"/>"
                "<arg name=\"properties\" type=\"a(ia{sv})\" direction=\"out\"/></method>"
                "<method name=\"GetProperty\">"
                "<arg name=\"id\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"name\" type=\"s\" direction=\"in\"/>"
                "<arg name=\"value\" type=\"v\" direction=\"out\"/></method>"
                "<method name=\"Event\">"
                "<arg name=\"id\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"eventId\" type=\"s\" direction=\"in\"/>"
                "<arg name=\"data\" type=\"v\" direction=\"in\"/>"
                "<arg name=\"timestamp\" type=\"u\" direction=\"in\"/></method>"
                "<method name=\"EventGroup\">"
                "<arg name=\"events\" type=\"a(isvu)\" direction=\"in\"/>"
                "<arg name=\"idErrors\" type=\"ai\" direction=\"out\"/></method>"
                "<method name=\"AboutToShow\">"
                "<arg name=\"id\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"needUpdate\" type=\"b\" direction=\"out\"/></method>"
                "<method name=\"AboutToShowGroup\">"
                "<arg name=\"ids\" type=\"ai\" direction=\"in\"/>"
                "<arg name=\"updatesNeeded\" type=\"ai\" direction=\"out\"/>"
                "<arg name=\"idErrors\" type=\"ai\" direction=\"out\"/></method>"
                "<signal name=\"ItemsPropertiesUpdated\">"
                "<arg name=\"updatedProps\" type=\"a(ia{sv})\"/>"
                "<arg name=\"removedProps\" type=\"a(ias)\"/></signal>"
                "<signal name=\"LayoutUpdated\"><arg name=\"revision\" type=\"u\"/>"
                "<arg name=\"parent\" type=\"i\"/></signal>"
                "<signal name=\"ItemActivationRequested\"><arg name=\"id\" type=\"i\"/>"
                "<arg name=\"timestamp\" type=\"u\"/></signal>"
                "</interface>")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
public:
    explicit MenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), m_menu(menu) {
        // The signal names differ in case between the two classes, so the relay is wired
        // explicitly; emitting the adaptor's own signal is what puts it on the bus.
        connect(menu, &DBusMenu::itemsPropertiesUpdated, this,
                &MenuAdaptor::ItemsPropertiesUpdated);
        connect(menu, &DBusMenu::layoutUpdated, this, &MenuAdaptor::LayoutUpdated);
    }

    uint version() const { return 3; }
    QString textDirection() const {
        return QGuiApplication::isRightToLeft() ? QStringLiteral("rtl") : QStringLiteral("ltr");
    }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    // In a reply Qt sends the return value first and the non-const reference parameters after it,
    // which gives the declared order: revision, then layout.
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   DBusMenuLayout& layout) {
        layout = m_menu->layout(parentId, recursionDepth, propertyNames);
        return m_menu->revision();
    }
    // Ids with no entry are left out, so the answer can be shorter than the request; the host
    // matches by id, not by position.
    QList<DBusMenuItem> GetGroupProperties(const QList<int>& ids,
                                           const QStringList& propertyNames) {
        QList<DBusMenuItem> out;
        for (int id : ids)
            if (const auto properties = m_menu->properties(id, propertyNames))
                out << DBusMenuItem{id, *properties};
        return out;
    }
    // An unknown entry and an unknown property look the same to the host: both read as an empty
    // string, as "label" does on a separator.
    QDBusVariant GetProperty(int id, const QString& name) {
        const auto properties = m_menu->properties(id, {name});
        // An invalid variant cannot be sent, and the host would wait for good.
        return QDBusVariant(properties && properties->contains(name) ? properties->value(name)
                                                                     : QVariant(QString()));
    }
    // A one-event call has no way to report a bad id in its reply, so the result is dropped;
    // EventGroup does report it.
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        m_menu->event(id, eventId);
    }
    // Each event is handled even when an earlier one fails. An id that fails twice is listed
    // twice.
    QList<int> EventGroup(const QList<DBusMenuEvent>& events) {
        QList<int> errors;
        for (const DBusMenuEvent& e : events)
            if (!m_menu->event(e.id, e.eventId))
                errors << e.id;
        return errors;
    }
    // Nothing is built lazily when the menu opens, so the host never has to fetch the layout again
    // first.
    bool AboutToShow(int) { return false; }
    // The returned list of needed updates is always empty; only ids without an entry are reported.
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (int id : ids)
            if (!m_menu->properties(id))
                idErrors << id;
        return {};
    }

signals:
    void ItemsPropertiesUpdated(const QList<DBusMenuItem>& updatedProps,
                                const QList<DBusMenuItemKeys>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenu* m_menu;
};

} // namespace

DBusMenu::DBusMenu(QMenu* menu, QObject* parent) : QObject(parent), m_menu(menu) {
    // Qt must know these types before it can marshal them in a call or signal. A list is a type of
    // its own and is registered beside its element. A list of layouts needs no entry, as children
    // travel as variants.
    qDBusRegisterMetaType<DBusMenuItem>();
    qDBusRegisterMetaType<QList<DBusMenuItem>>();
    qDBusRegisterMetaType<DBusMenuItemKeys>();
    qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
    qDBusRegisterMetaType<DBusMenuLayout>();
    qDBusRegisterMetaType<DBusMenuEvent>();
    qDBusRegisterMetaType<QList<DBusMenuEvent>>();
    // Has to exist before exportOn(), which exports adaptors only. The parent owns it, so no
    // pointer is kept.
    new MenuAdaptor(this);
    if (m_menu)
        m_menu->installEventFilter(this);
}

// Leaves the bus first, while the object is still whole. m_menu is null here if the menu was
// destroyed earlier.
DBusMenu::~DBusMenu() {
    withdraw();
    if (m_menu)
        m_menu->removeEventFilter(this);
}

// Once exported, further calls return true and change nothing, even with another bus or path.
// After a failure m_bus stays empty, so the call can be repeated.
bool DBusMenu::exportOn(QDBusConnection bus, const QString& path) {
    if (m_bus)
        return true;
    if (!bus.registerObject(path, this, QDBusConnection::ExportAdaptors))
        return false;
    m_bus = bus;
    m_path = path;
    return true;
}

// m_bus doubles as the mark of being exported, so a second call does nothing and a later
// exportOn() starts afresh.
void DBusMenu::withdraw() {
    if (!m_bus)
        return;
    m_bus->unregisterObject(m_path);
    m_bus.reset();
}

// Id 1 is actions[0]. Null for 0, for negative ids, for ids past the end and when the menu is
// gone.
QAction* DBusMenu::action(int id) const {
    if (!m_menu || id < 1)
        return nullptr;
    const QList<QAction*> actions = m_menu->actions();
    return id <= actions.size() ? actions[id - 1] : nullptr;
}

// indexOf() gives -1 for an action that is not in the menu, which becomes 0. That is also the id
// of the menu itself, so callers test for greater than 0.
int DBusMenu::idOf(QAction* action) const {
    return m_menu ? int(m_menu->actions().indexOf(action)) + 1 : 0;
}

// nullopt means there is no such entry; an empty map means the entry exists but has none of the
// names asked for.
std::optional<QVariantMap> DBusMenu::properties(int id, const QStringList& names) const {
    if (id == 0)
        return filtered({{QStringLiteral("children-display"), QStringLiteral("submenu")}}, names);
    QAction* a = action(id);
    if (!a)
        return std::nullopt;
    QVariantMap p{{QStringLiteral("visible"), a->isVisible()}};
    if (a->isSeparator()) {
        p.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        p.insert(QStringLiteral("label"), label(a->text()));
        p.insert(QStringLiteral("enabled"), a->isEnabled());
    }
    return filtered(p, names);
}

// Any depth other than 0 gives the same answer, -1 (no limit) included, as there is one level
// below the top. An unknown parentId yields an entry without properties.
DBusMenuLayout DBusMenu::layout(int parentId, int depth, const QStringList& names) const {
    DBusMenuLayout out{parentId, properties(parentId, names).value_or(QVariantMap()), {}};
    // The entries hold no menus of their own: only the top has children.
    if (parentId == 0 && depth != 0 && m_menu) {
        // Each id up to count has an action, so properties() holds a value when it is
        // dereferenced.
        const int count = int(m_menu->actions().size());
        for (int id = 1; id <= count; ++id)
            out.children << DBusMenuLayout{id, *properties(id, names), {}};
    }
    return out;
}

// True says the entry exists, not that anything was triggered: "hovered" or a click on a disabled
// entry is accepted and ignored.
bool DBusMenu::event(int id, const QString& eventId) {
    QAction* a = action(id);
    if (!a && id != 0)
        return false;
    // Whether the entry may be clicked is decided now, while the trigger runs later from the event
    // loop. A slot that opens a dialog or quits therefore cannot hold up the reply to the host.
    if (a && eventId == QLatin1String("clicked") && a->isEnabled() && a->isVisible())
        QMetaObject::invokeMethod(a, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

bool DBusMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_menu) {
        switch (event->type()) {
        case QEvent::ActionChanged: {
            auto* a = static_cast<QActionEvent*>(event)->action();
            // The entry's full current properties are sent rather than the difference.
            if (const int id = idOf(a); id > 0)
                emit itemsPropertiesUpdated({DBusMenuItem{id, *properties(id)}}, {});
            break;
        }
        // The revision is raised inside the queued call, just before the signal carries it: three
        // added actions take it from 1 to 4 with three signals. Parent 0 tells the host to reload
        // the whole menu.
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
            // Queued: the menu's list changes only after the event.
            QMetaObject::invokeMethod(
                this, [this] { emit layoutUpdated(++m_revision, 0); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
    }
    // The event is only observed; the menu still receives it.
    return QObject::eventFilter(watched, event);
}

#include "DBusMenu.moc"
