#include "fakes/FormFixture.h"
#include "monitor/PortFailure.h"
#include "toolkit/Signals.h"
#include "window/Application.h"
#include "window/Texts.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(PortFailureReason, EachErrnoGetsItsReason) {
    const struct {
        int error;
        QString reason;
    } cases[] = {
        {EACCES, Texts::PortReasonDenied},
        {EPERM, Texts::PortReasonDenied},
        {EWOULDBLOCK, Texts::PortReasonBusy},
        {EBUSY, Texts::PortReasonBusy},
        {ENOENT, Texts::PortReasonMissing},
        {ENODEV, Texts::PortReasonMissing},
        {ENXIO, Texts::PortReasonMissing},
        {ENOTTY, Texts::PortReasonNotSerial},
        {EINVAL, Texts::PortReasonNotSerial},
        {ENAMETOOLONG, Texts::PortReasonOther.arg(qt_error_string(ENAMETOOLONG))},
        {EISDIR, Texts::PortReasonOther.arg(qt_error_string(EISDIR))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(portFailureReason(c.error), c.reason);
    }
    EXPECT_TRUE(Texts::PortReasonDenied.contains(QStringLiteral("sudo adduser $USER dialout")));
}

TEST(PortFailureReason, APortHeldByTheServiceSaysSo) {
    EXPECT_EQ(portFailureReason(EWOULDBLOCK, ServiceProgramName), Texts::PortReasonBusyService);
    EXPECT_EQ(portFailureReason(EWOULDBLOCK, "minicom"), Texts::PortReasonBusy);
    // Only a lock says who holds the port.
    EXPECT_EQ(portFailureReason(ENOENT, ServiceProgramName), Texts::PortReasonMissing);
}

