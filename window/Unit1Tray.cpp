// The notification-area icon and the window's visibility.
#include "Pictures.h"
#include "Texts.h"
#include "Unit1.h"

#include <QAction>
#include <QCheckBox>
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
        // A refused icon is not tried again; the window then stays reachable.
        m_trayAdded = m_tray->add(PopupMenu1);
        return m_trayAdded;
    case TrayMessage::Modify:
        return m_trayAdded && m_tray->modify(TrayIconHandle(), TrayTipText());
    case TrayMessage::Delete: {
        const bool removed = m_trayAdded && m_tray->remove();
        m_trayAdded = false;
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
        m_trayPictures[state] = renderIcon(m_trayPictureFiles[state]);
    return m_trayPictures[state];
}

QString TForm1::TrayTipText() const {
    return statusText().left(TrayTipLimit);
}

void TForm1::WMTrayIcon(TrayIcon::Click click) {
    // The menu on a right click is the tray host's to show.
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
    if (HideOnStartPending) {
        // Without an icon in the tray nothing could bring the window back.
        if (CheckBox3->isChecked() && m_trayAdded)
            hide();
        HideOnStartPending = false;
    }
    Timer3.stop();
}

void TForm1::AppMinimize() {
    if (!m_trayAdded)
        return; // a plain minimised window is the only way back without a tray
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
}

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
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
