#include "banner.h"

#include <stdarg.h>

#include "publisher.h"
#include "version.h"

namespace {

// The lines whose length depends on the build settings.
constexpr WCHAR kTitle[]
    = L"\nGlyphnum Version " GLYPHNUM_SHORT_VERSION L" - from a code displays the corresponding character\n";
constexpr WCHAR kCopyright[] = L"" GLYPHNUM_COPYRIGHT L"\n";
constexpr WCHAR kPublisher[] = L"Published by " GLYPHNUM_PUBLISHER L" - " GLYPHNUM_WEBSITE L"\n";
static_assert(sizeof kTitle / sizeof(WCHAR) - 1 <= kLongestLineChars, "the version is too long");
static_assert(sizeof kCopyright / sizeof(WCHAR) - 1 <= kLongestLineChars,
    "the copyright line is too long: shorten GLYPHNUM_PUBLISHER");
static_assert(sizeof kPublisher / sizeof(WCHAR) - 1 <= kLongestLineChars,
    "the publisher line is too long: shorten GLYPHNUM_PUBLISHER or GLYPHNUM_WEBSITE");

// The most bytes a UTF-16 unit can take in any code page that WideCharToMultiByte knows. The
// ISO-2022 code pages (50220-50229) may switch character sets before every character: an escape
// sequence that designates a set (at most 4 bytes, as ESC $ ) A), a shift into it (at most 2, as
// ESC N), then the character (at most 2); alternating kanji and ASCII in ISO-2022-JP take 5 and 4.
// GB18030 takes at most 4, UTF-7 at most 5 (a lone "+AOk-"), UTF-8 at most 3. After the line's last
// character the converter may add an escape back to ASCII (at most 4 bytes, as ESC ( B).
constexpr int kMaxBytesPerChar = 8;
constexpr int kMaxClosingBytes = 4;
constexpr int kMaxLineBytes = kLongestLineChars * kMaxBytesPerChar + kMaxClosingBytes;
// Kept well below a page, since nothing probes the stack (see CMakeLists.txt).
static_assert(kMaxLineBytes <= 2048);

} // namespace

void WriteText(WCHAR (&text)[kTextBufferChars], LPCWSTR format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = wvsprintfW(text, format, args);
    va_end(args);

    // WriteConsoleW needs only write access, where GetConsoleMode needs read access too: a console
    // handle opened for writing alone (CONOUT$ with GENERIC_WRITE, as some parents pass it) still
    // takes UTF-16. It fails on anything that is not a console.
    DWORD written = 0;
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (WriteConsoleW(output, text, static_cast<DWORD>(length), &written, nullptr))
        return;

    // A file or a pipe gets bytes, in the console's output code page of the moment (0 without a
    // console: the ANSI code page). No best fit: a character the code page lacks must not turn
    // into a look-alike. Code pages such as 65001 reject the flag.
    char bytes[kMaxLineBytes];
    const UINT codePage = GetConsoleOutputCP();
    int size = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text, length, bytes, sizeof bytes, nullptr, nullptr);
    if (size == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        size = WideCharToMultiByte(codePage, 0, text, length, bytes, sizeof bytes, nullptr, nullptr);
    // A pipe in non-blocking mode may take fewer bytes than asked and still succeed; the rest is
    // written after them. One that takes nothing is not waited for.
    for (const char* rest = bytes; size > 0; rest += written, size -= static_cast<int>(written))
        if (!WriteFile(output, rest, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            break;
}

void PrintBanner(bool showUsage, WCHAR (&text)[kTextBufferChars])
{
    WriteText(text, kTitle);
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
