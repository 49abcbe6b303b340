/*
 * Turns text into an int, or into nothing at the first character that does not fit. The overloads
 * share one template over the character type, so narrow and UTF-16 text follow the same rules.
 * After the spaces it takes a hexadecimal or a decimal branch, each bounding the value digit by
 * digit before narrowing it.
 */
#include "IntegerText.h"

#include <QString>

#include <cstdint>
#include <limits>

namespace tk {

namespace {

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <typename Char> std::optional<int> parse(std::basic_string_view<Char> s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == Char(' '))
        ++i;
    if (i == s.size())
        return std::nullopt;

    // Zero can stand for "decimal", since a prefix puts the first hex digit at index 1 or later:
    // "0x1F" gives 2.
    std::size_t hexStart = 0;
    if (s[i] == Char('$') || s[i] == Char('x') || s[i] == Char('X'))
        hexStart = i + 1;
    else if (s[i] == Char('0') && i + 1 < s.size() &&
             (s[i + 1] == Char('x') || s[i + 1] == Char('X')))
        hexStart = i + 2;

    if (hexStart) {
        std::uint32_t value = 0;
        int significant = 0;
        if (hexStart == s.size())
            return std::nullopt;
        for (std::size_t j = hexStart; j < s.size(); ++j) {
            const int d = hexValue(static_cast<char32_t>(s[j]));
            if (d < 0)
                return std::nullopt;
            if (value == 0 && d == 0)
                continue; // leading zeros do not count
            // Eight digits fill the 32 bits; a ninth would shift the first out. "$00FFFFFFFF"
            // passes, "$100000000" does not.
            if (++significant > 8)
                return std::nullopt;
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        return static_cast<int>(value);
    }

    bool negative = false;
    if (s[i] == Char('+') || s[i] == Char('-')) {
        negative = s[i] == Char('-');
        ++i;
    }
    if (i == s.size())
        return std::nullopt;
    std::int64_t value = 0;
    // The magnitude is gathered unsigned by its sign, so the negative side reaches 2147483648, one
    // further than the positive.
    const std::int64_t limit = negative
                                   ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                   : std::numeric_limits<int>::max();
    for (; i < s.size(); ++i) {
        if (s[i] < Char('0') || s[i] > Char('9'))
            return std::nullopt;
        value = value * 10 + (s[i] - Char('0'));
        // Tested after each digit, so value stays near ten times the limit and cannot overflow 64
        // bits, however long the text.
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

std::optional<int> parseIntegerText(std::u16string_view text) {
    return parse(text);
}

std::optional<int> parseIntegerText(std::string_view text) {
    return parse(text);
}

std::optional<int> parseIntegerText(const QString& text) {
    return parse(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                     static_cast<std::size_t>(text.size())));
}

} // namespace tk
