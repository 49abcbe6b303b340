#pragma once

#include "Version.h"
#include "monitor/StatusTexts.h"

#include <QString>

// Every text the window shows; what the monitor reports, which the service
// mode logs as well, is in monitor/StatusTexts.h.
namespace Texts {

inline const QString AppTitle = QStringLiteral("Tikovar");
inline const QString WindowCaption = QStringLiteral("Tikovar v" TIKOVAR_VERSION);
// While the window shows the service's monitor.
inline const QString WindowCaptionService = WindowCaption + QStringLiteral(" – služba");
// The status line while the service the window shows is not on the bus.
inline const QString StatusServiceGone = QStringLiteral("Služba Tikovar neběží.");

inline const QString SettingsGroup = QStringLiteral(" Nastavení: ");
inline const QString PortCom1 = QStringLiteral("COM1");
inline const QString PortCom2 = QStringLiteral("COM2");
inline const QString PortCom3 = QStringLiteral("COM3*");
inline const QString PortCom4 = QStringLiteral("COM4*");
inline const QString Milliseconds = QStringLiteral("ms");
inline const QString Watching = QStringLiteral("Sledování");
inline const QString LedIn = QStringLiteral("in:");
inline const QString LedOut = QStringLiteral("out:");
inline const QString Apply = QStringLiteral("Použít");
inline const QString ApplyAsDefault = QStringLiteral("Použít jako default");
inline const QString SoundWarning = QStringLiteral("Výstraha zvukem");
inline const QString HideOnStart = QStringLiteral("Při startu schovat");

inline const QString MenuHide = QStringLiteral("Skrýt");
inline const QString MenuShow = QStringLiteral("Zobrazit");
inline const QString MenuExit = QStringLiteral("Ukončit");

// Accessible names of the controls that show no text of their own.
inline const QString AccessibleInLed = QStringLiteral("Kontrolka vstupu");
inline const QString AccessibleOutLed = QStringLiteral("Kontrolka výstupu");
inline const QString AccessibleLedLit = QStringLiteral("svítí");
inline const QString AccessibleLedDark = QStringLiteral("nesvítí");
inline const QString AccessibleWiring = QStringLiteral("Zapojení");
inline const QString AccessibleStateOk = QStringLiteral("Stav: OK");
inline const QString AccessibleStateStop = QStringLiteral("Stav: zastaveno");
inline const QString AccessibleStateWarn = QStringLiteral("Stav: výstraha");
inline const QString AccessibleTrayOk = QStringLiteral("Ikona: OK");
inline const QString AccessibleTrayStop = QStringLiteral("Ikona: zastaveno");
inline const QString AccessibleTrayWarn = QStringLiteral("Ikona: výstraha");
inline const QString AccessibleStatus = QStringLiteral("Stavový řádek");
inline const QString AccessiblePulseLength = QStringLiteral("Délka impulzu");
inline const QString AccessiblePort = QStringLiteral("Sériový port");

// Why "Použít jako default" is off: its tooltip and accessible description.
// %1: the file or the folder.
inline const QString SaveOffFileReadOnly =
    QStringLiteral("Nastavení nelze uložit: soubor %1 je jen pro čtení.");
inline const QString SaveOffFolderReadOnly =
    QStringLiteral("Nastavení nelze uložit: do složky %1 nelze zapisovat nové soubory.");
inline const QString SaveOffDiskFull =
    QStringLiteral("Nastavení nelze uložit: na disku se souborem %1 není místo.");
inline const QString SaveOffNotAFile =
    QStringLiteral("Nastavení nelze uložit: %1 není obyčejný soubor.");
inline const QString SaveOffLocked =
    QStringLiteral("Nastavení nelze uložit: soubor %1 drží zamčený jiný program.");
inline const QString SaveOffUntrustedLink = QStringLiteral(
    "Nastavení nelze uložit: %1 je symbolický odkaz, který mohl podstrčit jiný uživatel.");
// %2: the size limit in MiB.
inline const QString SaveOffTooLarge =
    QStringLiteral("Nastavení nelze použít ani uložit: soubor %1 je větší než %2 MiB.");
inline const QString SaveOffNotEntered =
    QStringLiteral("Nastavení nelze použít ani uložit: do složky %1 nelze vstoupit.");
// Keys of [notify] and [ports] that were not used: %1 the keys, %2 why.
inline const QString KeysIgnored = QStringLiteral("Klíče %1 se nepoužijí: %2");
// %1: the folder, link or file.
inline const QString DistrustOthersMayWrite =
    QStringLiteral("do %1 smí zapisovat i jiný uživatel než vy a root.");
inline const QString DistrustOtherOwner =
    QStringLiteral("%1 patří jinému uživateli než vám a rootovi.");
// %2: the system's own text.
inline const QString DistrustNotSeen = QStringLiteral("%1 nelze prověřit: %2.");
// %2: the system's own text.
inline const QString SaveOffSystem = QStringLiteral("Nastavení nelze uložit do souboru %1: %2.");
inline const QString SaveOffOther = QStringLiteral("Nastavení nelze uložit do souboru %1.");

} // namespace Texts
