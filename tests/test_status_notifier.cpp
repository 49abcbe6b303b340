/*
 * Checks the tray icon's D-Bus side from the bottom up. The first tests call the picture
 * conversion, the item and the exported menu directly and watch their Qt signals, with no bus. The
 * last group starts a private dbus-daemon and plays the watcher in the same process: calls from
 * the tray land in a queue, and the test picks when to answer them. The order there is fixed: the
 * tray asks for a host, registers its item, and counts as shown once that is answered.
 */
#include "fakes/Waiting.h"
#include "window/DBusMenu.h"
#include "window/StatusNotifierItem.h"
#include "window/TrayIcon.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

QIcon solidIcon(QRgb colour, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

TEST(SniPixmapsTest, AreArgbInNetworkOrderSmallestFirst) {
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgba(0x11, 0x22, 0x33, 0xff));
    image.setPixel(1, 0, qRgba(0, 0, 0, 0));
    QIcon icon;
    // The larger picture goes in first, so the order checked below cannot come from the order of
    // adding.
    icon.addPixmap(QPixmap::fromImage(image.scaled(4, 2)));
    icon.addPixmap(QPixmap::fromImage(image));
    const SniPixmaps pixmaps = sniPixmaps(icon);
    ASSERT_EQ(pixmaps.size(), 2);
    EXPECT_EQ(pixmaps[0].width, 2);
    EXPECT_EQ(pixmaps[0].height, 1);
    // Alpha comes first, whatever the machine's byte order: qRgba(0x11, 0x22, 0x33, 0xff) becomes
    // ff 11 22 33.
    EXPECT_EQ(pixmaps[0].argb, QByteArray::fromHex("ff112233"
                                                   "00000000"));
    EXPECT_EQ(pixmaps[1].width, 4);
    EXPECT_EQ(pixmaps[1].argb.size(), 4 * 2 * 4);
}

TEST(StatusNotifierItemTest, StatusAndAttentionPictureFollowTheAlarm) {
    StatusNotifierItem item(nullptr);
    QSignalSpy status(&item, &StatusNotifierItem::statusChanged);
    QSignalSpy icons(&item, &StatusNotifierItem::iconChanged);
    QSignalSpy attention(&item, &StatusNotifierItem::attentionIconChanged);
    const QIcon running = solidIcon(qRgb(0, 200, 0), 16);
    const QIcon alarm = solidIcon(qRgb(200, 0, 0), 16);

    item.setPicture(running, QStringLiteral("OK ..."), false);
    EXPECT_EQ(item.status(), QStringLiteral("Active"));
    EXPECT_EQ(item.toolTip().title, QStringLiteral("OK ..."));
    EXPECT_TRUE(item.attentionPixmaps().isEmpty());
    item.setPicture(running, QStringLiteral("OK ..."), false);
    EXPECT_EQ(icons.count(), 1); // the same picture is not sent again
    // The item starts out as Active, so a first picture without an alarm changes no status.
    EXPECT_EQ(status.count(), 0);

    item.setPicture(alarm, QStringLiteral("Chybí sledovací HW!"), true);
    EXPECT_EQ(item.status(), QStringLiteral("NeedsAttention"));
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("NeedsAttention"));
    EXPECT_EQ(attention.count(), 1);
    ASSERT_EQ(item.attentionPixmaps().size(), 1);
    EXPECT_EQ(item.attentionPixmaps()[0].argb, item.iconPixmaps()[0].argb);

    item.setPicture(running, QStringLiteral("OK ..."), false);
    EXPECT_EQ(item.status(), QStringLiteral("Active"));
    EXPECT_EQ(status.count(), 2);
    EXPECT_EQ(attention.count(), 1);
    EXPECT_EQ(item.iconPixmaps(), sniPixmaps(running));
}

// The menu is declared first because members are destroyed in reverse order: the export must go
// before the menu it points to. The order of adding also gives the ids used below: hide 1, show 2,
// separator 3, exit 4, with 0 for the menu itself.
struct DBusMenuTest : ::testing::Test {
    QMenu menu;
    QAction* hide = menu.addAction(QStringLiteral("Skrýt"));
    QAction* show = menu.addAction(QStringLiteral("Zo&brazit"));
    QAction* separator = menu.addSeparator();
    QAction* exit = menu.addAction(QStringLiteral("A_b && c"));
    DBusMenu exported{&menu};
};

