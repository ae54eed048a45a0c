// Test helper: runs a program in a console of its own, from an exact command line, and reports what
// the console shows afterwards.
//   launch.exe SECONDS [/interrupt | /switch-code-page | /hidden-station] OUTPUT PROGRAM COMMAND-TAIL
// It gives itself a new console in code page 437, wide enough that no line wraps, with its window
// hidden, and starts
//   "PROGRAM" COMMAND-TAIL
// in it. COMMAND-TAIL is escaped, so that the test can pass what an argument vector cannot:
// unpaired quotes exactly as typed, and lone surrogates. \uXXXX stands for one UTF-16 unit, a
// doubled backslash for one backslash, and every other character for itself. OUTPUT is the
// program's standard output: "console" (the console's screen), "console-write-only" (the same
// screen through a handle to CONOUT$ opened for writing alone, as some parents open it),
// "inherit" (launch.exe's own standard output, a file or a pipe) or "none" (no standard output). Afterwards one line of
// JSON goes to standard error:
//   {"before": 437, "after": 437, "exit": 0, "window": "hidden", "interrupted": false, "switched": false,
//    "screen": "..."}
// the console's output code page before and after the program ran, its exit status, whether the
// console's window is "hidden", "visible" or "none", whether the program was interrupted, whether
// the console's code page was switched while the program's box was open, and the
// rows of the screen down to the cursor's, each without its trailing blanks and ended by a line feed
// but the cursor's own. Exits 2, saying why, when it cannot.
// /interrupt waits for the program to show a message box and then presses Ctrl+C in the console, as
// a user would with the box open; "interrupted" says whether it did. /switch-code-page waits for
// the box too, then switches the console to code page 850, as another program in the same console
// (chcp) would, and presses the box's OK button. /hidden-station starts the program in a window
// station and desktop of their own, which are not visible, as a service's or an SSH session's are.
// Every wait, for the box and for the program's end, ends SECONDS after launch.exe started: the
// test's own time, so that a busy machine is never taken for a program that hangs; a program still
// running then is ended, and launch.exe says so.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

#include "json.h"

namespace {

// What a console on a US-English Windows starts with, whatever this system's OEM code page is.
constexpr UINT kStartCodePage = 437;

// Wider than the longest line the program writes: 160 characters, with at most three tabs that
// the console expands to the next multiple of 8 columns.
constexpr SHORT kColumns = 256;
constexpr SHORT kRows = 100;

// What /switch-code-page switches the console to: neither the start's code page nor the program's.
constexpr UINT kOtherCodePage = 850;

// When every wait ends: SECONDS after the start, as GetTickCount counts.
DWORD deadline;

constexpr int kCommandLineChars = 32768;
WCHAR commandLine[kCommandLineChars];
WCHAR screen[kColumns * kRows];

int Fail(const char* what)
{
    fprintf(stderr, "launch.exe: %s (error %lu)\n", what, GetLastError());
    return 2;
}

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

HANDLE OpenConsole(LPCWSTR name, DWORD access = GENERIC_READ | GENERIC_WRITE)
{
    SECURITY_ATTRIBUTES inherited {sizeof inherited, nullptr, TRUE};
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);
}

// The rows down to the cursor's, as the console holds them: trailing blanks are the console's own.
int ReadScreen(HANDLE console)
{
    CONSOLE_SCREEN_BUFFER_INFO info {};
    GetConsoleScreenBufferInfo(console, &info);
    int length = 0;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        DWORD read = 0;
        ReadConsoleOutputCharacterW(console, screen + length, kColumns, COORD {0, row}, &read);
        int end = length + static_cast<int>(read);
        while (end > length && screen[end - 1] == L' ')
            --end;
        length = end;
        if (row < info.dwCursorPosition.Y)
            screen[length++] = L'\n';
    }
    return length;
}

