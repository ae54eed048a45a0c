#include "codeparse.h"

namespace {

// The range test takes its bounds from the first and last digit.
constexpr WCHAR kHexDigits[] = L"0123456789ABCDEF";
static_assert(sizeof kHexDigits / sizeof kHexDigits[0] == 16 + 1);

constexpr int kOverflowCode = 0x7FFFFFFF;

} // namespace

int ParseCodeArgument(LPCWSTR text)
{
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        return ParseHexCode(text);
    return _wtoi(text);
}

int ParseHexCode(LPCWSTR text)
{
    while (*text == L'0')
        ++text;
    if (*text == L'x' || *text == L'X') {
        ++text;
        while (*text == L'0')
            ++text;
    }

    UINT value = 0;
    bool overflow = false;
    for (;; ++text) {
        const WCHAR c = *text;
        // Upper-cased as a string in place, by the user's locale; only the copy is tested.
        WCHAR upper[2] = {c, L'\0'};
        CharUpperW(upper);
        if (upper[0] < kHexDigits[0] || upper[0] > kHexDigits[15])
            return overflow ? kOverflowCode : static_cast<int>(value);

        UINT digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else
            return 0; // one of : ; < = > ? @ voids the whole number

        // Leading zeros are gone, so this is the ninth significant digit.
        if (value > 0x0FFFFFFF)
            overflow = true;
        value = value * 16 + digit;
    }
}
