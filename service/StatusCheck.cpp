/*
 * Asks the running service for its bus properties with one GetAll call and turns the answer into a
 * line of text or JSON and an exit code. runStatusCheck drives it: readEntry copies each property
 * into a map, text and number look values up there, and finish flushes the output. A failure to
 * connect, call or read ends up in one string, why, and a non-empty why leads to exit code 3.
 */
#include "StatusCheck.h"

#include "BusFront.h"

#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <systemd/sd-bus.h>
#include <variant>

namespace {

using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

// Five seconds, in the microseconds sd-bus takes, so that a service that hangs cannot hold the
// check up for long.
constexpr std::uint64_t CallTimeoutUs = 5'000'000;

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, because with a signed char the bytes of UTF-8 text above 0x7f would be negative
    // and be escaped as control characters.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One property of GetAll's answer; what this program does not know is skipped.
int readEntry(sd_bus_message* m, std::map<std::string, Value>& into) {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
        return r;
    char type = 0;
    const char* contents = nullptr;
    // The variant can only be entered with its contents' signature, which is peeked from the
    // message first.
    if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
        return r;
    if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
        return r;
    switch (contents[0]) {
    case 's': {
        const char* s = nullptr;
        r = sd_bus_message_read(m, "s", &s);
        if (r >= 0)
            into[name] = std::string(s);
        break;
    }
    case 'i': {
        std::int32_t i = 0;
        r = sd_bus_message_read(m, "i", &i);
        into[name] = static_cast<std::int64_t>(i);
        break;
    }
    // 'u' and 't' share one 64-bit type, so number() has only two integer types to tell apart.
    case 'u': {
        std::uint32_t u = 0;
        r = sd_bus_message_read(m, "u", &u);
        into[name] = static_cast<std::uint64_t>(u);
        break;
    }
    case 't': {
        std::uint64_t t = 0;
        r = sd_bus_message_read(m, "t", &t);
        into[name] = t;
        break;
    }
    case 'b': {
        // sd-bus writes a boolean through an int pointer; a bool here would be overrun.
        int b = 0;
        r = sd_bus_message_read(m, "b", &b);
        into[name] = b != 0;
        break;
    }
    default:
        // The value must still be consumed, as sd-bus refuses to leave a container that has unread
        // contents.
        r = sd_bus_message_skip(m, contents);
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// A missing property or one of another type reads as empty, so callers need no check of their own.
std::string text(const std::map<std::string, Value>& p, const char* name) {
    const auto it = p.find(name);
    return it != p.end() && std::holds_alternative<std::string>(it->second)
               ? std::get<std::string>(it->second)
               : std::string();
}

std::uint64_t number(const std::map<std::string, Value>& p, const char* name) {
    const auto it = p.find(name);
    if (it == p.end())
        return 0;
    if (const auto* u = std::get_if<std::uint64_t>(&it->second))
        return *u;
    if (const auto* i = std::get_if<std::int64_t>(&it->second))
        return static_cast<std::uint64_t>(*i);
    return 0;
}

// Output that could not be written, to a full disk for example, turns any status into 3, so a lost
// line never passes as OK.
int finish(std::FILE* out, int status) {
    return std::fflush(out) == 0 ? status : 3;
}

} // namespace

int runStatusCheck(bool json, std::FILE* out, const std::string& address) {
    sd_bus* bus = nullptr;
    int r = openBus(address, &bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string why;
    if (r < 0) {
        why = std::string("no system bus: ") + std::strerror(-r);
    } else {
        sd_bus_set_method_call_timeout(bus, CallTimeoutUs);
        r = sd_bus_call_method(bus, bus::ServiceName, bus::ObjectPath,
                               "org.freedesktop.DBus.Properties", "GetAll", &error, &reply, "s",
                               bus::Interface);
        if (r < 0)
            why = error.message ? error.message : std::strerror(-r);
    }
    std::map<std::string, Value> properties;
    if (r >= 0 && (r = sd_bus_message_enter_container(reply, 'a', "{sv}")) >= 0) {
        // Entering returns 0 at the end of the array, which ends the loop without an error; only a
        // negative r is a failure.
        while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
            if ((r = readEntry(reply, properties)) < 0 ||
                (r = sd_bus_message_exit_container(reply)) < 0)
                break;
        }
        if (r < 0)
            why = std::string("the service's answer could not be read: ") + std::strerror(-r);
    }
    // The map and why hold copies by now, so the reply and error can go. These calls accept null,
    // which lets the failed paths share them.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);

    if (!why.empty()) {
        if (json)
            std::fprintf(out, "{\"error\":%s}\n", jsonString(why).c_str());
        else
            std::fprintf(out,
                         "TIKOVAR UNKNOWN - the Tikovar service is not on the system bus (%s)\n",
                         why.c_str());
        return finish(out, 3);
    }
    if (json) {
        std::string line = "{";
        for (const auto& [name, value] : properties) {
            // Longer than the opening brace means that a property is already there and needs a
            // comma after it.
            if (line.size() > 1)
                line += ',';
            line += jsonString(name) + ':';
            if (const auto* s = std::get_if<std::string>(&value))
                line += jsonString(*s);
            else if (const auto* b = std::get_if<bool>(&value))
                line += *b ? "true" : "false";
            else if (const auto* i = std::get_if<std::int64_t>(&value))
                line += std::to_string(*i);
            else
                line += std::to_string(std::get<std::uint64_t>(value));
        }
        std::fprintf(out, "%s}\n", line.c_str());
    }
    const std::string state = text(properties, "State");
    const std::string failure = text(properties, "PortFailure");
    int status = 0;
    const char* word = "OK";
    // An alarm outranks a port failure. A missing State reads as empty, not "running", and so
    // gives WARNING.
    if (state == "alarm") {
        status = 2;
        word = "CRITICAL";
    } else if (state != "running" || !failure.empty()) {
        status = 1;
        word = "WARNING";
    }
    if (json)
        return finish(out, status);
    std::string detail = text(properties, "StatusText");
    // The failure is added only when the status text does not already contain it.
    if (!failure.empty() && detail.find(failure) == std::string::npos)
        detail += " (" + failure + ")";
    const std::string device = text(properties, "Device");
    if (!device.empty())
        detail += " - COM" + std::to_string(number(properties, "Port")) + " " + device;
    // After the bar comes the plugins' performance data, value;warn;crit;min;max: the pulse length
    // has no thresholds but a range of 100 to 10000, and "c" marks a running counter.
    std::fprintf(out,
                 "TIKOVAR %s - %s | pulse_length=%" PRIu64 "ms;;;100;10000 alarms=%" PRIu64
                 "c pulses=%" PRIu64 "c\n",
                 word, detail.c_str(), number(properties, "PulseLength"),
                 number(properties, "AlarmsTotal"), number(properties, "PulsesTotal"));
    return finish(out, status);
}
