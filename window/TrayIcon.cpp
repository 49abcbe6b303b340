#include "TrayIcon.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The XEmbed tray's selection owner on X11: the tray that takes the selection
// announces itself with a MANAGER message on the root window, and a tray that
// goes away destroys its window.
class XEmbedTrayWatch final : public QAbstractNativeEventFilter {
public:
    explicit XEmbedTrayWatch(std::function<void()> changed) : m_changed(std::move(changed)) {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        m_connection = x11 ? x11->connection() : nullptr;
        if (!m_connection)
            return;
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        auto screens = xcb_setup_roots_iterator(setup);
        for (int i = screenNumber(); i > 0 && screens.rem > 1; --i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        m_selection = atom(QByteArray("_NET_SYSTEM_TRAY_S") + QByteArray::number(screenNumber()));
        m_manager = atom("MANAGER");
        // The MANAGER message goes to the root window with the structure mask.
        auto attributes = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, m_root), nullptr);
        const uint32_t mask =
            (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        std::free(attributes);
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        qApp->installNativeEventFilter(this);
        refresh(false);
    }
    ~XEmbedTrayWatch() override {
        if (m_connection && qApp)
            qApp->removeNativeEventFilter(this);
    }

    bool present() const { return m_tray != XCB_WINDOW_NONE; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (m->type == m_manager && m->data.data32[1] == m_selection)
                refresh();
            break;
        }
        case XCB_DESTROY_NOTIFY:
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window == m_tray)
                refresh();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static int screenNumber() {
        // DISPLAY is host:display.screen; Qt's primary screen is that screen.
        const QByteArray display = qgetenv("DISPLAY");
        const int dot = display.lastIndexOf('.');
        return dot > display.lastIndexOf(':') ? display.mid(dot + 1).toInt() : 0;
    }

    xcb_atom_t atom(const QByteArray& name) const {
        auto reply = xcb_intern_atom_reply(
            m_connection,
            xcb_intern_atom(m_connection, 0, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    void refresh(bool notify = true) {
        auto reply = xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, m_selection), nullptr);
        const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
        std::free(reply);
        if (owner != XCB_WINDOW_NONE && owner != m_tray) {
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(m_connection, owner, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(m_connection);
        }
        const bool changed = owner != m_tray;
        m_tray = owner;
        if (changed && notify && m_changed)
            m_changed();
    }

    std::function<void()> m_changed;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
    xcb_atom_t m_selection = XCB_ATOM_NONE;
    xcb_atom_t m_manager = XCB_ATOM_NONE;
    xcb_window_t m_tray = XCB_WINDOW_NONE;
};

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Follows both kinds of tray host, XEmbed trays on X11 and StatusNotifierItem
// hosts on the session bus, and keeps one QSystemTrayIcon in whichever is
// there. Qt 6.4 settles once per process, at the first QSystemTrayIcon, which
// kind it speaks, and makes no XEmbed icon while no tray is up; so the icon is
// made only once a host is known to be there, and made again when an XEmbed
// tray comes back.
class SystemTrayIcon final : public QObject, public TrayIcon {
    Q_OBJECT
public:
    SystemTrayIcon() {
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            m_xembedWatch = std::make_unique<XEmbedTrayWatch>([this] { xembedTrayChanged(); });
            m_xembed = m_xembedWatch->present();
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            auto* watcher = new QDBusServiceWatcher(WatcherService, bus,
                                                    QDBusServiceWatcher::WatchForOwnerChange, this);
            connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                    [this](const QString&, const QString&, const QString& owner) {
                        m_sni = false;
                        if (!owner.isEmpty())
                            askWhetherAHostIsThere();
                        else
                            hostsChanged();
                    });
            bus.connect(WatcherService, WatcherPath, WatcherService,
                        QStringLiteral("StatusNotifierHostRegistered"), this,
                        SLOT(statusNotifierHostRegistered()));
            if (bus.interface()->isServiceRegistered(WatcherService))
                askWhetherAHostIsThere();
        }
    }

    ~SystemTrayIcon() override { remove(); }

    bool add(QMenu* menu) override {
        m_menu = menu;
        m_wanted = true;
        hostsChanged();
        return shown();
    }

    bool modify(const QIcon& icon, const QString& tip) override {
        m_picture = icon;
        m_tip = tip;
        if (!m_icon) {
            // The icon waited for its picture.
            hostsChanged();
            return shown();
        }
        m_icon->setIcon(icon);
        m_icon->setToolTip(tip);
        return shown();
    }

    bool remove() override {
        const bool was = shown();
        m_wanted = false;
        m_icon.reset();
        return was;
    }

    bool shown() const override {
        if (!m_icon)
            return false;
        return m_kind == Kind::StatusNotifierItem ? m_sni : m_xembed;
    }

