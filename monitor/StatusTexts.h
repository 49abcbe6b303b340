#pragma once

#include "Settings.h"

#include <QString>

// The status texts and the reasons a port did not open: what the window shows
// and the service mode logs. The window's other texts are in window/Texts.h.
namespace Texts {

inline const QString StatusOk = QStringLiteral("OK ...");
inline const QString StatusHwMissing = QStringLiteral("Chybí sledovací HW!");
inline const QString StatusPortBusy = QStringLiteral("Tento COM port nelze otevřít!");
// Joined rather than formatted with QString::arg: its code, a quarter of a
// megabyte of Qt's, would come into the service's memory for this alone.
inline const QString StatusPulseRange =
    QStringLiteral("Povolený rozsah délky impulzu je ") +
    QString::number(settings::PulseRange.min) + QStringLiteral("ms až ") +
    QString::number(settings::PulseRange.max) + QStringLiteral("ms!");
inline const QString StatusIniWrite = QStringLiteral("Chyba při zápisu do INI souboru!");
inline const QString StatusDefaultPort = QStringLiteral("Chyba při přístupu na defaultní COM!");
inline const QString StatusNoDefaults = QStringLiteral("Nelze inicializovat defaultní hodnoty.");
// Apply or closing waited its second for the pulse's thread, held in a call to
// the port's driver; the outcome replaces it once the call returns.
inline const QString StatusPortHung = QStringLiteral("Port neodpovídá ...");

// Why a port did not open: the status line's tooltip and accessible
// description, after the device path. A line break keeps the fix whole.
inline const QString PortReasonDenied =
    QStringLiteral("Přístup k portu odepřen: uživatel není ve skupině dialout.\nPomůže příkaz "
                   "„sudo adduser $USER dialout“ a nové přihlášení.");
// EPERM: not the file's permissions but a device policy (a service's
// DeviceAllow=, a container's device rules), which no group changes.
inline const QString PortReasonPolicy =
    QStringLiteral("Zařízení nepovolují pravidla pro přístup k zařízením (u služby DeviceAllow= "
                   "v tikovar.service), ne skupina uživatele.");
inline const QString PortReasonBusy = QStringLiteral("Port používá jiný program.");
inline const QString PortReasonBusyService =
    QStringLiteral("Port používá služba Tikovar (tikovar.service).");
inline const QString PortReasonMissing =
    QStringLiteral("Takové zařízení neexistuje. Je adaptér připojen?");
inline const QString PortReasonNotSerial = QStringLiteral("Zařízení není sériový port.");
// %1: the system's own text.
inline const QString PortReasonOther = QStringLiteral("Port nelze otevřít: %1.");

} // namespace Texts
