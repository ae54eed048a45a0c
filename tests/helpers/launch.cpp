// Test helper: starts a program from a command line given in escaped form, so that the test can
// pass what a Linux command line cannot: unpaired quotes exactly as typed, and lone surrogates.
//   launch.exe "\"Z:\path\Glyphnum.exe\" 65 \ud800"
// \uXXXX stands for one UTF-16 unit and \\ for a backslash; every other character stands for
// itself. The child shares this process's console and standard handles. Afterwards a line
//   before=CP after=CP exit=N
// goes to standard error: the console's output code page before and after the child ran, and its
// exit status.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

namespace {

constexpr int kCommandLineChars = 32768;
WCHAR commandLine[kCommandLineChars];

bool Unescape(const WCHAR* from, WCHAR* to, int room)
{
    for (; *from; ++from, ++to, --room) {
        if (room < 2)
            return false;
        if (from[0] == L'\\' && from[1] == L'u' && iswxdigit(from[2]) && iswxdigit(from[3]) && iswxdigit(from[4])
            && iswxdigit(from[5])) {
            const WCHAR hex[] = {from[2], from[3], from[4], from[5], L'\0'};
            *to = static_cast<WCHAR>(wcstoul(hex, nullptr, 16));
            from += 5;
        } else if (from[0] == L'\\' && from[1] == L'\\') {
            *to = L'\\';
            ++from;
        } else {
            *to = *from;
        }
    }
    *to = L'\0';
    return true;
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    if (argc != 2 || !Unescape(argv[1], commandLine, kCommandLineChars)) {
        fputs("usage: launch.exe ESCAPED-COMMAND-LINE\n", stderr);
        return 2;
    }
    const UINT before = GetConsoleOutputCP();
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        fprintf(stderr, "launch.exe: CreateProcessW failed with error %lu\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    fprintf(stderr, "before=%u after=%u exit=%lu\n", before, GetConsoleOutputCP(), exitCode);
    return 0;
}
