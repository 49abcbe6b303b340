// What the window shows of a port that did not open: the status line's tip
// and its description, and the event. The reasons and messages themselves
// are tested in test_port_failure.cpp.
#include "fakes/FormFixture.h"
#include "monitor/PortFailure.h"
#include "window/Texts.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The label is looked up by object name at each call, and findChild gives null for a name that no
// child has, so the name here must match the label's. The form has to be up before these are used:
// start() or construct() comes first.
struct PortFailureWindow : FormFixture {
    QLabel* statusLabel() const { return form->findChild<QLabel*>(QStringLiteral("StatusText")); }
    QString tip() const { return statusLabel()->toolTip(); }
    QString description() const { return statusLabel()->accessibleDescription(); }
};

TEST_F(PortFailureWindow, ApplySaysWhyAndAWorkingOpenClearsIt) {
    lines.add(Com2).openError = EACCES;
    start();
    EXPECT_TRUE(tip().isEmpty());

    // Index 1 stands for Com2, whose open is set to fail with EACCES; index 0, chosen further
    // down, is a port that opens.
    form->ComboBox1->setCurrentIndex(1);
    form->Edit1->setText(QStringLiteral("300"));
    QTest::mouseClick(form->Button1, Qt::LeftButton);

    EXPECT_EQ(form->statusText(), Texts::StatusPortBusy);
    EXPECT_EQ(tip(), QString::fromStdString(Com2) + QStringLiteral(": ") + Texts::PortReasonDenied);
    EXPECT_EQ(description(), tip());
    // The whole list is compared, so one failed Apply has to log one event and no more.
    EXPECT_EQ(logged(EventKind::PortFailed),
              std::vector<std::string>{portFailureMessage(Com2, EACCES)});

    // A later success must empty the tip and the description too, or the old reason would stand
    // beside an OK status.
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
    // The iterator is dereferenced below, which end() does not allow, hence ASSERT.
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
    // After writeIni(), which needs a writable file, and before construct(), which has to meet it
    // read-only.
    ASSERT_EQ(chmod(QFile::encodeName(iniPath()).constData(), 0444), 0);
    construct();
    chmod(QFile::encodeName(iniPath()).constData(), 0644);
    // Com1 gives EACCES and Com2 is held elsewhere, yet the tip and the single logged event tell
    // of Com2: the last port tried counts, and a held port reads as EWOULDBLOCK.
    EXPECT_EQ(form->statusText(), Texts::StatusNoDefaults);
    EXPECT_EQ(tip(), QString::fromStdString(Com2) + QStringLiteral(": ") + Texts::PortReasonBusy);
    EXPECT_EQ(logged(EventKind::PortFailed),
              std::vector<std::string>{portFailureMessage(Com2, EWOULDBLOCK)});
    EXPECT_EQ(logged(EventKind::SettingsReadOnly).size(), 1u);
}

} // namespace
