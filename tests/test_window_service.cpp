// The window as the view of the service: a front end on a private bus plays
// the service, and the window follows it on virtual time.
#include "fakes/FormFixture.h"
#include "fakes/PrivateBus.h"
#include "service/BusFront.h"
#include "window/LedShape.h"
#include "window/Texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDBusConnection>
#include <QLineEdit>

#include <optional>

namespace {

// The service's side of the bus: what Apply asked, and its answer.
struct FakeService final : BusFront::Handler {
    struct Call {
        int port;
        unsigned pulseMs;
        bool save;
        bool operator==(const Call&) const = default;
    };
    // The request is recorded and answered within the same call, so a test must set outcome before
    // it clicks. A request refused earlier never gets here and leaves calls empty.
    void applyFromBus(int port, unsigned pulseMs, bool save, BusFront::Reply reply) override {
        calls.push_back({port, pulseMs, save});
        reply(outcome);
    }
    void linesWatched(bool watched) override { watching = watched; }
    void busLog(const std::string&) override {}

    bus::Outcome outcome{{}, "OK ..."};
    std::vector<Call> calls;
    bool watching = false;
};

// Port 1 and interval 300 differ from the 2 and 400 of serviceRunning, so a test can tell whose
// values ended up in the file.
const QByteArray Ini =
    "[setup]\nCOM_port=1\ninterval=300\nwatching=0\nsnd_warning=0\nhide_on_start=0\n";

bus::State serviceRunning() {
    bus::State s;
    s.state = bus::StateRunning;
    s.statusText = "OK ...";
    s.port = 2;
    s.device = "/dev/ttyUSB0";
    s.pulseLength = 400;
    return s;
}

// Port, device and pulse length stay those of serviceRunning, so switching between the two states
// changes only the state, its text and the alarm count.
bus::State serviceAlarm() {
    bus::State s = serviceRunning();
    s.state = bus::StateAlarm;
    s.statusText = "Chybí sledovací HW!";
    s.alarmsTotal = 1;
    return s;
}

// The bus is declared before the front and polkit, which connect to its address, so it is also
// destroyed after them.
struct WindowServiceTest : FormFixture {
    static inline const QString Connection = QStringLiteral("window-view-test");
    PrivateBus bus;
    FakeService handler;
    std::optional<BusFront> front;
    std::optional<FakePolkit> polkit;
    // What the notification server was asked: method and urgency.
    std::vector<std::pair<QString, int>> notifications;

    // Both factories are set in the constructor, so they are in place before a test body calls
    // start().
    WindowServiceTest() {
        makeServiceClient = [this](ServiceClient::Listener& listener) {
            return std::make_unique<ServiceClient>(
                listener,
                QDBusConnection::connectToBus(QString::fromStdString(bus.address()), Connection));
        };
        makeNotifier = [this](tk::Clock& c) {
            return std::make_unique<DesktopNotifier>(
                [this](const DesktopNotifier::Call& call, std::function<void(quint32)> answer) {
                    // In a Notify call the seventh argument is the map of hints, which holds the
                    // urgency. CloseNotification carries only an id, so it is recorded with
                    // urgency 0.
                    const int urgency =
                        call.args.size() > 6
                            ? call.args.at(6).toMap().value(QStringLiteral("urgency")).toInt()
                            : 0;
                    notifications.emplace_back(call.method, urgency);
                    answer(7);
                },
                c);
        };
    }
    ~WindowServiceTest() override {
        // The form belongs to the base fixture and would outlive this struct's members, though its
        // notifier writes into notifications. It therefore goes first, and the named connection is
        // dropped only once the form is gone.
        form.reset();
        front.reset();
        QDBusConnection::disconnectFromBus(Connection);
    }

    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }

