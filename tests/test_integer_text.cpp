/*
 * Runs one table of texts through both overloads of parseIntegerText, QString and string_view, and
 * expects the same value or the same refusal from each.
 */
#include "toolkit/IntegerText.h"

#include <QString>

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Case {
    const char* text; // UTF-8
    // nullopt means the text is refused, which keeps a refusal apart from a parsed 0.
    std::optional<int> value;
};

// Hexadecimal gives a 32-bit pattern read as signed: $1F4 is 256 + 240 + 4 = 500, and $FFFFFFFF is
// -1. Leading zeros do not count towards the eight digits, so $0000FFFFFFFF passes and $100000000
// does not. The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int.
// The last text is split in two, else the \xA0 escape would take in the digits 500.
const Case cases[] = {
    // decimal, sign and leading spaces
    {"500", 500},
    {"+500", 500},
    {"-500", -500},
    {"0", 0},
    {"-0", 0},
    {"0000500", 500},
    {"  500", 500},
    {"\t500", std::nullopt}, // only the space is skipped
    {"500 ", std::nullopt},
    {"5 00", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {" -", std::nullopt},
    {"+-5", std::nullopt},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"abc", std::nullopt},
    {"1e3", std::nullopt},
    {"12abc", std::nullopt},
    // 32-bit limits
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"00000000002147483647", 2147483647},
    // hexadecimal prefixes
    {"$1F4", 500},
    {"$1f4", 500},
    {"x1F4", 500},
    {"X1F4", 500},
    {"0x1F4", 500},
    {"0X1f4", 500},
    {"  $1F4", 500},
    {"$", std::nullopt},
    {"0x", std::nullopt},
    {"x", std::nullopt},
    {"$G", std::nullopt},
    {"$1F4 ", std::nullopt},
    {"-$1F4", std::nullopt}, // no sign for hexadecimal
    {"+0x10", std::nullopt},
    {"$$1", std::nullopt},
    {"0x0x1", std::nullopt},
    // significant hexadecimal digits
    {"$1", 1},
    {"$0", 0},
    {"$00000000000", 0},
    {"$000000001", 1},
    {"$7FFFFFFF", 2147483647},
    {"$80000000", -2147483647 - 1},
    {"$FFFFFFFF", -1},
    {"0xffffffff", -1},
    {"$0000FFFFFFFF", -1},
    {"$100000000", std::nullopt},
    {"$FFFFFFFFF", std::nullopt},
    // other scripts' digits are no digits
    {"٥٠٠", std::nullopt},
    {"５００", std::nullopt},
    {"50０", std::nullopt},
    {"\xC2\xA0"
     "500",
     std::nullopt}, // no-break space
};

TEST(IntegerText, Table) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tk::parseIntegerText(QString::fromUtf8(c.text)), c.value);
        // This overload gets the raw UTF-8 bytes, so a foreign digit arrives as several bytes
        // rather than one character.
        EXPECT_EQ(tk::parseIntegerText(std::string_view(c.text)), c.value);
    }
}

} // namespace
