#include "TrayIcon.h"

#include "StatusNotifierItem.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusError>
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
#include <optional>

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
const QString BusService = QStringLiteral("org.freedesktop.DBus");
const QString BusPath = QStringLiteral("/org/freedesktop/DBus");

bool timedOut(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QDBusError::ErrorType error = QDBusError(reply).type();
    return error == QDBusError::NoReply || error == QDBusError::Timeout;
}

// Follows both kinds of tray host, StatusNotifierItem hosts on the session bus
// and XEmbed trays on X11, and keeps the icon in one of them: our own item where
// a host is there, else a QSystemTrayIcon in the XEmbed tray.
//
// Every call to a peer is asynchronous, and none names the watcher's well-known
// name: a panel that hangs while it holds it would keep a blocking call waiting
// for 25 s on the window's thread, and the pulse's guard would stop the pulse.
// Qt asks the watcher once per process, synchronously, when the first
// QSystemTrayIcon is made, and keeps the answer; so that icon is made only while
// no watcher is there, or while the one that is there has answered all we asked.
class SystemTrayIcon final : public QObject, public TrayIcon {
    Q_OBJECT
public:
    SystemTrayIcon() {
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            m_xembedWatch = std::make_unique<XEmbedTrayWatch>([this] { xembedTrayChanged(); });
            m_xembed = m_xembedWatch->present();
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            m_watcherKnown = true;
            return;
        }
        m_bus = bus;
        auto* names = new QDBusServiceWatcher(WatcherService, bus,
                                              QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(names, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& owner) {
                    m_watcherKnown = true;
                    watcherChanged(owner);
                });
        // From any sender, checked against the owner we know: naming the
        // watcher here would make Qt ask the bus for its owner and wait.
        bus.connect(QString(), WatcherPath, WatcherService,
                    QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(hostRegistered(QDBusMessage)));
        bus.connect(QString(), WatcherPath, WatcherService,
                    QStringLiteral("StatusNotifierHostUnregistered"), this,
                    SLOT(hostUnregistered(QDBusMessage)));
        QDBusMessage owner =
            QDBusMessage::createMethodCall(BusService, BusPath, BusService, "GetNameOwner");
        owner << WatcherService;
        send(owner, [this](const QDBusMessage& reply) {
            // A change of owner seen meanwhile is newer than this answer.
            if (m_watcherKnown)
                return;
            m_watcherKnown = true;
            const bool owned = reply.type() == QDBusMessage::ReplyMessage;
            watcherChanged(owned ? reply.arguments().value(0).toString() : QString());
        });
    }

    ~SystemTrayIcon() override { remove(); }

    bool add(QMenu* menu) override {
        m_menu = menu;
        m_wanted = true;
        if (m_bus && !m_item) {
            m_item = std::make_unique<StatusNotifierItem>(menu);
            connect(m_item.get(), &StatusNotifierItem::activated, this,
                    [this] { click(Click::Left); });
            connect(m_item.get(), &StatusNotifierItem::contextMenuAsked, this,
                    [this] { click(Click::Menu); });
            connect(m_item.get(), &StatusNotifierItem::secondaryActivated, this,
                    [this] { click(Click::Other); });
            if (!m_picture.isNull())
                m_item->setPicture(m_picture, m_tip, m_attention);
        }
        update();
        return shown();
    }

    bool modify(const QIcon& icon, const QString& tip, bool attention) override {
        m_picture = icon;
        m_tip = tip;
        m_attention = attention;
        if (m_item)
            m_item->setPicture(icon, tip, attention);
        if (m_icon) {
            m_icon->setIcon(icon);
            m_icon->setToolTip(tip);
        }
        // The icon may have waited for its picture.
        update();
        return shown();
    }

    bool remove() override {
        const bool was = shown();
        m_wanted = false;
        m_icon.reset();
        if (m_item)
            m_item->withdraw();
        m_registered = false;
        return was;
    }

    bool shown() const override { return itemShown() || (m_icon && m_xembed); }

private slots:
    void hostRegistered(const QDBusMessage& signal) {
        if (m_watcher.isEmpty() || signal.service() != m_watcher)
            return;
        m_host = true;
        update();
    }

    void hostUnregistered(const QDBusMessage& signal) {
        if (m_watcher.isEmpty() || signal.service() != m_watcher)
            return;
        // Another host may still be there.
        askForAHost();
    }

