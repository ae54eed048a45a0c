// Turns the code argument into the code shown.
#pragma once

#include <windows.h>

// The code: hexadecimal after a leading "0x" or "0X", otherwise decimal.
int ParseCodeArgument(LPCWSTR text);

// Hexadecimal with or without the prefix; 0 when a character between '9' and 'A' appears,
// 2147483647 when the value needs more than 32 bits.
int ParseHexCode(LPCWSTR text);

// The decimal rule, for the code and the code page alike: ntdll's own conversion (link -lntdllcrt).
// Leading white space and one sign are accepted, reading stops at the first non-digit, no digits give 0.
extern "C" __declspec(dllimport) int __cdecl _wtoi(LPCWSTR text);