// AllocConsole gives a process that was started with its window hidden a console whose window is
// hidden too. Windows' console host hands no such console to another terminal (Windows Terminal,
// which would open a tab for it and size its screen to the tab), and nothing shows on the desktop.
bool StartedHidden()
{
    STARTUPINFOW startup {};
    GetStartupInfoW(&startup);
    return (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
}

HANDLE Inheritable(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
}

// However launch.exe was started, the console is made by a copy of it started hidden, with no
// console, and with its standard handles; the copy's exit status is launch.exe's.
int RunHidden()
{
    WCHAR self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, ARRAYSIZE(self));
    if (length == 0 || length == ARRAYSIZE(self))
        return Fail("cannot find its own file");
    lstrcpynW(commandLine, GetCommandLineW(), kCommandLineChars);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = Inheritable(STD_INPUT_HANDLE);
    startup.hStdOutput = Inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = Inheritable(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(
            self, commandLine, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup, &process))
        return Fail("cannot start itself with a hidden window");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 2;
    GetExitCodeProcess(process.hProcess, &exitCode);
    return static_cast<int>(exitCode);
}

// The program's box, once WaitForBox has found it.
HWND box;

BOOL CALLBACK FindBox(HWND window, LPARAM processId)
{
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    WCHAR className[16];
    if (owner != static_cast<DWORD>(processId) || !IsWindowVisible(window)
        || !GetClassNameW(window, className, ARRAYSIZE(className)) || lstrcmpW(className, L"#32770") != 0)
        return TRUE;
    box = window;
    return FALSE;
}

DWORD MillisecondsLeft()
{
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool WaitForBox(const PROCESS_INFORMATION& process)
{
    while (MillisecondsLeft() > 0) {
        if (!EnumWindows(FindBox, static_cast<LPARAM>(process.dwProcessId)))
            return true;
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0)
            return false;
    }
    return false;
}

// Ctrl+C reaches every process of the console, this one too, which goes on.
BOOL WINAPI KeepRunning(DWORD)
{
    return TRUE;
}

// A window station is visible only when Windows says so; a new one never is.
bool IsVisible(HWINSTA station)
{
    USEROBJECTFLAGS flags {};
    return GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)
        && (flags.dwFlags & WSF_VISIBLE) != 0;
}

// A window station and a desktop in it, named for this process, for the program to start in.
bool MakeHiddenStation(WCHAR (&desktopName)[64])
{
    WCHAR stationName[32];
    wsprintfW(stationName, L"GlyphnumTest%lu", GetCurrentProcessId());
    HWINSTA station = CreateWindowStationW(stationName, 0, WINSTA_ALL_ACCESS, nullptr);
    HWINSTA own = GetProcessWindowStation();
    if (station == nullptr || IsVisible(station) || !SetProcessWindowStation(station))
        return false;
    HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
    wsprintfW(desktopName, L"%s\\Default", stationName);
    return desktop != nullptr;
}

