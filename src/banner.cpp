#include "banner.h"

#include <stdarg.h>

#include "publisher.h"

namespace {

// The lines whose length depends on the build settings.
constexpr WCHAR kCopyright[] = L"" GLYPHNUM_COPYRIGHT L"\n";
constexpr WCHAR kPublisher[] = L"Published by " GLYPHNUM_PUBLISHER L" - " GLYPHNUM_WEBSITE L"\n";
static_assert(sizeof kCopyright / sizeof(WCHAR) - 1 <= kLongestLineChars,
    "the copyright line is too long: shorten GLYPHNUM_PUBLISHER");
static_assert(sizeof kPublisher / sizeof(WCHAR) - 1 <= kLongestLineChars,
    "the publisher line is too long: shorten GLYPHNUM_PUBLISHER or GLYPHNUM_WEBSITE");

// Over a whole line no code page takes more than 4 bytes a UTF-16 unit: GB18030 takes 4 for some
// characters, UTF-8 at most 3, UTF-7 fewer on average.
constexpr int kMaxBytesPerChar = 4;

} // namespace

void WriteText(WCHAR (&text)[kTextBufferChars], LPCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = wvsprintfW(text, format, args);
    va_end(args);

    DWORD written = 0;
    DWORD mode;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetConsoleMode(output, &mode)) {
        WriteConsoleW(output, text, static_cast<DWORD>(length), &written, nullptr);
        return;
    }

    // A file or a pipe gets bytes, in the console's output code page of the moment (0 without a
    // console: the ANSI code page). No best fit: a character the code page lacks must not turn
    // into a look-alike. Code pages such as 65001 reject the flag.
    char bytes[kLongestLineChars * kMaxBytesPerChar];
    const UINT codePage = GetConsoleOutputCP();
    int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text, length, bytes, sizeof bytes, nullptr, nullptr);
    if (size == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        size = WideCharToMultiByte(codePage, 0, text, length, bytes, sizeof bytes, nullptr, nullptr);
    if (size > 0)
        WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr);
}

void PrintBanner(bool showUsage, WCHAR (&text)[kTextBufferChars])
{
    WriteText(text, L"\nGlyphnum Version 1.0 - from a code displays the corresponding character\n");
    WriteText(text, kCopyright);
    WriteText(text, kPublisher);
    if (!showUsage) {
        WriteText(text, L"\n");
        return;
    }
    WriteText(text, L"Display the ASCII or UNICODE character that corresponding to the given code.\n");
    WriteText(text, L"\nUSAGE:\n");
    WriteText(text, L"\tGlyphnum.exe Code [CodePage] [/? | /h]\n");
    WriteText(text, L"WHERE:\n");
    WriteText(text, L"\tCode      Code that you want to display the correspondent character.\n");
    WriteText(text, L"\tCodePage  Code page to use.\n");
    WriteText(text, L"\t/? | /h  Display this help.\n");
    WriteText(text, L"NOTE:\n");
    WriteText(text, L"\tCode can be express both as decimal and exadecimal (use 0x prefix).\n");
}