// The log's message (standard error shows it too) is English but for the
// system's own text, which follows the user's locale: never Czech from the
// window's translation of Qt.
TEST(PortFailureMessage, EnglishWithTheSystemTextAndThePathBytes) {
    QTranslator czech;
    const bool translated = TApplication::loadToolkitTexts(czech);
    if (translated)
        QCoreApplication::installTranslator(&czech);
    const std::string path = "/dev/serial/by-id/usb-Za\xC5\x99\xC3\xADzen\xC3\xAD";
    const struct {
        int error;
        std::string holder;
        std::string reason;
    } cases[] = {
        {EACCES, "",
         " (the user is not in the dialout group; run \"sudo adduser $USER dialout\" and log in "
         "again)"},
        {EWOULDBLOCK, "minicom", " (another program uses the port)"},
        {EWOULDBLOCK, ServiceProgramName, " (the Tikovar service (tikovar.service) uses the port)"},
        {ENOENT, "", " (no such device; is the adapter plugged in?)"},
        {ENOTTY, "", " (the device is not a serial port)"},
        // The system's text alone already says it all.
        {ENAMETOOLONG, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(portFailureMessage(path, c.error, c.holder),
                  path + ": " + std::strerror(c.error) + c.reason);
    }
    // Qt's text for this one is translated; the system's in the C locale is not.
    if (translated) {
        const std::string locale = std::setlocale(LC_MESSAGES, nullptr);
        std::setlocale(LC_MESSAGES, "C");
        EXPECT_EQ(portFailureMessage("/x", EACCES).rfind("/x: Permission denied (", 0), 0u);
        std::setlocale(LC_MESSAGES, locale.c_str());
    }
    QCoreApplication::removeTranslator(&czech);
    EXPECT_EQ(portFailureTip(path, ENOENT),
              QStringLiteral("/dev/serial/by-id/usb-Zařízení: ") + Texts::PortReasonMissing);
}

struct PortFailureWindow : FormFixture {
    QLabel* statusLabel() const { return form->findChild<QLabel*>(QStringLiteral("StatusText")); }
    QString tip() const { return statusLabel()->toolTip(); }
    QString description() const { return statusLabel()->accessibleDescription(); }
};

TEST_F(PortFailureWindow, ApplySaysWhyAndAWorkingOpenClearsIt) {
    lines.add(Com2).openError = EACCES;
    start();
    EXPECT_TRUE(tip().isEmpty());

    form->ComboBox1->setCurrentIndex(1);
    form->Edit1->setText(QStringLiteral("300"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    EXPECT_EQ(form->statusText(), Texts::StatusPortBusy);
    EXPECT_EQ(tip(), QString::fromStdString(Com2) + QStringLiteral(": ") + Texts::PortReasonDenied);
    EXPECT_EQ(description(), tip());
    EXPECT_EQ(logged(EventKind::PortFailed),
              std::vector<std::string>{portFailureMessage(Com2, EACCES)});

    form->ComboBox1->setCurrentIndex(0);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_TRUE(tip().isEmpty());
    EXPECT_TRUE(description().isEmpty());
}

// The event tells the status that the Apply brought, not the one before it.
TEST_F(PortFailureWindow, ApplyToABusyPortGivesAPortFailedEventWithItsStatus) {
    lines.add(Com2).heldElsewhere = true;
    start();
    form->ComboBox1->setCurrentIndex(1);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    const auto failed = std::find_if(events.begin(), events.end(), [](const Event& e) {
        return e.kind == EventKind::PortFailed;
    });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ(failed->status, "Tento COM port nelze otevřít!");
    EXPECT_EQ(failed->port, Com2);
}

TEST_F(PortFailureWindow, StartUpSaysWhyTheConfiguredPortFailed) {
    lines.add(Com1);
    lines.add(Com2).openError = ENOENT;
    writeIni("[setup]\nCOM_port=2\ninterval=300\n");
    construct();
    EXPECT_EQ(form->statusText(), Texts::StatusDefaultPort);
    EXPECT_EQ(description(),
              QString::fromStdString(Com2) + QStringLiteral(": ") + Texts::PortReasonMissing);
    EXPECT_EQ(logged(EventKind::PortFailed),
              std::vector<std::string>{portFailureMessage(Com2, ENOENT)});
}

TEST_F(PortFailureWindow, FallbackSaysWhyTheLastPortFailed) {
    lines.add(Com1).openError = EACCES;
    lines.add(Com2).heldElsewhere = true;
    // A folder that refuses the settings file sends the start-up down the fallback.
    writeIni("[setup]\nCOM_port=1\n");
    ASSERT_EQ(chmod(QFile::encodeName(iniPath()).constData(), 0444), 0);
    construct();
    chmod(QFile::encodeName(iniPath()).constData(), 0644);
    EXPECT_EQ(form->statusText(), Texts::StatusNoDefaults);
    EXPECT_EQ(tip(), QString::fromStdString(Com2) + QStringLiteral(": ") + Texts::PortReasonBusy);
    EXPECT_EQ(logged(EventKind::PortFailed),
              std::vector<std::string>{portFailureMessage(Com2, EWOULDBLOCK)});
    EXPECT_EQ(logged(EventKind::SettingsReadOnly).size(), 1u);
}

// The early handling ends the process; each case runs in a child of its own.
TEST(EarlySignalsDeathTest, TerminationBeforeTheWindowEndsWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                tk::installEarlySignalHandling();
                ::raise(sig);
                std::abort();
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The service's SIGHUP before its loop runs is kept for a reload, never an exit.
TEST(EarlySignalsDeathTest, AHangUpBeforeTheServiceLoopIsKeptForAReload) {
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling(tk::HangUp::Reloads);
            ::raise(SIGHUP);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling(tk::HangUp::Reloads);
            ::raise(SIGTERM);
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EarlySignalsDeathTest, ASaveUnderWayFinishesBeforeTheExit) {
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling();
            {
                const tk::DeferTermination outer;
                {
                    const tk::DeferTermination inner;
                    ::raise(SIGTERM);
                }
                const char done[] = "save done\n";
                [[maybe_unused]] const auto n = ::write(STDERR_FILENO, done, sizeof done - 1);
            }
            std::abort();
        },
        ::testing::ExitedWithCode(0), "save done");
}

TEST(EarlySignalsDeathTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
    EXPECT_EXIT(
        {
            tk::installEarlySignalHandling();
            int fds[2];
            if (::pipe(fds) != 0)
                std::abort();
            ::close(fds[0]);
            const bool failed = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
            std::exit(failed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
