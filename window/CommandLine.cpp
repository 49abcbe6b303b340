/*
 * Settles the arguments that end this program early: help, version, a mistyped long option, and
 * the options that belong to the separate service program. Both entry points scan argv on their
 * own, stop at a bare "--", and return an exit code when the matter is closed or an empty optional
 * when the caller should carry on. With both kinds of option present, the function called first
 * decides.
 */
#include "CommandLine.h"

#include "Version.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The macros inside the text must expand to string literals, since the pieces are joined at
// compile time.
constexpr const char* HelpText =
    "Usage: tikovar [OPTION]\n"
    "Drive the DTR line of a serial port as a square wave and raise an alarm\n"
    "when the monitoring device stops looping it back to DSR.\n"
    "\n"
    "The settings are read from TIKOVAR.INI in the working directory.\n"
    "Qt's own options (-platform, -display, -style ...) are passed on to Qt;\n"
    "any other argument is ignored.\n"
    "\n"
    "      --service     monitor with no window, as a system service (for systemd)\n"
    "      --status      the service's state as one line, with the monitoring\n"
    "                    plugins' exit codes (--json: every property as JSON)\n"
    "      --list-ports  the serial ports of this machine, with the [ports] line\n"
    "  -h, --help        display this help and exit\n"
    "  -v, --version     output version information and exit\n"
    "\n"
    "See tikovar(1) for the settings, the ports and the wiring.\n"
    "Home page: <" TIKOVAR_HOMEPAGE ">\n";

constexpr const char* VersionText = "tikovar " TIKOVAR_VERSION "\n"
                                    "Copyright (C) 2026 The Tikovar developers\n"
                                    "License MIT: <https://opensource.org/licenses/MIT>\n"
                                    "This is free software: you are free to change and "
                                    "redistribute it.\n"
                                    "There is NO WARRANTY, to the extent permitted by law.\n";

// Compares the whole argument, so "-hv" or "--help=x" matches neither form.
bool is(const char* arg, const char* shortName, const char* longName) {
    return std::strcmp(arg, shortName) == 0 || std::strcmp(arg, longName) == 0;
}

// What Qt takes with one dash or two: left for QApplication to read.
constexpr const char* QtOptions[] = {"platform",
                                     "platformpluginpath",
                                     "platformtheme",
                                     "plugin",
                                     "qwindowgeometry",
                                     "qwindowicon",
                                     "qwindowtitle",
                                     "reverse",
                                     "session",
                                     "display",
                                     "name",
                                     "title",
                                     "visual",
                                     "style",
                                     "stylesheet",
                                     "widgetcount",
                                     "nograb",
                                     "dograb",
                                     "sync",
                                     "geometry",
                                     "font",
                                     "fn",
                                     "background",
                                     "bg",
                                     "foreground",
                                     "fg",
                                     "button",
                                     "btn",
                                     "inputstyle",
                                     "im",
                                     "qmljsdebugger"};

// A long option of no one's: a typing error, such as --servce for --service.
bool isUnknownLongOption(const char* arg) {
    // Arguments with a single dash and a bare "--" are never reported as unknown.
    if (std::strncmp(arg, "--", 2) != 0 || arg[2] == '\0')
        return false;
    // Cut at the equals sign, so "--style=fusion" is looked up as "style"; without one, strcspn
    // runs to the end of the argument.
    const std::string name(arg + 2, std::strcspn(arg + 2, "="));
    // A new long option must be added here too, or answerCommandLine ends with 2. That is why
    // "json" is listed although nothing here acts on it: "--status --json" has to get through.
    for (const char* ours : {"service", "status", "json", "list-ports", "help", "version"})
        if (name == ours)
            return false;
    for (const char* qt : QtOptions)
        if (name == qt)
            return false;
    return true;
}

} // namespace

// Gives 0 for a printed answer, 1 when printing failed and 2 for an unknown long option. The first
// help or version option in argv order wins.
std::optional<int> answerCommandLine(int argc, const char* const* argv, std::FILE* out,
                                     std::FILE* err) {
    // Only the first unknown option is kept, and it is reported after the loop, so a later request
    // for help still wins: "--servce --help" prints the help and gives 0.
    const char* unknown = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* text = nullptr;
        if (is(argv[i], "-h", "--help"))
            text = HelpText;
        else if (is(argv[i], "-v", "--version"))
            text = VersionText;
        else if (std::strcmp(argv[i], "--") == 0)
            break;
        else if (!unknown && isUnknownLongOption(argv[i]))
            unknown = argv[i];
        if (!text)
            continue;
        // A full disk or closed pipe must not pass for a printed answer.
        const bool written = std::fputs(text, out) >= 0 && std::fflush(out) == 0;
        // fputs may do no more than fill the buffer, so a write error can first show in the flush.
        return written ? 0 : 1;
    }
    if (unknown) {
        std::fprintf(err,
                     "tikovar: unrecognized option '%s'\nUsage: tikovar [OPTION]\n"
                     "Try 'tikovar --help' for more information.\n",
                     unknown);
        return 2;
    }
    return std::nullopt;
}

// On success this does not return: execv replaces the running process with the service program. A
// returned 1 means that it could not be found or started.
std::optional<int> runServiceIfAsked(int argc, char* const* argv) {
    bool asked = false;
    // An option counts at any position before "--", but only as an exact match.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        for (const char* option : {"--service", "--status", "--list-ports"})
            asked = asked || std::strcmp(argv[i], option) == 0;
    if (!asked)
        return std::nullopt;
    char self[PATH_MAX];
    // The link names the running binary itself, whereas argv[0] may be a bare name found through
    // PATH.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "tikovar: cannot find the program's own place: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // readlink reports a length and writes no terminating zero, so the string is built from n.
    std::string dir(self, static_cast<std::size_t>(n));
    // Keeps the last slash: "/usr/bin/tikovar" becomes "/usr/bin/", ready for a relative path to
    // be appended.
    dir.erase(dir.rfind('/') + 1);
    // Installed, and in the build tree.
    for (const std::string& service : {dir + TIKOVAR_SERVICE_FROM_BIN, dir + "tikovar-service"}) {
        // A candidate that is missing or not executable is passed over for the next. Once one
        // passes, a failed start ends the search. The service gets argv unchanged and so reads the
        // options itself.
        if (::access(service.c_str(), X_OK) == 0) {
            ::execv(service.c_str(), argv);
            std::fprintf(stderr, "tikovar: cannot start %s: %s\n", service.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    // Reached when neither place holds an executable service.
    std::fprintf(stderr, "tikovar: the service program is not installed beside %s\n", self);
    return 1;
}