private:
    void click(Click c) {
        if (onClick)
            onClick(c);
    }

    bool itemShown() const { return m_wanted && m_registered && m_host; }

    // Calls a peer; the answer, or the error that the call ended with, comes
    // later on this thread. Answers from a watcher that has gone since are
    // dropped.
    void send(const QDBusMessage& message, std::function<void(const QDBusMessage&)> answer,
              bool toWatcher = false) {
        const quint64 generation = m_generation;
        if (toWatcher)
            ++m_pending;
        auto* call = new QDBusPendingCallWatcher(m_bus->asyncCall(message), this);
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this, generation, toWatcher,
                 answer = std::move(answer)](QDBusPendingCallWatcher* finished) {
                    finished->deleteLater();
                    if (toWatcher && generation != m_generation)
                        return;
                    if (toWatcher)
                        --m_pending;
                    answer(finished->reply());
                });
    }

    void watcherChanged(const QString& owner) {
        ++m_generation;
        m_watcher = owner;
        m_pending = 0;
        m_watcherAnswered = false;
        m_host = false;
        m_registered = false;
        m_registering = false;
        m_registerRefused = false;
        if (!owner.isEmpty())
            askForAHost();
        update();
    }

    void askForAHost() {
        QDBusMessage get = QDBusMessage::createMethodCall(
            m_watcher, WatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"));
        get << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
        send(
            get,
            [this](const QDBusMessage& reply) {
                // A watcher that hangs is asked again: it may come back to life.
                if (timedOut(reply)) {
                    askForAHost();
                    return;
                }
                m_watcherAnswered = true;
                m_host = reply.type() == QDBusMessage::ReplyMessage &&
                         qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
                update();
            },
            true);
    }

    void registerItem() {
        if (!m_item->exportOn(*m_bus)) {
            m_registerRefused = true;
            return;
        }
        m_registering = true;
        QDBusMessage call = QDBusMessage::createMethodCall(
            m_watcher, WatcherPath, WatcherService, QStringLiteral("RegisterStatusNotifierItem"));
        call << m_bus->baseService();
        send(
            call,
            [this](const QDBusMessage& reply) {
                m_registering = false;
                if (timedOut(reply)) {
                    registerItem();
                    return;
                }
                m_watcherAnswered = true;
                m_registered = reply.type() == QDBusMessage::ReplyMessage;
                m_registerRefused = !m_registered;
                update();
            },
            true);
    }

    bool qtMayChoose() const {
        return m_qtChose ||
               (m_watcherKnown && (m_watcher.isEmpty() || (m_watcherAnswered && m_pending == 0)));
    }

    void update() {
        const bool ready = m_wanted && !m_picture.isNull();
        if (ready && m_item && m_host && !m_registered && !m_registering && !m_registerRefused)
            registerItem();
        const bool item = itemShown();
        if (item)
            m_icon.reset(); // a panel that speaks both shows one icon
        else if (ready && m_xembed && !m_icon && qtMayChoose())
            makeXEmbedIcon();
        const bool now = shown();
        if (now != m_wasShown) {
            m_wasShown = now;
            if (onShownChanged)
                onShownChanged();
        }
    }

    void xembedTrayChanged() {
        const bool was = m_xembed;
        m_xembed = m_xembedWatch->present();
        // A tray that came back gets a fresh icon: the old one's window went
        // back to the root window with the old tray.
        if (m_xembed && !was)
            m_icon.reset();
        // Several changes in a row (a panel restarting) end in one icon.
        QTimer::singleShot(0, this, [this] { update(); });
    }

    void makeXEmbedIcon() {
        m_qtChose = true;
        m_icon = std::make_unique<QSystemTrayIcon>();
        // An XEmbed tray's right click pops this menu up.
        m_icon->setContextMenu(m_menu);
        m_icon->setIcon(m_picture);
        m_icon->setToolTip(m_tip);
        connect(m_icon.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // The second click of a double click comes as DoubleClick:
                    // each is one left click, and Timer3's window decides.
                    switch (reason) {
                    case QSystemTrayIcon::Trigger:
                    case QSystemTrayIcon::DoubleClick:
                        click(Click::Left);
                        break;
                    case QSystemTrayIcon::Context:
                        click(Click::Right);
                        break;
                    default:
                        click(Click::Other);
                        break;
                    }
                });
        m_icon->show();
    }

    std::unique_ptr<XEmbedTrayWatch> m_xembedWatch;
    std::optional<QDBusConnection> m_bus;
    QMenu* m_menu = nullptr;
    QIcon m_picture;
    QString m_tip;
    bool m_attention = false;
    std::unique_ptr<StatusNotifierItem> m_item;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    bool m_wanted = false;
    bool m_xembed = false;
    bool m_wasShown = false;
    // Whether Qt has made its one choice of tray kind.
    bool m_qtChose = false;

    // The watcher as last heard of: its unique name (empty while none holds the
    // well-known one), and what it said. A new owner starts afresh.
    bool m_watcherKnown = false;
    QString m_watcher;
    quint64 m_generation = 0;
    int m_pending = 0;
    bool m_watcherAnswered = false;
    bool m_host = false;
    bool m_registering = false;
    bool m_registered = false;
    bool m_registerRefused = false;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon() {
    return std::make_unique<SystemTrayIcon>();
}

#include "TrayIcon.moc"
