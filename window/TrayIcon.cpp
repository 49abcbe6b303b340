#include "TrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace {

class SystemTrayIcon final : public TrayIcon {
public:
    bool add(QMenu* menu) override {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return false;
        m_icon = std::make_unique<QSystemTrayIcon>();
        // The host shows the menu itself on a right click; StatusNotifierItem
        // hosts can show no other.
        m_icon->setContextMenu(menu);
        QObject::connect(m_icon.get(), &QSystemTrayIcon::activated,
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
                                 onClick(Click::Right);
                                 break;
                             default:
                                 onClick(Click::Other);
                                 break;
                             }
                         });
        // Shown with its first picture, not as an empty slot.
        return true;
    }

    bool modify(const QIcon& icon, const QString& tip) override {
        if (!m_icon)
            return false;
        m_icon->setIcon(icon);
        m_icon->setToolTip(tip);
        if (!m_icon->isVisible())
            m_icon->show();
        return true;
    }

    bool remove() override {
        if (!m_icon)
            return false;
        m_icon->hide();
        m_icon.reset();
        return true;
    }

private:
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

} // namespace

std::unique_ptr<TrayIcon> makeSystemTrayIcon() {
    return std::make_unique<SystemTrayIcon>();
}
