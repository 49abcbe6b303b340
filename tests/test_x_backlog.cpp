#include "fakes/ManualClock.h"
#include "fakes/Waiting.h"
#include "window/LedShape.h"
#include "window/XBacklog.h"

#include <QApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A display connection whose server stops and starts on demand: the program
// writes into one end of a local stream socket, the "server" reads the other.
struct StoppedServer {
    int program = -1;
    int server = -1;
    // Bytes the program has written, as libxcb counts them.
    std::uint64_t written = 0;

    StoppedServer() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        program = ends[0];
        server = ends[1];
        ::fcntl(program, F_SETFL, O_NONBLOCK);
        ::fcntl(server, F_SETFL, O_NONBLOCK);
    }
    ~StoppedServer() {
        ::close(program);
        ::close(server);
    }

    // One small request, as an LED change is; false when it would have waited.
    bool send() {
        const char request[32] = {};
        const bool sent = ::write(program, request, sizeof request) == sizeof request;
        written += sent ? sizeof request : 0;
        return sent;
    }
    // Whether libxcb would write now rather than wait for room.
    bool writable() const {
        pollfd p{program, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
    }
    // Sends small requests until the backlog holds them back; how many went.
    int sendUntilHeld(XBacklog& backlog) {
        int sent = 0;
        while (backlog.clear() && send())
            ++sent;
        return sent;
    }
    void readAll() {
        char buffer[65536];
        while (::read(server, buffer, sizeof buffer) > 0) {
        }
    }
};

// A backlog that asks the kernel every time, and one that knows what the
// program has written and asks only when more was written since it last had
// room: both hold back while the rest of the room is still there.
struct XBacklogTest : ::testing::TestWithParam<bool> {
    StoppedServer x;
    XBacklog backlog{x.program, GetParam() ? XBacklog::Written([this] { return x.written; })
                                           : XBacklog::Written()};
};

INSTANTIATE_TEST_SUITE_P(Counting, XBacklogTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Written" : "Unknown";
                         });

TEST_P(XBacklogTest, HoldsBackWhileWritesStillGoAheadAndLetsGoOnceRead) {
    QSignalSpy drained(&backlog, &XBacklog::drained);

    const int sent = x.sendUntilHeld(backlog);
    EXPECT_GT(sent, 10) << "an idle connection is held back at once";
    ASSERT_FALSE(backlog.clear());
    // What is not held back (an alarm's urgency hint) must still find room: had
    // the LEDs taken it all, the next request would block the window's thread.
    for (int i = 0; i < sent; ++i) {
        ASSERT_TRUE(x.writable()) << "no room left after " << i << " requests more";
        ASSERT_TRUE(x.send());
    }
    EXPECT_FALSE(backlog.clear());
    EXPECT_EQ(drained.count(), 0);

    x.readAll();
    ASSERT_TRUE(eventually([&] { return drained.count() > 0; }));
    EXPECT_EQ(drained.count(), 1);
    EXPECT_TRUE(backlog.clear());
}

// An LED on a window of its own, as the main window has them; with no X
// server here Qt paints it, and the repaint is what is held back.
struct HeldRepaintTest : ::testing::Test, QObject {
    StoppedServer x;
    XBacklog backlog{x.program};
    ManualClock clock;
    QWidget window;
    LedShape* led = new LedShape(clock, &window);
    // The colour the LED had at each of its paints.
    std::vector<QColor> painted;

    HeldRepaintTest() {
        backlog.holdRepaints();
        window.resize(60, 40);
        led->setGeometry(20, 10, 17, 17);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, HangGuardMs));
        QApplication::processEvents();
        led->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted.push_back(led->color());
        return false;
    }
};

TEST_F(HeldRepaintTest, ChangesWaitForTheServerAndTheLatestIsShownOnceItReads) {
    const QColor green(0, 255, 0);
    led->setColor(green);
    QApplication::processEvents();
    ASSERT_EQ(painted, std::vector<QColor>{green});

    x.sendUntilHeld(backlog);
    for (const QColor& color : {QColor(Qt::white), green, QColor(Qt::white)}) {
        led->setColor(color);
        QApplication::processEvents();
    }
    EXPECT_EQ(painted.size(), 1u) << "painted while the server did not read";

    x.readAll();
    ASSERT_TRUE(eventually([&] { return painted.size() > 1; }));
    QApplication::processEvents();
    EXPECT_EQ(painted.size(), 2u);
    EXPECT_EQ(painted.back(), QColor(Qt::white));

    // Read again: changes are drawn as they come.
    led->setColor(green);
    QApplication::processEvents();
    EXPECT_EQ(painted.back(), green);
}

} // namespace
