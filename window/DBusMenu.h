#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QAction;
class QMenu;

// (ia{sv}): one entry's properties.
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
// (ias): the names of an entry's properties that went back to their defaults.
struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};
// (ia{sv}av): an entry and, as variants, the entries below it.
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};
// (isvu): one event of EventGroup.
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

Q_DECLARE_METATYPE(DBusMenuItem)
Q_DECLARE_METATYPE(DBusMenuItemKeys)
Q_DECLARE_METATYPE(DBusMenuLayout)
Q_DECLARE_METATYPE(DBusMenuEvent)

QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuLayout& layout);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuLayout& layout);
QDBusArgument& operator<<(QDBusArgument& out, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& in, DBusMenuEvent& event);

// A QMenu as com.canonical.dbusmenu, for hosts that draw the menu themselves.
// The entries are the menu's actions, numbered from 1 in their order; 0 is the
// menu itself. A click from the host triggers the action, after the answer.
class DBusMenu final : public QObject {
    Q_OBJECT
public:
    explicit DBusMenu(QMenu* menu, QObject* parent = nullptr);
    ~DBusMenu() override;

    bool exportOn(QDBusConnection bus, const QString& path);
    void withdraw();

    // What GetLayout answers; names empty: every property.
    DBusMenuLayout layout(int parentId, int depth, const QStringList& names) const;
    std::optional<QVariantMap> properties(int id, const QStringList& names = {}) const;
    // False for an entry that is not there.
    bool event(int id, const QString& eventId);
    uint revision() const { return m_revision; }

signals:
    void itemsPropertiesUpdated(const QList<DBusMenuItem>& updated,
                                const QList<DBusMenuItemKeys>& removed);
    void layoutUpdated(uint revision, int parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* action(int id) const;
    int idOf(QAction* action) const;

    QPointer<QMenu> m_menu;
    std::optional<QDBusConnection> m_bus;
    QString m_path;
    uint m_revision = 1;
};