TEST_F(DBusMenuTest, LayoutHoldsTheActionsInOrder) {
    show->setEnabled(false);
    const DBusMenuLayout layout = exported.layout(0, -1, {});
    EXPECT_EQ(layout.id, 0);
    EXPECT_EQ(layout.properties.value("children-display").toString(), QStringLiteral("submenu"));
    ASSERT_EQ(layout.children.size(), 4);
    // D-Bus menus mark the access key with an underscore where Qt uses an ampersand. So Zo&brazit
    // becomes Zo_brazit, a literal underscore is doubled, and Qt's doubled ampersand becomes a
    // single one.
    const QString labels[] = {"Skrýt", "Zo_brazit", "", "A__b & c"};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout.children[i].id, i + 1);
        EXPECT_EQ(layout.children[i].properties.value("label").toString(), labels[i]);
    }
    EXPECT_TRUE(layout.children[0].properties.value("enabled").toBool());
    EXPECT_FALSE(layout.children[1].properties.value("enabled").toBool());
    EXPECT_EQ(layout.children[2].properties.value("type").toString(), QStringLiteral("separator"));
    // Depth 0: the menu alone; a name list keeps only those names.
    EXPECT_TRUE(exported.layout(0, 0, {}).children.isEmpty());
    EXPECT_EQ(exported.layout(0, 1, {"enabled"}).children[0].properties.keys(),
              QStringList{"enabled"});
    EXPECT_FALSE(exported.properties(5).has_value());
}

TEST_F(DBusMenuTest, ClickTriggersAfterTheAnswerAndOnlyWhatIsEnabled) {
    QSignalSpy hidden(hide, &QAction::triggered);
    QSignalSpy shown(show, &QAction::triggered);
    show->setEnabled(false);
    EXPECT_TRUE(exported.event(1, QStringLiteral("clicked")));
    EXPECT_EQ(hidden.count(), 0); // the host gets its answer first
    // The result tells whether the id exists, not whether anything is triggered: disabled item 2
    // and the hover give true, unknown id 9 gives false.
    EXPECT_TRUE(exported.event(2, QStringLiteral("clicked")));
    EXPECT_TRUE(exported.event(1, QStringLiteral("hovered")));
    EXPECT_FALSE(exported.event(9, QStringLiteral("clicked")));
    QCoreApplication::processEvents();
    EXPECT_EQ(hidden.count(), 1);
    EXPECT_EQ(shown.count(), 0);
}

TEST_F(DBusMenuTest, ChangedActionsAreAnnounced) {
    QSignalSpy updated(&exported, &DBusMenu::itemsPropertiesUpdated);
    QSignalSpy layout(&exported, &DBusMenu::layoutUpdated);
    show->setEnabled(false);
    ASSERT_EQ(updated.count(), 1);
    const auto items = updated.at(0).at(0).value<QList<DBusMenuItem>>();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].id, 2);
    EXPECT_FALSE(items[0].properties.value("enabled").toBool());

    const uint before = exported.revision();
    menu.addAction(QStringLiteral("Nová"));
    // The added action may be announced late, from the event loop, but just once. The revision has
    // to grow with it, since a host uses it to tell that its copy of the layout is old.
    QCoreApplication::processEvents();
    ASSERT_EQ(layout.count(), 1);
    EXPECT_GT(exported.revision(), before);
    EXPECT_EQ(exported.layout(0, -1, {}).children.size(), 5);
}

// A session bus of the test's own, and watchers on connections of their own
// in this process: each call reaches the test as a message that it answers
// when it likes, or never. A blocking call from the tray would wait out its
// 25 s while the test could not answer, and the answer would come too late.
const QString Watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Building a watcher exports its object but claims no name. take() claims the name and release()
// gives it up while the connection stays open, so a watcher that has gone can still send late
// messages.
class FakeWatcher final : public QDBusVirtualObject {
public:
    // Watchers alive at the same time need different connection names: connectToBus() hands back
    // the existing connection when the name is in use.
    FakeWatcher(const QString& address, const QString& name)
        : bus(QDBusConnection::connectToBus(address, name)) {
        bus.registerVirtualObject(WatcherPath, this);
    }
    ~FakeWatcher() override {
        bus.unregisterObject(WatcherPath);
        QDBusConnection::disconnectFromBus(bus.name());
    }

