/*
 * Shows a tray icon to desktop hosts over D-Bus as an org.kde.StatusNotifierItem, with its menu
 * exported beside it. setPicture stores the current icon, tooltip and attention state and emits a
 * signal for each part that changed; ItemAdaptor passes these on to the bus, and hosts then read
 * the properties back through it. Calls from a host go the other way, queued as signals of the
 * item. exportOn and withdraw put both objects on a bus and take them off together.
 */
#include "StatusNotifierItem.h"

#include "DBusMenu.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QtEndian>

#include <algorithm>

const QString StatusNotifierItem::ObjectPath = QStringLiteral("/StatusNotifierItem");
const QString StatusNotifierItem::MenuPath = QStringLiteral("/StatusNotifierItem/Menu");

// The order of the fields is the wire format (iiay): width, height, then the pixel bytes. The
// reading operator has to follow the same order.
QDBusArgument& operator<<(QDBusArgument& out, const SniPixmap& pixmap) {
    out.beginStructure();
    out << pixmap.width << pixmap.height << pixmap.argb;
    out.endStructure();
    return out;
}

// Registering a type with QtDBus takes both directions, so the reader is needed even where the
// program only sends.
const QDBusArgument& operator>>(const QDBusArgument& in, SniPixmap& pixmap) {
    in.beginStructure();
    in >> pixmap.width >> pixmap.height >> pixmap.argb;
    in.endStructure();
    return in;
}

// Wire format (sa(iiay)ss), as in the introspection text below; the pixmaps in the middle go
// through the SniPixmap operator.
QDBusArgument& operator<<(QDBusArgument& out, const SniToolTip& tip) {
    out.beginStructure();
    out << tip.iconName << tip.pixmaps << tip.title << tip.text;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, SniToolTip& tip) {
    in.beginStructure();
    in >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    in.endStructure();
    return in;
}

