// The least a Qt 6 program with this one's presence can be: a window of the
// same size, an icon in the notification area and an open sound context. The
// whole-program benchmark compares the real program's memory with it.
//
// With --controls the window also holds Qt's own controls with texts, laid
// out as the program's are, and nothing of the program: what drawing text and
// controls costs by itself.
//
// With --leds PULSE_MS a thread of its own wakes the window every PULSE_MS
// through an eventfd, and the window changes two 17-pixel child windows'
// backgrounds (two small requests each, one write): the least the window's
// thread can do to follow two LEDs at every tick.
//
// With --leds-direct PULSE_MS the ticking thread changes them itself, on an X
// connection of its own, and then drains what the server sent: the window's
// thread never wakes. The least a program can spend following two LEDs.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QWidget>

#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

void addControls(QWidget& window) {
    QFont font;
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setPixelSize(11);
    window.setFont(font);
    auto* box = new QGroupBox(QStringLiteral("Nastavení:"), &window);
    box->setGeometry(8, 8, 321, 225);
    auto* port = new QComboBox(box);
    port->addItems({QStringLiteral("COM1"), QStringLiteral("COM2")});
    port->setGeometry(24, 24, 65, 21);
    auto* pulse = new QLineEdit(QStringLiteral("300"), box);
    pulse->setGeometry(152, 24, 41, 21);
    (new QLabel(QStringLiteral("ms"), box))->move(200, 26);
    (new QCheckBox(QStringLiteral("Sledování"), box))->setGeometry(232, 26, 73, 17);
    (new QPushButton(QStringLiteral("Použít"), box))->setGeometry(16, 184, 75, 25);
    (new QCheckBox(QStringLiteral("Výstraha zvukem"), box))->setGeometry(208, 176, 105, 17);
    auto* status = new QStatusBar(&window);
    status->setGeometry(0, 243, 337, 19);
    status->showMessage(QStringLiteral("OK ..."));
}

// Two child windows of the top-level window, each with two faces as server
// pixmaps, swapped at every wake-up of the eventfd.
class Leds {
public:
    Leds(QWidget& window, int pulseMs, bool direct) : m_pulseMs(pulseMs), m_direct(direct) {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        m_c = x11 ? x11->connection() : nullptr;
        if (!m_c)
            return;
        if (direct) {
            m_c = xcb_connect(nullptr, nullptr);
            m_own = m_c;
        }
        const auto parent = static_cast<xcb_window_t>(window.winId());
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        const int lefts[] = {232 + 8, 280 + 8};
        for (int i = 0; i < 2; ++i) {
            m_windows[i] = xcb_generate_id(m_c);
            xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_windows[i], parent,
                              static_cast<std::int16_t>(lefts[i]), 70, 17, 17, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
            for (int face = 0; face < 2; ++face) {
                m_faces[i][face] = xcb_generate_id(m_c);
                xcb_create_pixmap(m_c, screen->root_depth, m_faces[i][face], m_windows[i], 17, 17);
                // Lime and white.
                const std::uint32_t colour = face ? 0x00ff00 : 0xffffff;
                const xcb_gcontext_t gc = xcb_generate_id(m_c);
                xcb_create_gc(m_c, gc, m_faces[i][face], XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t all{0, 0, 17, 17};
                xcb_poly_fill_rectangle(m_c, m_faces[i][face], gc, 1, &all);
                xcb_free_gc(m_c, gc);
            }
            xcb_map_window(m_c, m_windows[i]);
        }
        xcb_flush(m_c);
        if (!direct) {
            m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            m_notifier = new QSocketNotifier(m_wake, QSocketNotifier::Read, &window);
            QObject::connect(m_notifier, &QSocketNotifier::activated, [this] {
                std::uint64_t count;
                [[maybe_unused]] const auto n = ::read(m_wake, &count, sizeof count);
                tick();
            });
        }
        m_ticker = std::thread([this] { run(); });
    }
    ~Leds() {
        m_stop = true;
        if (m_ticker.joinable())
            m_ticker.join();
        if (m_own)
            xcb_disconnect(m_own);
    }

private:
    void tick() {
        m_lit = !m_lit;
        for (int i = 0; i < 2; ++i) {
            xcb_change_window_attributes(m_c, m_windows[i], XCB_CW_BACK_PIXMAP, &m_faces[i][m_lit]);
            xcb_clear_area(m_c, 0, m_windows[i], 0, 0, 0, 0);
        }
        xcb_flush(m_c);
    }
    void run() {
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!m_stop) {
            next.tv_nsec += m_pulseMs * 1000000L;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (m_direct) {
                tick();
                while (xcb_generic_event_t* e = xcb_poll_for_event(m_c))
                    std::free(e);
                continue;
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
        }
    }

    const long m_pulseMs;
    const bool m_direct;
    xcb_connection_t* m_c = nullptr;
    xcb_connection_t* m_own = nullptr;
    xcb_window_t m_windows[2]{};
    xcb_pixmap_t m_faces[2][2]{};
    int m_wake = -1;
    QSocketNotifier* m_notifier = nullptr;
    bool m_lit = false;
    std::atomic<bool> m_stop{false};
    std::thread m_ticker;
};

} // namespace

#include <canberra.h>

int main(int argc, char* argv[]) {
    const bool direct = argc > 2 && std::strcmp(argv[1], "--leds-direct") == 0;
    const bool withLeds = argc > 2 && (direct || std::strcmp(argv[1], "--leds") == 0);
    if (withLeds) {
        // The event loop and the X connection as the program sets them.
        qputenv("QT_XCB_NO_MITSHM", "1");
        qputenv("QT_NO_GLIB", "1");
    }
    QApplication app(argc, argv);

    ca_context* sound = nullptr;
    if (ca_context_create(&sound) == CA_SUCCESS)
        ca_context_open(sound);

    QWidget window;
    window.setWindowTitle(QStringLiteral("bare window"));
    window.setFixedSize(337, 262);
    if (argc > 1 && std::strcmp(argv[1], "--controls") == 0)
        addControls(window);
    window.show();
    std::unique_ptr<Leds> leds;
    if (withLeds)
        leds = std::make_unique<Leds>(window, std::atoi(argv[2]), direct);

    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        p.setBrush(Qt::green);
        p.drawEllipse(1, 1, 14, 14);
    }
    QSystemTrayIcon tray{QIcon(picture)};
    tray.setToolTip(QStringLiteral("bare window"));
    tray.show();

    const int result = QApplication::exec();
    if (sound)
        ca_context_destroy(sound);
    return result;
}
