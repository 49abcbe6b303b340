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
    // Right: an XEmbed tray's right click, which has popped the menu up
    // already. Menu: a host that asks for the menu instead of drawing the
    // exported one.
    enum class Click { Left, Right, Menu, Other };

    virtual ~TrayIcon() = default;
    // Puts the icon up, now or as soon as a tray host appears, and keeps it up
    // for as long as the hosts come and go. True when it is shown now.
    virtual bool add(QMenu* menu) = 0;
    // attention: the picture is the alarm's, which hosts that can are asked to
    // make stand out.
    virtual bool modify(const QIcon& icon, const QString& tip, bool attention) = 0;
    virtual bool remove() = 0;
    // Whether a tray host shows the icon at this moment, so that it can bring a
    // hidden window back.
    virtual bool shown() const = 0;

    std::function<void(Click)> onClick;
    // The host came or went; shown() tells which.
    std::function<void()> onShownChanged;
};

// A StatusNotifierItem of our own where the session bus has a host for one,
// else a QSystemTrayIcon in an XEmbed tray. Nothing of it waits for a peer.
std::unique_ptr<TrayIcon> makeSystemTrayIcon();
