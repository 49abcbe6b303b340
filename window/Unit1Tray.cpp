// The notification-area icon and the window's visibility.
#include "Pictures.h"
#include "Texts.h"
#include "Unit1.h"

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QMenu>
#include <QShowEvent>

namespace {

constexpr int ClickWindowMs = 250;

} // namespace

void TForm1::createPopupMenu() {
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu_Hide =
        PopupMenu1->addAction(Texts::MenuHide, this, [this] { PopupMenu_HideClick(); });
    PopupMenu_Show =
        PopupMenu1->addAction(Texts::MenuShow, this, [this] { PopupMenu_ShowClick(); });
    N1 = PopupMenu1->addSeparator();
    PopupMenu_Exit =
        PopupMenu1->addAction(Texts::MenuExit, this, [this] { PopupMenu_ExitClick(); });
    PopupMenu_Hide->setObjectName(QStringLiteral("PopupMenu_Hide"));
    PopupMenu_Show->setObjectName(QStringLiteral("PopupMenu_Show"));
    N1->setObjectName(QStringLiteral("N1"));
    PopupMenu_Exit->setObjectName(QStringLiteral("PopupMenu_Exit"));
    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    PopupMenu2->addActions(PopupMenu1->actions());
}

void TForm1::FormCreate() {
    m_minimizeHandlerInstalled = true;
    TrayNotify(TrayMessage::Add);
    ShowStatusIcon();
}

void TForm1::FormDestroy() {
    TrayNotify(TrayMessage::Delete);
}

bool TForm1::TrayNotify(TrayMessage message) {
    switch (message) {
    case TrayMessage::Add:
        if (!m_tray && m_services.makeTray)
            m_tray = m_services.makeTray();
        if (!m_tray)
            return false;
        m_tray->onClick = [this](TrayIcon::Click click) { WMTrayIcon(click); };
        m_tray->onShownChanged = [this] { trayShownChanged(); };
        // Without a host now the icon waits for one; the window stays reachable
        // meanwhile.
        m_trayAdded = true;
        return m_tray->add(PopupMenu1);
    case TrayMessage::Modify: {
        if (!m_trayAdded)
            return false;
        const QIcon icon = TrayIconHandle();
        const QString tip = TrayTipText();
        if (m_trayModified && icon.cacheKey() == m_trayIconKey && tip == m_trayTip)
            return m_tray->shown();
        m_trayModified = true;
        m_trayIconKey = icon.cacheKey();
        m_trayTip = tip;
        return m_tray->modify(icon, tip, displayState() == DisplayState::Alarm);
    }
    case TrayMessage::Delete: {
        const bool removed = m_trayAdded && m_tray->remove();
        m_trayAdded = false;
        m_trayLost.stop();
        m_trayAwaited.stop();
        return removed;
    }
    }
    return false;
}

QIcon TForm1::TrayIconHandle() const {
    // Rendered at first use, all their sizes at once: a run that never stops
    // or raises the alarm never needs those two pictures.
    const int state = static_cast<int>(displayState());
    if (m_trayPictures[state].isNull())
        m_trayPictures[state] = renderIcon(m_trayPictureNames[state]);
    return m_trayPictures[state];
}

QString TForm1::TrayTipText() const {
    return statusText().left(TrayTipLimit);
}

void TForm1::WMTrayIcon(TrayIcon::Click click) {
    if (click == TrayIcon::Click::Right) {
        // An XEmbed tray has popped the menu up already.
        if (!PopupMenu1->isVisible())
            PopupMenu1->popup(QCursor::pos());
        return;
    }
    if (click == TrayIcon::Click::Menu) {
        // Hosts that draw the exported menu never ask; asked twice, the one
        // menu stays where it is.
        if (!PopupMenu1->isVisible() && !PopupMenu2->isVisible())
            PopupMenu2->popup(QCursor::pos());
        return;
    }
    if (click != TrayIcon::Click::Left)
        return;
    if (Timer3.isActive()) {
        // The second click within the click window toggles the window.
        if (isVisible())
            hide();
        else
            showInFront();
        return;
    }
    Timer3.setInterval(ClickWindowMs);
    Timer3.start();
    if (isVisible())
        showInFront();
}

void TForm1::Timer3Timer() {
    if (HideOnStartPending && CheckBox3->isChecked()) {
        // Without an icon in the tray nothing could bring the window back: the
        // hide waits for a host, and the window stays if none comes.
        if (trayIconShown()) {
            hide();
        } else {
            m_trayAwaited.setInterval(TrayAwaitMs);
            m_trayAwaited.start();
        }
    }
    HideOnStartPending = false;
    Timer3.stop();
}

void TForm1::AppMinimize() {
    if (!trayIconShown())
        return; // a plain minimised window is the only way back without a tray
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
}

void TForm1::trayShownChanged() {
    if (trayIconShown()) {
        m_trayLost.stop();
        if (m_trayAwaited.isActive()) {
            m_trayAwaited.stop();
            if (CheckBox3->isChecked())
                hide();
        }
        return;
    }
    // A panel that restarts is back within a moment; one that stays away must
    // not keep the window hidden with nothing to bring it back.
    if (m_trayAdded && !isVisible()) {
        m_trayLost.setInterval(TrayReturnMs);
        m_trayLost.start();
    }
}

void TForm1::trayLostTimer() {
    m_trayLost.stop();
    if (!trayIconShown() && !isVisible())
        showInFront();
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Qt's own title bar on Wayland offers maximise whatever the size limits
    // say; the window keeps its fixed size.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
        setWindowState(windowState() & ~Qt::WindowMaximized);
        return;
    }
    if (event->type() == QEvent::WindowStateChange && m_minimizeHandlerInstalled &&
        (windowState() & Qt::WindowMinimized)) {
        // After the window system has finished minimising.
        QMetaObject::invokeMethod(
            this, [this] { AppMinimize(); }, Qt::QueuedConnection);
    }
}

void TForm1::showInFront() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm1::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        FormHide();
}

void TForm1::FormShow() {
    PopupMenu_Hide->setEnabled(true);
    PopupMenu_Show->setEnabled(false);
}

void TForm1::FormHide() {
    PopupMenu_Hide->setEnabled(false);
    PopupMenu_Show->setEnabled(true);
}

void TForm1::PopupMenu_HideClick() {
    hide();
}

void TForm1::PopupMenu_ShowClick() {
    showInFront();
}

void TForm1::PopupMenu_ExitClick() {
    close();
}