LPCSTR WindowState(HWND window)
{
    return window == nullptr ? "none" : IsWindowVisible(window) ? "visible" : "hidden";
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    const int seconds = argc > 1 ? _wtoi(argv[1]) : 0;
    deadline = GetTickCount() + 1000 * static_cast<DWORD>(seconds);
    --argc;
    ++argv;
    if (!StartedHidden())
        return RunHidden();

    const bool interrupt = argc == 5 && lstrcmpW(argv[1], L"/interrupt") == 0;
    const bool switchCodePage = argc == 5 && lstrcmpW(argv[1], L"/switch-code-page") == 0;
    const bool hiddenStation = argc == 5 && lstrcmpW(argv[1], L"/hidden-station") == 0;
    const bool unwatched = interrupt || switchCodePage || hiddenStation;
    if (unwatched) {
        --argc;
        ++argv;
    }
    const bool toConsole = argc == 4 && lstrcmpW(argv[1], L"console") == 0;
    const bool writeOnly = argc == 4 && lstrcmpW(argv[1], L"console-write-only") == 0;
    const bool inherit = argc == 4 && lstrcmpW(argv[1], L"inherit") == 0;
    const bool none = argc == 4 && lstrcmpW(argv[1], L"none") == 0;
    // wsprintfW writes at most 1,024 characters.
    const bool pathFits = argc == 4 && lstrlenW(argv[2]) < 1000;
    const int prefix = pathFits ? wsprintfW(commandLine, L"\"%s\" ", argv[2]) : 0;
    if (seconds <= 0 || !(toConsole || writeOnly || inherit || none) || !pathFits
        || !Unescape(argv[3], commandLine + prefix, kCommandLineChars - prefix)) {
        fputs("usage: launch.exe SECONDS [/interrupt | /switch-code-page | /hidden-station] "
              "console|console-write-only|inherit|none PROGRAM "
              "ESCAPED-COMMAND-TAIL\n",
            stderr);
        return 2;
    }

    // Taken before the console is made, which may put its own handles in their place.
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    FreeConsole();
    if (!AllocConsole())
        return Fail("cannot make a console");
    HANDLE input = OpenConsole(L"CONIN$");
    HANDLE console = OpenConsole(L"CONOUT$");
    CONSOLE_SCREEN_BUFFER_INFO info {};
    // Wine makes a console with no screen when its display cannot be reached.
    if (input == INVALID_HANDLE_VALUE || console == INVALID_HANDLE_VALUE
        || !SetConsoleScreenBufferSize(console, COORD {kColumns, kRows}) || !GetConsoleScreenBufferInfo(console, &info)
        || info.dwSize.X != kColumns)
        return Fail("cannot make the console's screen wide enough; is there a display?");
    if (!SetConsoleOutputCP(kStartCodePage))
        return Fail("cannot set the console's code page");
    HANDLE screenOutput = console;
    if (writeOnly) {
        screenOutput = OpenConsole(L"CONOUT$", GENERIC_WRITE);
        DWORD mode = 0;
        // The handle must be what the test says it is: one that cannot read the console's mode.
        if (screenOutput == INVALID_HANDLE_VALUE || GetConsoleMode(screenOutput, &mode))
            return Fail("cannot open the console for writing alone");
    }

    // Only the standard handles: nothing hides the program's own windows, so its box shows as it
    // does for a user.
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = toConsole || writeOnly ? screenOutput : inherit ? output : nullptr;
    startup.hStdError = console;
    if (inherit)
        SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    WCHAR desktopName[64];
    if (hiddenStation) {
        if (!MakeHiddenStation(desktopName))
            return Fail("cannot make a window station that is not visible");
        startup.lpDesktop = desktopName;
    }

    const UINT before = GetConsoleOutputCP();
    PROCESS_INFORMATION process {};
    if (!CreateProcessW(argv[2], commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return Fail("cannot start the program");
    bool interrupted = false;
    if (interrupt && WaitForBox(process)) {
        SetConsoleCtrlHandler(KeepRunning, TRUE);
        interrupted = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
    bool switched = false;
    if (switchCodePage && WaitForBox(process)) {
        switched = SetConsoleOutputCP(kOtherCodePage);
        // The button's own click, which the box answers as it answers a user's.
        SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    }
    if (WaitForSingleObject(process.hProcess, MillisecondsLeft()) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 2);
        return Fail("the program did not end in the test's time");
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    const UINT after = GetConsoleOutputCP();

    fprintf(stderr,
        "{\"before\": %u, \"after\": %u, \"exit\": %lu, \"window\": \"%s\", \"interrupted\": %s, \"switched\": %s, "
        "\"screen\": ",
        before, after, exitCode, WindowState(GetConsoleWindow()), interrupted ? "true" : "false",
        switched ? "true" : "false");
    PrintJsonString(stderr, screen, ReadScreen(console));
    fputs("}\n", stderr);
    return 0;
}
