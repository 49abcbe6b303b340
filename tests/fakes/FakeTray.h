#pragma once

#include "window/TrayIcon.h"

#include <QMenu>

// Records what the window does with its tray icon; clicks are sent by the test.
class FakeTray final : public TrayIcon {
public:
    bool available = true;
    bool shown = false;
    QMenu* menu = nullptr;
    QIcon icon;
    QString tip;
    int modifications = 0;
    // Outlives the icon, which the window owns.
    bool* removedOut = nullptr;

    bool add(QMenu* m) override {
        if (!available)
            return false;
        shown = true;
        menu = m;
        return true;
    }
    bool modify(const QIcon& i, const QString& t) override {
        if (!shown)
            return false;
        icon = i;
        tip = t;
        ++modifications;
        return true;
    }
    bool remove() override {
        const bool was = shown;
        shown = false;
        if (removedOut)
            *removedOut = was;
        return was;
    }
    void click(Click c = Click::Left) {
        if (onClick)
            onClick(c);
    }
};