// Gives one entry for each size the icon has, narrowest first. An icon that reports no sizes gives
// an empty list.
SniPixmaps sniPixmaps(const QIcon& icon) {
    QList<QSize> sizes = icon.availableSizes();
    std::sort(sizes.begin(), sizes.end(),
              [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
    SniPixmaps out;
    for (const QSize& size : sizes) {
        // Device pixels as drawn: a host scales for its own screen.
        const QImage image =
            icon.pixmap(size, 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap{image.width(), image.height(), {}};
        // Four bytes a pixel, so 22 x 22 takes 1936. The cast comes first so that the
        // multiplication is done in the wider type.
        pixmap.argb.resize(qsizetype(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<uchar*>(pixmap.argb.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // The protocol wants ARGB in network byte order whatever the machine: 0x80FF0000
            // becomes the bytes 80 FF 00 00. The conversion to ARGB32 above has already undone any
            // premultiplied alpha.
            for (int x = 0; x < image.width(); ++x, to += 4)
                qToBigEndian(row[x], to);
        }
        out << pixmap;
    }
    return out;
}

namespace {

// org.kde.StatusNotifierItem as the item's hosts see it.
class ItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_CLASSINFO("D-Bus Introspection",
                "<interface name=\"org.kde.StatusNotifierItem\">"
                "<property name=\"Category\" type=\"s\" access=\"read\"/>"
                "<property name=\"Id\" type=\"s\" access=\"read\"/>"
                "<property name=\"Title\" type=\"s\" access=\"read\"/>"
                "<property name=\"Status\" type=\"s\" access=\"read\"/>"
                "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
                "<property name=\"IconThemePath\" type=\"s\" access=\"read\"/>"
                "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
                "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
                "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
                "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
                "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
                "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
                "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
                "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
                "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
                "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
                "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
                "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
                "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
                "<signal name=\"NewTitle\"/>"
                "<signal name=\"NewIcon\"/>"
                "<signal name=\"NewAttentionIcon\"/>"
                "<signal name=\"NewOverlayIcon\"/>"
                "<signal name=\"NewToolTip\"/>"
                "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
                "</interface>")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ empty)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ empty)
    Q_PROPERTY(SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(SniPixmaps OverlayIconPixmap READ none)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(SniPixmaps AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(SniToolTip ToolTip READ toolTip)
public:
    // The adaptor is a child of the item, which is how ExportAdaptors finds it and why nobody
    // deletes it by hand. The item's signals are tied to the bus signals here, so a change needs
    // only an emit on the item.
    explicit ItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), m_item(item) {
        connect(item, &StatusNotifierItem::iconChanged, this, &ItemAdaptor::NewIcon);
        connect(item, &StatusNotifierItem::attentionIconChanged, this,
                &ItemAdaptor::NewAttentionIcon);
        connect(item, &StatusNotifierItem::toolTipChanged, this, &ItemAdaptor::NewToolTip);
        connect(item, &StatusNotifierItem::statusChanged, this, &ItemAdaptor::NewStatus);
    }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QCoreApplication::applicationName(); }
    QString title() const { return m_item->title(); }
    QString status() const { return m_item->status(); }
    int windowId() const { return 0; }
    // Hosts look at the icon names before the pixmaps; with the names empty they use the pixels
    // sent over the bus.
    QString empty() const { return {}; }
    QDBusObjectPath menu() const { return QDBusObjectPath(StatusNotifierItem::MenuPath); }
    // Tells the host that the item does more than open a menu, so a plain click should come as
    // Activate.
    bool itemIsMenu() const { return false; }
    SniPixmaps iconPixmap() const { return m_item->iconPixmaps(); }
    SniPixmaps none() const { return {}; }
    SniPixmaps attentionIconPixmap() const { return m_item->attentionPixmaps(); }
    SniToolTip toolTip() const { return m_item->toolTip(); }

public slots:
    // Each answered at once; what they start runs after the answer has gone.
    void ContextMenu(int, int) { later(&StatusNotifierItem::contextMenuAsked); }
    void Activate(int, int) { later(&StatusNotifierItem::activated); }
    void SecondaryActivate(int, int) { later(&StatusNotifierItem::secondaryActivated); }
    // Part of the interface, so the call is accepted and has no effect.
    void Scroll(int, const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    // Queued on the item, so the D-Bus call returns before any handler runs; a handler that opens
    // a menu or a dialog cannot keep the host waiting. The item is captured by value and is also
    // the context: if it is destroyed first, the queued call is dropped.
    void later(void (StatusNotifierItem::*signal)()) {
        QMetaObject::invokeMethod(
            m_item, [item = m_item, signal] { (item->*signal)(); }, Qt::QueuedConnection);
    }

    StatusNotifierItem* m_item;
};

} // namespace

StatusNotifierItem::StatusNotifierItem(QMenu* menu, QObject* parent)
    : QObject(parent), m_menu(std::make_unique<DBusMenu>(menu)) {
    // QtDBus can marshal only types it knows, so these are registered before the object can be
    // exported and its properties read.
    qDBusRegisterMetaType<SniPixmap>();
    qDBusRegisterMetaType<SniPixmaps>();
    qDBusRegisterMetaType<SniToolTip>();
    new ItemAdaptor(this);
}

StatusNotifierItem::~StatusNotifierItem() {
    withdraw();
}

// All or nothing: m_bus is set only once both the item and its menu are registered, and it is the
// mark that withdraw goes by. While exported, another call returns true and leaves the first bus
// in use, even if given a different one.
bool StatusNotifierItem::exportOn(QDBusConnection bus) {
    if (m_bus)
        return true;
    if (!bus.registerObject(ObjectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    if (!m_menu->exportOn(bus, MenuPath)) {
        // Takes the item back off, so that a failure leaves nothing behind and a later call can
        // try again.
        bus.unregisterObject(ObjectPath);
        return false;
    }
    m_bus = bus;
    return true;
}

void StatusNotifierItem::withdraw() {
    // Makes a second call harmless, such as the destructor's after an explicit withdraw.
    if (!m_bus)
        return;
    m_menu->withdraw();
    m_bus->unregisterObject(ObjectPath);
    m_bus.reset();
}

// Each part is stored before its signal goes out, because a host answers the signal by reading the
// property again. Unchanged parts send nothing, so calling this often with the same values causes
// no bus traffic.
void StatusNotifierItem::setPicture(const QIcon& icon, const QString& tip, bool attention) {
    // The cache key stands for the icon's contents, which saves converting all sizes again for an
    // icon already held.
    if (icon.cacheKey() != m_iconKey) {
        m_iconKey = icon.cacheKey();
        m_icon = sniPixmaps(icon);
        emit iconChanged();
    }
    // Must follow the block above, as it copies the pixels just made there. The attention picture
    // is replaced only while attention is asked for: after icon A with attention and then icon B
    // without, it is still A.
    if (attention && m_attentionKey != m_iconKey) {
        m_attentionKey = m_iconKey;
        m_attention = m_icon;
        emit attentionIconChanged();
    }
    if (tip != m_tip) {
        m_tip = tip;
        emit toolTipChanged();
    }
    // Comes last, so that when a host hears of NeedsAttention the matching picture and tooltip are
    // already in place.
    if (attention != m_attentionAsked) {
        m_attentionAsked = attention;
        emit statusChanged(status());
    }
}

QString StatusNotifierItem::status() const {
    return m_attentionAsked ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

SniToolTip StatusNotifierItem::toolTip() const {
    // The tip travels as the title, with the icon name, the pixmaps and the longer text left
    // empty.
    return {QString(), {}, m_tip, QString()};
}

QString StatusNotifierItem::title() const {
    return QGuiApplication::applicationDisplayName();
}

#include "StatusNotifierItem.moc"