    void serviceStarts(const bus::State& state = serviceRunning()) {
        // Starting again replaces any earlier front. The state is set before start(), so a front
        // that has just appeared already has one to show.
        front.emplace(clock, handler, bus.address());
        front->setState(state);
        ASSERT_TRUE(front->start());
    }
    // The window is the service's view, showing this status.
    void startAsView() {
        start();
        serviceStarts();
        ASSERT_TRUE(eventually([&] { return form->showsService(); }));
        ASSERT_EQ(form->statusText(), Texts::StatusOk);
    }
    // State changes travel over the bus and need the event loop to turn, so a status is waited for
    // rather than read right after setState.
    void showing(const QString& status) {
        ASSERT_TRUE(eventually([&] { return form->statusText() == status; }))
            << form->statusText().toStdString();
    }
};

TEST_F(WindowServiceTest, WithNoServiceOnTheBusTheWindowMonitorsByItself) {
    start();
    // Time for the client to ask the bus and hear that nobody is there.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    clock.advance(1000);
    EXPECT_FALSE(form->showsService());
    EXPECT_EQ(form->windowTitle(), Texts::WindowCaption);
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    // An open descriptor here means the window holds the port itself; -1 stands for closed in the
    // tests below.
    EXPECT_GE(lines.device(Com1).openFd, 0);
    EXPECT_TRUE(form->Button1->isEnabled());
}

TEST_F(WindowServiceTest, TheViewFollowsTheServiceFromOkToAlarmAndBack) {
    start();
    ASSERT_GE(lines.device(Com1).openFd, 0);
    serviceStarts();
    ASSERT_TRUE(eventually([&] { return form->showsService(); }));
    // The window's own port is closed: one monitor of the line.
    EXPECT_EQ(lines.device(Com1).openFd, -1);
    EXPECT_EQ(form->windowTitle(), Texts::WindowCaption + QStringLiteral(" – služba"));
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    // The combo box counts from 0, so the service's port 2 is index 1.
    EXPECT_EQ(form->ComboBox1->currentIndex(), 1);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("400"));
    EXPECT_EQ(tray->tip, Texts::StatusOk);
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button2->isEnabled());
    clock.advance(3000);
    EXPECT_TRUE(beeps.empty());

    form->CheckBox2->setChecked(true);
    // Noted before the state goes out. Waiting for the bus does not move the virtual clock, so the
    // alert and the first beep carry exactly this time.
    const std::int64_t raised = clock.ms();
    front->setState(serviceAlarm());
    showing(Texts::StatusHwMissing);
    EXPECT_EQ(shown(), State::Alarm);
    EXPECT_EQ(tray->tip, Texts::StatusHwMissing);
    EXPECT_EQ(alerts, std::vector<std::int64_t>{raised});
    // A beep at once and every 500 ms after, on the window's own clock.
    clock.advance(1200);
    // The 1200 ms take in the beeps at 0, 500 and 1000. The next would be due at 1500, but the OK
    // arrives first, so the count stays at 3 through the 2000 ms that follow.
    EXPECT_EQ(beeps, (std::vector<std::int64_t>{raised, raised + 500, raised + 1000}));

    front->setState(serviceRunning());
    showing(Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    clock.advance(2000);
    EXPECT_EQ(beeps.size(), 3u);
    EXPECT_EQ(alerts.size(), 1u);
    // The desktop heard a critical alarm and then the normal OK; the window's
    // own log has no alarm, for the service logs its own.
    ASSERT_GE(notifications.size(), 2u);
    // Only the last two entries are compared, because the list may also hold notifications from
    // before the alarm.
    EXPECT_EQ(notifications[notifications.size() - 2], std::make_pair(QStringLiteral("Notify"), 2));
    EXPECT_EQ(notifications.back(), std::make_pair(QStringLiteral("Notify"), 1));
    EXPECT_TRUE(logged(EventKind::Alarm).empty());
    EXPECT_TRUE(logged(EventKind::Ok).empty());
}

TEST_F(WindowServiceTest, TheAlarmIsSilentWithoutTheWindowsOwnSoundWarning) {
    startAsView();
    form->CheckBox2->setChecked(false);
    front->setState(serviceAlarm());
    showing(Texts::StatusHwMissing);
    clock.advance(2000);
    EXPECT_TRUE(beeps.empty());
    // Ticked during the alarm: the next beep is heard.
    form->CheckBox2->setChecked(true);
    clock.advance(500);
    // Exactly one beep within 500 ms: ticking the box does not add an immediate beep to the
    // regular one.
    EXPECT_EQ(beeps.size(), 1u);
}

