#pragma once

#include "window/TrayIcon.h"

#include <QMenu>

// Records what the window does with its tray icon; clicks and the tray host's
// coming and going are sent by the test.
class FakeTray final : public TrayIcon {
public:
    // A tray host is there to show the icon.
    bool available = true;
    bool added = false;
    QMenu* menu = nullptr;
    QIcon icon;
    QString tip;
    bool attention = false;
    int modifications = 0;
    // Outlives the icon, which the window owns.
    bool* removedOut = nullptr;

    bool add(QMenu* m) override {
        added = true;
        menu = m;
        return shown();
    }
    bool modify(const QIcon& i, const QString& t, bool a) override {
        if (!added)
            return false;
        icon = i;
        tip = t;
        attention = a;
        ++modifications;
        return shown();
    }
    bool remove() override {
        const bool was = shown();
        added = false;
        if (removedOut)
            *removedOut = was;
        return was;
    }
    bool shown() const override { return added && available; }

    void click(Click c = Click::Left) {
        if (onClick)
            onClick(c);
    }
    void setHost(bool present) {
        available = present;
        if (onShownChanged)
            onShownChanged();
    }
};
