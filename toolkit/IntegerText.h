#pragma once

#include <optional>
#include <string_view>

class QString;

namespace tk {

// The one way the program reads an integer from text (the pulse-length box and
// the settings file). Leading spaces (spaces only) are skipped; then comes a
// decimal number with an optional sign within the 32-bit range, or a
// hexadecimal one after "$", "x", "X", "0x" or "0X" with one to eight
// significant digits taken as 32-bit two's complement ("$FFFFFFFF" is -1).
// Nothing may follow the digits. Anything else is no number.
std::optional<int> parseIntegerText(std::u16string_view text);
std::optional<int> parseIntegerText(std::string_view text);
std::optional<int> parseIntegerText(const QString& text);

} // namespace tk