TEST_F(WindowServiceTest, TheLedsShowTheServicesLinesWhileWatching) {
    start();
    form->CheckBox1->setChecked(true);
    serviceStarts();
    // Both must hold before the lines are set: the window shows the service, and the front has
    // told its handler that somebody watches.
    ASSERT_TRUE(eventually([&] { return form->showsService() && handler.watching; }));
    front->setLines(true, false);
    // The front was given the same virtual clock, so its gap between line updates passes only when
    // the test advances it.
    clock.advance(BusFront::LinesGapMs);
    ASSERT_TRUE(eventually([&] { return form->Shape2->color() == TForm1::LedHigh; }));
    EXPECT_EQ(form->Shape1->color(), TForm1::LedLow);

    form->CheckBox1->setChecked(false);
    // The LEDs are checked without waiting, because the window clears them itself. Only the word
    // to the service that nobody watches has to cross the bus.
    EXPECT_EQ(form->Shape1->color(), form->ledNeutral());
    EXPECT_EQ(form->Shape2->color(), form->ledNeutral());
    ASSERT_TRUE(eventually([&] { return !handler.watching; }));
}

TEST_F(WindowServiceTest, TheServiceGoneIsSaidAndItsReturnShown) {
    startAsView();
    front->setState(serviceAlarm());
    showing(Texts::StatusHwMissing);
    // Sound is switched on, so the silence checked below comes from the loss of the service and
    // not from an unticked box.
    form->CheckBox2->setChecked(true);
    front.reset();
    showing(Texts::StatusServiceGone);
    EXPECT_EQ(shown(), State::Stopped);
    EXPECT_EQ(tray->tip, Texts::StatusServiceGone);
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button2->isEnabled());
    // No beeps for an alarm nobody stands behind, and its notification closed.
    const std::size_t heard = beeps.size();
    clock.advance(2000);
    EXPECT_EQ(beeps.size(), heard);
    EXPECT_EQ(notifications.back().first, QStringLiteral("CloseNotification"));
    // The window does not take the port back behind the service's back.
    EXPECT_EQ(lines.device(Com1).openFd, -1);

    serviceStarts();
    showing(Texts::StatusOk);
    EXPECT_EQ(shown(), State::Running);
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button2->isEnabled());
}

TEST_F(WindowServiceTest, AServiceWhosePortFailedShowsWhyAndWhatIsTypedStays) {
    start();
    bus::State failed = serviceRunning();
    failed.state = bus::StateStopped;
    failed.statusText = "Tento COM port nelze otevřít!";
    failed.portFailure = "/dev/ttyUSB0: Permission denied";
    serviceStarts(failed);
    showing(Texts::StatusPortBusy);
    EXPECT_EQ(shown(), State::Stopped);
    const auto* status = form->findChild<QLabel*>(QStringLiteral("StatusText"));
    // The status line shows the service's text, while the system's reason for the failure goes
    // into the tooltip.
    EXPECT_EQ(status->toolTip(), QStringLiteral("/dev/ttyUSB0: Permission denied"));

    // The user types; a change that is not of the pulse length leaves it.
    form->setPulseText(QStringLiteral("9"));
    bus::State open = serviceRunning();
    // The state goes from stopped to running but the pulse length is 400 in both, so the typed 9
    // survives. The later change from 400 to 800 replaces it.
    front->setState(open);
    showing(Texts::StatusOk);
    EXPECT_EQ(status->toolTip(), QString());
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("9"));
    open.pulseLength = 800;
    front->setState(open);
    ASSERT_TRUE(eventually([&] { return form->Edit1->text() == QStringLiteral("800"); }));
}

