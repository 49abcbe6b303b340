// The LEDs drawn from the pulse's thread: what the painter sends for each
// tick, what it holds back, and the hand-over of what to draw.
#include "window/LedPainter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Holds the painter's mailbox on a thread of its own while the test's thread
// shows a tick, as the window's thread does when it posts at that moment.
struct LedPainterMailboxHeld {
    static void during(LedPainter& painter, const std::function<void()>& tick) {
        std::lock_guard lock(painter.m_mailboxMutex);
        std::thread pulse(tick);
        pulse.join();
    }
};

namespace {

using Led = LedPainter::Led;
using Face = LedPainter::Face;

// The connection as the painter uses it, one line a call, and a server whose
// socket may be full, broken, or that reports an error.
struct RecordingWire final : LedPainter::Wire {
    struct State {
        std::vector<std::string> sent;
        bool room = true;
        bool broken = false;
        bool error = false;
        // The last frame built: its window and the first pixel of each face.
        std::uint32_t parent = 0;
        std::vector<std::uint32_t> firstPixels;
    };
    explicit RecordingWire(State& s) : state(s) {}

    bool broken() override { return state.broken; }
    bool room() override { return state.room; }
    bool drainErrors() override { return state.error; }
    void build(const LedPainter::Frame& frame) override {
        state.sent.push_back("build " + std::to_string(frame.parent));
        state.parent = frame.parent;
        state.firstPixels.clear();
        for (const LedPainter::Place& place : frame.leds)
            for (const auto& face : place.faces)
                state.firstPixels.push_back(face.empty() ? 0 : face[0]);
    }
    void show(Led led, Face face) override {
        state.sent.push_back(std::string(led == LedPainter::Out ? "out " : "in ") +
                             (face == LedPainter::High ? "high" : "low"));
    }
    void flush() override { state.sent.push_back("flush"); }

    State& state;
};

// A frame for the top-level window `parent`: each face one pixel, told apart
// by its value.
LedPainter::Frame frame(std::uint32_t parent) {
    LedPainter::Frame f;
    f.parent = parent;
    f.depth = 24;
    std::uint32_t pixel = parent * 10;
    for (LedPainter::Place& place : f.leds) {
        place.width = place.height = 1;
        for (auto& face : place.faces)
            face = {++pixel};
    }
    return f;
}

struct LedPainterTest : ::testing::Test {
    RecordingWire::State x;
    LedPainter painter{std::make_unique<RecordingWire>(x)};