private slots:
    void xembedTrayChanged() {
        const bool was = m_xembed;
        m_xembed = m_xembedWatch->present();
        // A tray that came back gets a fresh icon: the old one's window went
        // back to the root window with the old tray.
        if (m_xembed && !was && m_kind == Kind::XEmbed)
            m_icon.reset();
        // Several changes in a row (a panel restarting) end in one icon.
        QTimer::singleShot(0, this, [this] { hostsChanged(); });
    }

    void statusNotifierHostRegistered() {
        m_sni = true;
        hostsChanged();
    }

private:
    enum class Kind { None, XEmbed, StatusNotifierItem };

    void askWhetherAHostIsThere() {
        QDBusMessage get = QDBusMessage::createMethodCall(
            WatcherService, WatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        // Not waited for: a stuck watcher must not stop the window.
        auto* call =
            new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), this);
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* finished) {
                    QDBusPendingReply<QDBusVariant> reply = *finished;
                    finished->deleteLater();
                    if (!reply.isError() && reply.value().variant().toBool())
                        m_sni = true;
                    hostsChanged();
                });
    }

    void hostsChanged() {
        // Qt warns of an icon shown without a picture, and a host would show a blank.
        if (m_wanted && !m_icon && !m_picture.isNull() && (m_xembed || m_sni))
            makeIcon();
        const bool now = shown();
        if (now != m_wasShown) {
            m_wasShown = now;
            if (onShownChanged)
                onShownChanged();
        }
    }

    void makeIcon() {
        // The first icon settles Qt's choice for the whole process; later ones
        // follow it.
        if (m_kind == Kind::None)
            m_kind = m_sni ? Kind::StatusNotifierItem : Kind::XEmbed;
        if (!(m_kind == Kind::StatusNotifierItem ? m_sni : m_xembed))
            return;
        m_icon = std::make_unique<QSystemTrayIcon>();
        // Hosts that draw the exported menu show it themselves; the others ask
        // with ContextMenu, and the window pops up a plain copy: this one is a
        // D-Bus menu then and never shows as a window.
        m_icon->setContextMenu(m_menu);
        m_icon->setIcon(m_picture);
        m_icon->setToolTip(m_tip);
        connect(m_icon.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (!onClick)
                        return;
                    // An XEmbed tray reports the second click of a double click as
                    // DoubleClick, a StatusNotifierItem host as a second Trigger: each
                    // is one left click.
                    switch (reason) {
                    case QSystemTrayIcon::Trigger:
                    case QSystemTrayIcon::DoubleClick:
                        onClick(Click::Left);
                        break;
                    case QSystemTrayIcon::Context:
                        onClick(m_kind == Kind::StatusNotifierItem ? Click::Menu : Click::Right);
                        break;
                    default:
                        onClick(Click::Other);
                        break;
                    }
                });
        m_icon->show();
    }

    std::unique_ptr<XEmbedTrayWatch> m_xembedWatch;
    QMenu* m_menu = nullptr;
    QIcon m_picture;
    QString m_tip;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    Kind m_kind = Kind::None;
    bool m_wanted = false;
    bool m_xembed = false;
    bool m_sni = false;
    bool m_wasShown = false;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon() {
    return std::make_unique<SystemTrayIcon>();
}

#include "TrayIcon.moc"
