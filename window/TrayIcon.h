#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class QMenu;

// The window's icon in the notification area. The system tray host is behind
// this so that tests can stand in for it.
class TrayIcon {
public:
    enum class Click { Left, Right, Other };

    virtual ~TrayIcon() = default;
    // False when there is no tray to show an icon in.
    virtual bool add(QMenu* menu) = 0;
    virtual bool modify(const QIcon& icon, const QString& tip) = 0;
    virtual bool remove() = 0;

    std::function<void(Click)> onClick;
};

// A QSystemTrayIcon: XEmbed trays and StatusNotifierItem hosts alike.
std::unique_ptr<TrayIcon> makeSystemTrayIcon();
