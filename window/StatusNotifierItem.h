#pragma once

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class DBusMenu;
class QMenu;

// One picture of an item as hosts read it: ARGB32, in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray argb;
    friend bool operator==(const SniPixmap&, const SniPixmap&) = default;
};
using SniPixmaps = QList<SniPixmap>;

struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

Q_DECLARE_METATYPE(SniPixmap)
Q_DECLARE_METATYPE(SniToolTip)

QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip);

// Every size the icon holds, as hosts take them.
SniPixmaps sniPixmaps(const QIcon& icon);

// The window's icon as a StatusNotifierItem of its own on the session bus,
// with the menu beside it. It only answers: nothing here calls a peer, so a
// host that hangs holds up nothing of ours.
class StatusNotifierItem final : public QObject {
    Q_OBJECT
public:
    static const QString ObjectPath;
    static const QString MenuPath;

    explicit StatusNotifierItem(QMenu* menu, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Puts the item and its menu on the bus (local: no call leaves the process).
    bool exportOn(QDBusConnection bus);
    void withdraw();
    bool exported() const { return m_bus.has_value(); }

    // Status is NeedsAttention while attention is asked, Active otherwise;
    // the attention picture is the one shown with it.
    void setPicture(const QIcon& icon, const QString& tip, bool attention);

    // What hosts read.
    QString status() const;
    const SniPixmaps& iconPixmaps() const { return m_icon; }
    const SniPixmaps& attentionPixmaps() const { return m_attention; }
    SniToolTip toolTip() const;
    QString title() const;
    DBusMenu& menu() { return *m_menu; }

signals:
    void activated();
    void secondaryActivated();
    void contextMenuAsked();
    // For the adaptor, which relays them to the bus.
    void iconChanged();
    void attentionIconChanged();
    void toolTipChanged();
    void statusChanged(const QString& status);

private:
    std::unique_ptr<DBusMenu> m_menu;
    std::optional<QDBusConnection> m_bus;
    qint64 m_iconKey = 0;
    qint64 m_attentionKey = 0;
    SniPixmaps m_icon;
    SniPixmaps m_attention;
    QString m_tip;
    bool m_attentionAsked = false;
};