TEST_F(WindowServiceTest, ApplyReachesTheServiceWhenPolkitAllowsIt) {
    polkit.emplace(bus.address());
    startAsView();
    form->ComboBox1->setCurrentIndex(2);
    form->setPulseText(QStringLiteral("500"));
    handler.outcome = {{}, "OK ..."};
    form->Button1->click();
    EXPECT_FALSE(form->Button1->isEnabled()) << "one change at a time";
    ASSERT_TRUE(eventually([&] { return form->Button1->isEnabled(); }));
    // Index 2 in the combo box is sent as port 3. Button1 sends save as false, Button2 as true.
    EXPECT_EQ(handler.calls, (std::vector<FakeService::Call>{{3, 500, false}}));
    EXPECT_EQ(form->statusText(), Texts::StatusOk);
    ASSERT_EQ(polkit->questions().size(), 1u);
    EXPECT_EQ(polkit->questions()[0].action, bus::ConfigureAction);

    // Out of range as the window checks it: nothing is sent.
    for (const char* typed : {"50", "abc", "10001"}) {
        // One value too small, one that is no number and one too large. The status is right as
        // soon as click() returns, so no answer from the service is involved.
        form->setPulseText(QString::fromLatin1(typed));
        form->Button1->click();
        EXPECT_EQ(form->statusText(), Texts::StatusPulseRange) << typed;
    }
    EXPECT_EQ(handler.calls.size(), 1u);

    // The service's own answer is shown as it stands.
    form->setPulseText(QStringLiteral("300"));
    handler.outcome = {bus::ErrorPortFailed, "Tento COM port nelze otevřít!"};
    form->Button1->click();
    // The front's state is still the running one, so this text can only come from the reply to the
    // request.
    showing(Texts::StatusPortBusy);
}

TEST_F(WindowServiceTest, ApplyThatPolkitRefusesChangesNothingAndSaysWhy) {
    polkit.emplace(bus.address());
    polkit->allow = false;
    writeIni(Ini);
    startAsView();
    // Read after the window has started, so the comparison covers only what the refused save might
    // write.
    const QByteArray before = readIni();
    form->CheckBox2->setChecked(true);
    form->Button2->click();
    ASSERT_TRUE(eventually([&] { return form->Button2->isEnabled(); }));
    // Polkit is asked before the handler is called, so a refusal never reaches the service's side.
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_TRUE(form->statusText().startsWith(QStringLiteral("Not authorized")))
        << form->statusText().toStdString();
    // The sound option ticked above is not written either: a refused save leaves the whole file
    // alone, the window's own options included.
    EXPECT_EQ(readIni(), before);
}

TEST_F(WindowServiceTest, SaveAsDefaultSendsThePortAndPulseAndKeepsTheWindowsOptionsAtHome) {
    polkit.emplace(bus.address());
    writeIni(Ini);
    startAsView();
    form->setPulseText(QStringLiteral("700"));
    form->CheckBox2->setChecked(true);
    form->CheckBox3->setChecked(true);
    form->Button2->click();
    ASSERT_TRUE(eventually([&] { return !handler.calls.empty(); }));
    ASSERT_TRUE(eventually([&] { return form->Button2->isEnabled(); }));
    // The enabled button does not prove that the file is written, so the save is finished before
    // the file is read.
    ASSERT_TRUE(form->finishSave(60000));
    // The port was not touched and is the 2 taken over from the service; 700 is the typed value.
    EXPECT_EQ(handler.calls, (std::vector<FakeService::Call>{{2, 700, true}}));
    const QByteArray ini = readIni();
    // The service's port and pulse length are its own; the user's file keeps
    // its own and gains the window's options.
    EXPECT_TRUE(ini.contains("COM_port=1")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("interval=300")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("snd_warning=1")) << ini.toStdString();
    EXPECT_TRUE(ini.contains("hide_on_start=1")) << ini.toStdString();
    // CheckBox1 was never ticked, so watching keeps its 0 while the two ticked options turn from 0
    // to 1.
    EXPECT_TRUE(ini.contains("watching=0")) << ini.toStdString();
}

} // namespace
