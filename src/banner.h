// The program's fixed texts and the one way text reaches standard output.
#pragma once

#include <windows.h>

// Every line is formatted into one buffer of this size, lent by the caller.
constexpr int kTextBufferChars = 1024;

// The longest line the program may write; WriteText sizes its byte buffer for redirected output by it.
constexpr int kLongestLineChars = 160;
static_assert(kLongestLineChars < kTextBufferChars);

// The banner, then the usage text when showUsage is set, otherwise one empty line.
void PrintBanner(bool showUsage, WCHAR (&text)[kTextBufferChars]);

// Formats like wsprintfW into text and writes the formatted characters to standard output:
// UTF-16 to a console, bytes in the console's output code page to a file or pipe. Failures are ignored.
void WriteText(WCHAR (&text)[kTextBufferChars], LPCWSTR format, ...);