    bool take() {
        return bus.interface()->registerService(Watcher).value() ==
               QDBusConnectionInterface::ServiceRegistered;
    }
    void release() { bus.interface()->unregisterService(Watcher); }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // Keeps Qt from replying by itself, so that the test can answer later. Returning true
        // marks the call as handled; with false, Qt would send an error at once.
        message.setDelayedReply(true);
        calls.push_back(message);
        return true;
    }

    // The oldest call of member that is not answered yet, waited for.
    std::optional<QDBusMessage> next(const QString& member) {
        // Calls to other members stay queued in their order. The message is copied out before
        // erase() makes the iterator invalid. If the wait ends without a match the result is
        // empty, so callers assert on it before use.
        std::optional<QDBusMessage> found;
        eventually([&] {
            for (auto it = calls.begin(); it != calls.end(); ++it)
                if (it->member() == member) {
                    found = *it;
                    calls.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    // Sees calls that next() has not taken yet, and does not wait: run settle() first where zero
    // is expected.
    int count(const QString& member) const {
        return int(std::count_if(calls.begin(), calls.end(),
                                 [&](const QDBusMessage& m) { return m.member() == member; }));
    }
    void answer(const QDBusMessage& call, const QVariantList& values = {}) {
        bus.send(call.createReply(values));
    }
    // A reply to a property Get carries a variant, so the bool is wrapped; a bare bool would have
    // the wrong signature.
    void answerHost(const QDBusMessage& call, bool there) {
        answer(call, {QVariant::fromValue(QDBusVariant(there))});
    }
    void announceHost() {
        bus.send(QDBusMessage::createSignal(WatcherPath, Watcher, "StatusNotifierHostRegistered"));
    }

    QDBusConnection bus;
    std::vector<QDBusMessage> calls;
};

struct TrayOnBusTest : ::testing::Test {
    static inline QProcess* daemon = nullptr;
    static inline QString address;
    static inline bool taken = false;

    static void SetUpTestSuite() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty())
            return;
        daemon = new QProcess;
        // --nofork keeps the daemon as this child, so that kill() reaches it. --print-address=1
        // writes the address to standard output, where it is read as one line; if none comes,
        // address stays empty and the tests are skipped.
        daemon->start(program, {"--session", "--nofork", "--print-address=1"});
        if (daemon->waitForReadyRead(HangGuardMs))
            address = QString::fromUtf8(daemon->readLine()).trimmed();
        // The tray takes the session bus, which Qt connects once per process.
        taken = QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected();
        // Has to come before the first sessionBus() call, made in SetUp(): Qt reads the variable
        // when it connects and then keeps that connection.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    }
    static void TearDownTestSuite() {
        if (daemon) {
            daemon->kill();
            daemon->waitForFinished(HangGuardMs);
            delete daemon;
            daemon = nullptr;
        }
    }

    void SetUp() override {
        if (address.isEmpty())
            GTEST_SKIP() << "no dbus-daemon";
        if (taken)
            GTEST_SKIP() << "this process had a session bus before";
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
        menu.addAction(QStringLiteral("Skrýt"));
    }

    std::unique_ptr<TrayIcon> makeTray() {
        auto tray = makeSystemTrayIcon();
        tray->onShownChanged = [this] { ++shownChanges; };
        tray->add(&menu);
        tray->modify(solidIcon(qRgb(0, 200, 0), 16), QStringLiteral("OK ..."), false);
        return tray;
    }
    // The tray, seen by a watcher that takes the name from now on.
    std::unique_ptr<FakeWatcher> watcher(const char* name) {
        auto w = std::make_unique<FakeWatcher>(address, QString::fromLatin1(name));
        EXPECT_TRUE(w->take());
        return w;
    }
    // Answers the watcher's questions: a host, and the registration.
    void registerWith(FakeWatcher& w) {
        // The host question has to be answered first, as the tray does not register before it
        // knows of a host.
        auto ask = w.next("Get");
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->arguments().value(1).toString(), "IsStatusNotifierHostRegistered");
        w.answerHost(*ask, true);
        auto registration = w.next("RegisterStatusNotifierItem");
        ASSERT_TRUE(registration);
        EXPECT_EQ(registration->arguments().value(0).toString(),
                  QDBusConnection::sessionBus().baseService());
        w.answer(*registration);
    }

    // Every message sent so far between these connections and the tray's has
    // arrived and been handled, and so have those that the handling sent.
    void settle(std::initializer_list<FakeWatcher*> watchers) {
        QDBusConnection tray = QDBusConnection::sessionBus();
        // Messages from one connection to another keep their order, so a Ping arrives after
        // everything its sender sent there before, and call() blocks until the reply is back. The
        // path is not the watcher's, so no ping lands in calls.
        const auto ping = [](QDBusConnection from, const QString& to) {
            from.call(QDBusMessage::createMethodCall(to, "/", "org.freedesktop.DBus.Peer", "Ping"));
        };
        // The first round brings in what was already sent, and processEvents() runs its handling;
        // the second does the same for what that handling sent.
        for (int round = 0; round < 2; ++round) {
            for (FakeWatcher* w : watchers) {
                ping(w->bus, tray.baseService());
                ping(tray, w->bus.baseService());
            }
            for (int i = 0; i < 5; ++i)
                QCoreApplication::processEvents();
        }
    }

    QMenu menu;
    int shownChanges = 0;
};

TEST_F(TrayOnBusTest, TheIconComesWhenAWatcherThatWasSilentAnswers) {
    auto w = watcher("silent");
    auto tray = makeTray();
    auto ask = w->next("Get");
    ASSERT_TRUE(ask);
    // Nothing waits for the answer meanwhile.
    settle({w.get()});
    EXPECT_FALSE(tray->shown());
    EXPECT_EQ(w->count("RegisterStatusNotifierItem"), 0);
    w->answerHost(*ask, true);
    auto registration = w->next("RegisterStatusNotifierItem");
    ASSERT_TRUE(registration);
    EXPECT_FALSE(tray->shown()); // until the watcher has taken it
    w->answer(*registration);
    EXPECT_TRUE(eventually([&] { return tray->shown(); }));
    EXPECT_EQ(shownChanges, 1);
}

TEST_F(TrayOnBusTest, AWatcherThatComesBackGetsTheItemAgain) {
    auto tray = makeTray();
    QCoreApplication::processEvents();
    EXPECT_FALSE(tray->shown());
    for (const char* name : {"first", "second"}) {
        SCOPED_TRACE(name);
        auto w = watcher(name);
        registerWith(*w);
        EXPECT_TRUE(eventually([&] { return tray->shown(); }));
        w->release();
        EXPECT_TRUE(eventually([&] { return !tray->shown(); }));
    }
    // Two watchers, each with one change to shown and one back: 2 * 2 = 4.
    EXPECT_EQ(shownChanges, 4);
}

TEST_F(TrayOnBusTest, AnswersOfAWatcherThatWentAreDropped) {
    auto tray = makeTray();
    auto old = watcher("old");
    auto late = old->next("Get");
    ASSERT_TRUE(late);
    // Gives up the name but keeps the connection and the unanswered question, so the late answer
    // below really is sent.
    old->release();
    auto now = watcher("new");
    auto ask = now->next("Get");
    ASSERT_TRUE(ask);
    // The old one says a host is there, and announces one: neither counts.
    old->answerHost(*late, true);
    old->announceHost();
    settle({old.get(), now.get()});
    EXPECT_FALSE(tray->shown());
    EXPECT_EQ(now->count("RegisterStatusNotifierItem"), 0);
    EXPECT_EQ(old->count("RegisterStatusNotifierItem"), 0);
    // The new one has no host yet; then one registers with it.
    now->answerHost(*ask, false);
    // No second Get is answered here, so after the "no" this signal alone must lead to the
    // registration.
    now->announceHost();
    auto registration = now->next("RegisterStatusNotifierItem");
    ASSERT_TRUE(registration);
    now->answer(*registration);
    EXPECT_TRUE(eventually([&] { return tray->shown(); }));
}

} // namespace