    // What one tick sends, and whether the painter took the LEDs.
    std::vector<std::string> tick(bool level, bool echoOk, bool* took = nullptr) {
        x.sent.clear();
        const bool shown = painter.show(level, echoOk);
        if (took)
            *took = shown;
        return x.sent;
    }
    using Lines = std::vector<std::string>;
};

// Per tick, only the LEDs whose face changed, in one write; the in LED lit
// only while the echo agrees with a high line.
TEST_F(LedPainterTest, EachTickSendsTheFacesThatChangedInOneWrite) {
    painter.post(frame(7));
    struct Tick {
        bool level;
        bool echoOk;
        std::vector<std::string> sent;
    };
    const Tick ticks[] = {
        {true, true, {"build 7", "out high", "in high", "flush"}},
        {false, true, {"out low", "in low", "flush"}},
        {false, true, {}},
        {true, false, {"out high", "flush"}},
        {false, false, {"out low", "flush"}},
        {true, true, {"out high", "in high", "flush"}},
        {false, false, {"out low", "in low", "flush"}},
    };
    for (const Tick& t : ticks) {
        SCOPED_TRACE(::testing::Message() << "level " << t.level << " echo " << t.echoOk);
        bool took = false;
        EXPECT_EQ(tick(t.level, t.echoOk, &took), t.sent);
        EXPECT_TRUE(took);
    }
    EXPECT_EQ(x.firstPixels, (std::vector<std::uint32_t>{71, 72, 73, 74}));
}

// A server that does not read: nothing is written, not even a frame given
// meanwhile; once it reads, the tick of the moment is shown.
TEST_F(LedPainterTest, NothingIsWrittenWithoutRoomToSpare) {
    painter.post(frame(7));
    tick(true, true);
    x.room = false;
    painter.post(frame(8));
    bool took = false;
    EXPECT_EQ(tick(false, true, &took), Lines{});
    EXPECT_TRUE(took); // the next tick shows the truth; the window need not
    EXPECT_EQ(tick(true, true), Lines{});
    x.room = true;
    EXPECT_EQ(tick(false, false), (Lines{"build 8", "out low", "in low", "flush"}));
    EXPECT_EQ(x.firstPixels, (std::vector<std::uint32_t>{81, 82, 83, 84}));
}

// The window's thread holds the mailbox: the tick does not wait for it, and
// the frame is taken at the next one. A new frame shows every face again.
TEST_F(LedPainterTest, ABusyMailboxWaitsATick) {
    painter.post(frame(7));
    tick(true, true);
    painter.post(frame(8));
    Lines sent;
    LedPainterMailboxHeld::during(painter, [&] { sent = tick(false, true); });
    EXPECT_EQ(sent, (Lines{"out low", "in low", "flush"}));
    EXPECT_EQ(tick(false, true), (Lines{"build 8", "out low", "in low", "flush"}));
    // Taken once only.
    EXPECT_EQ(tick(false, true), Lines{});
}

TEST_F(LedPainterTest, NothingIsDrawnBeforeAFrameIsGiven) {
    bool took = false;
    EXPECT_EQ(tick(true, true, &took), Lines{});
    EXPECT_TRUE(took);
}

// A broken connection, or an error from the server (the window went): the
// LEDs go back to the window for good, and the connection is left alone.
TEST_F(LedPainterTest, ABrokenConnectionOrAnErrorHandsTheLedsBack) {
    for (const bool broken : {true, false}) {
        SCOPED_TRACE(broken ? "broken" : "error");
        RecordingWire::State y;
        LedPainter p(std::make_unique<RecordingWire>(y));
        p.post(frame(7));
        EXPECT_TRUE(p.show(true, true));
        EXPECT_FALSE(p.gaveUp());
        (broken ? y.broken : y.error) = true;
        y.sent.clear();
        EXPECT_FALSE(p.show(false, true));
        EXPECT_TRUE(p.gaveUp());
        y.broken = y.error = false;
        p.post(frame(8));
        EXPECT_FALSE(p.show(true, true));
        EXPECT_EQ(y.sent, Lines{});
    }
}

// The window's thread posts frames while the pulse's thread draws: every
// frame built is whole and none older than one built before.
TEST(LedPainterThreadTest, FramesCrossWholeAndInOrder) {
    RecordingWire::State x;
    LedPainter painter(std::make_unique<RecordingWire>(x));
    painter.post(frame(1));
    constexpr std::uint32_t Frames = 2000;
    std::atomic<bool> done{false};
    std::vector<std::uint32_t> built;
    std::thread pulse([&] {
        bool level = false;
        while (!done) {
            painter.show(level = !level, true);
            // Nothing built yet while the first post held the mailbox.
            if (x.parent != 0 && (built.empty() || built.back() != x.parent)) {
                built.push_back(x.parent);
                const std::uint32_t p = x.parent * 10;
                EXPECT_EQ(x.firstPixels, (std::vector<std::uint32_t>{p + 1, p + 2, p + 3, p + 4}));
            }
        }
        painter.show(!level, true);
        built.push_back(x.parent);
    });
    for (std::uint32_t i = 2; i <= Frames; ++i)
        painter.post(frame(i));
    done = true;
    pulse.join();
    ASSERT_FALSE(built.empty());
    EXPECT_EQ(built.back(), Frames);
    for (std::size_t i = 1; i < built.size(); ++i)
        EXPECT_LE(built[i - 1], built[i]);
}

} // namespace
