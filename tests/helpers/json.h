// For the test helpers: JSON strings with every character outside printable ASCII escaped, so that
// exact UTF-16 text, lone surrogates included, reaches the test.
#pragma once

#include <windows.h>

#include <stdio.h>

inline void PrintJsonString(FILE* out, const WCHAR* text, int length)
{
    fputc('"', out);
    for (int i = 0; i < length; ++i) {
        if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\')
            fputc(text[i], out);
        else
            fprintf(out, "\\u%04x", text[i]);
    }
    fputc('"', out);
}
