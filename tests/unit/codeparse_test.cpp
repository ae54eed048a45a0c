#include "codeparse.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct Case {
    LPCWSTR text;
    int expected;
};

// Shows the argument with every non-ASCII unit escaped, so that a failing case names itself.
std::ostream& operator<<(std::ostream& out, const Case& c)
{
    out << '"';
    for (LPCWSTR p = c.text; *p; ++p) {
        if (*p >= 0x20 && *p < 0x7F)
            out << static_cast<char>(*p);
        else
            out << "\\u" << std::hex << static_cast<unsigned>(*p) << std::dec;
    }
    return out << "\" -> " << c.expected;
}

constexpr Case kHexadecimal[] = {
    {L"0x41", 65},
    {L"0X41", 65},
    {L"0x00041", 65},
    {L"0x", 0},
    {L"0xff", 255},
    {L"0xFF", 255},
    {L"0xfF", 255},
    {L"0x10041", 65601},
    {L"0x7FFFFFFF", 2147483647},
    {L"0x80000000", -2147483647 - 1},
    {L"0xFFFFFFFF", -1},
    {L"0x00000000FFFFFFFF", -1},
};

// A ninth significant digit does not fit: the largest positive code, however the text goes on,
// unless a character between '9' and 'A' voids it all.
constexpr Case kOverflow[] = {
    {L"0x100000000", 2147483647},
    {L"0x000100000000", 2147483647},
    {L"0xFFFFFFFFF", 2147483647},
    {L"0x123456789abcdef0123", 2147483647},
    {L"0x100000000g", 2147483647},
    {L"0x100000000:", 0},
};

// The number ends, keeping what was read, at the first character that is not between '0' and 'F'
// once upper-cased; the seven characters between '9' and 'A' void it.
constexpr Case kHexadecimalEnd[] = {
    {L"0x41G", 65},
    {L"0x41g", 65},
    {L"0x41 2", 65},
    {L"0x41-", 65},
    {L"0x41\u00e9", 65},
    {L"0x41\uff41", 65}, // a fullwidth 'a'
    {L"0x41\xd800", 65}, // a lone surrogate
    {L"0xg", 0},
    {L"0x0x5", 0},
    {L"0x4:1", 0},
    {L"0x41;", 0},
    {L"0x41<", 0},
    {L"0x41=", 0},
    {L"0x41>", 0},
    {L"0x41?", 0},
    {L"0x41@", 0},
};

// Without the prefix at the very start, the decimal rule reads the whole text.
constexpr Case kDecimal[] = {
    {L"65", 65}, {L"-5", -5}, {L"+7", 7}, {L"  42", 42}, {L"65abc", 65}, {L"0065", 65}, {L"2147483647", 2147483647},
    {L"-2147483648", -2147483647 - 1}, {L"abc", 0}, {L"", 0}, {L"x41", 0}, {L"00x41", 0}, {L"+0x41", 0}, {L"-0x41", 0},
    {L" 0x41", 0}, {L"\uff16\uff15", 0}, // fullwidth digits
};

class CodeArgument : public testing::TestWithParam<Case> { };

TEST_P(CodeArgument, GivesTheCodeTheRulesGive)
{
    EXPECT_EQ(ParseCodeArgument(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Hexadecimal, CodeArgument, testing::ValuesIn(kHexadecimal));
INSTANTIATE_TEST_SUITE_P(Overflow, CodeArgument, testing::ValuesIn(kOverflow));
INSTANTIATE_TEST_SUITE_P(HexadecimalEnd, CodeArgument, testing::ValuesIn(kHexadecimalEnd));
INSTANTIATE_TEST_SUITE_P(Decimal, CodeArgument, testing::ValuesIn(kDecimal));

// The hexadecimal reader on its own takes any text: the prefix, and zeros around it, are optional.
constexpr Case kAnyText[] = {
    {L"41", 65},
    {L"x41", 65},
    {L"X41", 65},
    {L"000x0041", 65},
    {L"0000", 0},
    {L"", 0},
    {L"xx", 0},
    {L"fFfFfFfF", -1},
    {L"123456789", 2147483647},
};

class HexCode : public testing::TestWithParam<Case> { };

TEST_P(HexCode, ReadsHexadecimalWithOrWithoutThePrefix)
{
    EXPECT_EQ(ParseHexCode(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AnyText, HexCode, testing::ValuesIn(kAnyText));

} // namespace
