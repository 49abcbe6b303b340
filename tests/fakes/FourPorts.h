#pragma once

#include <QByteArray>

#include <string>

// COM1..COM4 as stand-in devices, for a fixture that starts a front end
// (the session's or the window's) on the settings file as the test wrote it.
template <class Fixture> struct FourPorts : Fixture {
    void SetUp() override {
        for (const char* path : {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"})
            this->lines.add(path);
    }

    void startWith(const QByteArray& ini) {
        this->writeIni(ini);
        startKeepingFile();
    }
    // Starts without laying down Com1 anew, so that prepared devices stay as set.
    void startKeepingFile() { this->construct(); }
    // The port that stands open, 0 for none.
    int openPort() {
        for (int port = 1; port <= 4; ++port)
            if (this->lines.device("/dev/ttyS" + std::to_string(port - 1)).openFd >= 0)
                return port;
        return 0;
    }
};
