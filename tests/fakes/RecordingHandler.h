#pragma once

#include "service/BusFront.h"

#include <string>
#include <vector>

// What the service would do with the front end's calls, kept instead.
struct RecordingHandler final : BusFront::Handler {
    struct Call {
        int port;
        unsigned pulseMs;
        bool save;
    };
    void applyFromBus(int port, unsigned pulseMs, bool save, BusFront::Reply reply) override {
        calls.push_back({port, pulseMs, save});
        reply(outcome);
    }
    void linesWatched(bool watched) override { watching.push_back(watched); }
    void busLog(const std::string& line) override { log.push_back(line); }

    bus::Outcome outcome{{}, "OK ..."};
    std::vector<Call> calls;
    std::vector<bool> watching;
    std::vector<std::string> log;
};

// A running service's state as the front end publishes it.
inline bus::State runningState() {
    bus::State s;
    s.state = "running";
    s.statusText = "OK ...";
    s.port = 1;
    s.device = "/dev/ttyUSB0";
    s.pulseLength = 300;
    s.pulsesTotal = 10;
    s.since = 1000;
    return s;
}
