// Test helper: watches the desktop for a message box of the program under test, reads it, and closes
// it as a user would.
//   boxprobe.exe SECONDS PROGRAM
// Only a box of a process that runs PROGRAM (the same file, however its path is spelt) counts: no
// window of any other process is ever read, moved or clicked, so the probe can share a desktop with
// someone's work. It prints "watching" once it has made sure there is a display to watch, then
// waits up to SECONDS, the test's own time, for such a box. When one shows, it prints one line of
// JSON about it at once:
//   {"caption": "...", "text": "...", "controls": [{"class": "Button", "text": "OK"}, ...], "icon": false}
// (its visible child controls, and whether one of them shows an icon), then clicks its OK button
// and prints a second line:
//   {"blocked": true, "closed": true}
// blocked: the program that shows the box was still running half a second after the box showed;
// closed: the program ended after the click, within the SECONDS. Exits 1 when no box shows in
// time, 2 when PROGRAM cannot be opened, 3 without a display.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "json.h"

namespace {

// The message box's text is the static control with this ID, as in Windows' own dialog template.
constexpr int kMessageTextId = 0xFFFF;

// How long a box must keep its program waiting, and how long the probe waits for the program to end
// before it clicks again: a click can come before the box takes input.
constexpr DWORD kBlockedMilliseconds = 500;
constexpr DWORD kClickAgainMilliseconds = 5000;

// What is left of the time until deadline, as GetTickCount counts: 0 once it has passed.
DWORD MillisecondsLeft(DWORD deadline)
{
    const LONG left = static_cast<LONG>(deadline - GetTickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool CanSeeDisplay()
{
    // Windows gives a process outside the interactive session no input desktop; Wine, when its X
    // display cannot be reached, creates no window at all.
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desktop == nullptr)
        return false;
    CloseDesktop(desktop);
    HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr)
        return false;
    DestroyWindow(window);
    return true;
}

// A file as the file system knows it, whatever path leads to it.
struct FileId {
    DWORD volume, indexHigh, indexLow;
};

bool IdentifyFile(LPCWSTR path, FileId& id)
{
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info {};
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return known;
}

WCHAR imagePath[32768];

// The process, opened to be waited for, when it runs the program; else nullptr.
HANDLE OpenIfProgram(DWORD processId, const FileId& program)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr)
        return nullptr;
    DWORD length = ARRAYSIZE(imagePath);
    FileId image {};
    if (QueryFullProcessImageNameW(process, 0, imagePath, &length) && IdentifyFile(imagePath, image)
        && image.volume == program.volume && image.indexHigh == program.indexHigh && image.indexLow == program.indexLow)
        return process;
    CloseHandle(process);
    return nullptr;
}

// A desktop has hundreds of top-level windows, but few processes own them: within one pass over
// them, each other process is looked at once.
constexpr int kOthersRemembered = 128;

struct Search {
    FileId program;
    HWND box;
    HANDLE process;
    DWORD others[kOthersRemembered];
    int otherCount;
};

bool IsOther(const Search& search, DWORD processId)
{
    for (int i = 0; i < search.otherCount; ++i)
        if (search.others[i] == processId)
            return true;
    return false;
}

// Whose window it is comes first: nothing else is asked of another process's windows.
BOOL CALLBACK FindMessageBox(HWND window, LPARAM state)
{
    auto& search = *reinterpret_cast<Search*>(state);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (IsOther(search, processId))
        return TRUE;
    HANDLE process = OpenIfProgram(processId, search.program);
    if (process == nullptr) {
        if (search.otherCount < kOthersRemembered)
            search.others[search.otherCount++] = processId;
        return TRUE;
    }
    WCHAR className[16];
    if (IsWindowVisible(window) && GetClassNameW(window, className, ARRAYSIZE(className))
        && lstrcmpW(className, L"#32770") == 0) {
        search.box = window;
        search.process = process;
        return FALSE;
    }
    CloseHandle(process);
    return TRUE;
}

struct Controls {
    HWND button; // the one to click: the OK button, or else the first button
    bool icon;
    int count;
};

// The text of a control in another process comes only from WM_GETTEXT.
int ControlText(HWND control, WCHAR (&text)[1024])
{
    return static_cast<int>(SendMessageW(control, WM_GETTEXT, ARRAYSIZE(text), reinterpret_cast<LPARAM>(text)));
}

BOOL CALLBACK PrintControl(HWND control, LPARAM state)
{
    auto& controls = *reinterpret_cast<Controls*>(state);
    if (!IsWindowVisible(control))
        return TRUE;
    WCHAR className[64];
    WCHAR text[1024];
    const int classLength = GetClassNameW(control, className, ARRAYSIZE(className));
    const int textLength = ControlText(control, text);
    printf("%s{\"class\": ", controls.count++ ? ", " : "");
    PrintJsonString(stdout, className, classLength);
    printf(", \"text\": ");
    PrintJsonString(stdout, text, textLength);
    putchar('}');

    // Wine keeps an icon control in every box, empty unless the style asks for an icon.
    if (lstrcmpiW(className, L"Static") == 0 && SendMessageW(control, STM_GETICON, 0, 0) != 0)
        controls.icon = true;
    if (lstrcmpiW(className, L"Button") == 0
        && (controls.button == nullptr || (textLength == 2 && lstrcmpW(text, L"OK") == 0)))
        controls.button = control;
    return TRUE;
}

// A left click at the centre of the button, through the input queue as a mouse gives it, until the
// program ends, or the deadline (as GetTickCount counts) passes.
bool ClickUntilEnded(HWND box, HWND button, HANDLE program, DWORD deadline)
{
    RECT rect {};
    GetWindowRect(button, &rect);
    const POINT centre {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    INPUT click[3] {};
    for (INPUT& input : click)
        input.type = INPUT_MOUSE;
    // Absolute positions run from 0 to 65535 across the whole desktop.
    click[0].mi.dx = MulDiv(centre.x - left, 65535, width - 1);
    click[0].mi.dy = MulDiv(centre.y - top, 65535, height - 1);
    click[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    for (DWORD remaining = MillisecondsLeft(deadline); remaining > 0; remaining = MillisecondsLeft(deadline)) {
        // Windows keeps a process in the background from taking the foreground, so its box may open
        // behind another window; a user would bring it to the front before clicking. The click
        // goes only to the box's own button: a window that still covers it is left alone.
        if (WindowFromPoint(centre) != button)
            SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        if (WindowFromPoint(centre) == button
            && SendInput(ARRAYSIZE(click), click, sizeof click[0]) != ARRAYSIZE(click))
            return false;
        if (WaitForSingleObject(program, remaining < kClickAgainMilliseconds ? remaining : kClickAgainMilliseconds)
            == WAIT_OBJECT_0)
            return true;
    }
    return false;
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    // Window positions in real pixels, as SendInput takes them, also on a scaled display.
    SetProcessDPIAware();
    Search search {};
    if (argc != 3 || !IdentifyFile(argv[2], search.program)) {
        fputs("usage: boxprobe.exe SECONDS PROGRAM, where PROGRAM is a file that can be opened\n", stderr);
        return 2;
    }
    if (!CanSeeDisplay()) {
        fputs("boxprobe.exe: there is no display to watch for a message box\n", stderr);
        return 3;
    }
    puts("watching");
    fflush(stdout);

    const DWORD deadline = GetTickCount() + 1000 * static_cast<DWORD>(_wtoi(argv[1]));
    for (; search.box == nullptr; Sleep(20)) {
        if (MillisecondsLeft(deadline) == 0)
            return 1;
        search.otherCount = 0;
        EnumWindows(FindMessageBox, reinterpret_cast<LPARAM>(&search));
    }
    HWND box = search.box;

    WCHAR caption[256];
    WCHAR text[1024];
    GetWindowTextW(box, caption, ARRAYSIZE(caption));
    GetDlgItemTextW(box, kMessageTextId, text, ARRAYSIZE(text));
    printf("{\"caption\": ");
    PrintJsonString(stdout, caption, lstrlenW(caption));
    printf(", \"text\": ");
    PrintJsonString(stdout, text, lstrlenW(text));
    printf(", \"controls\": [");
    Controls controls {};
    EnumChildWindows(box, PrintControl, reinterpret_cast<LPARAM>(&controls));
    printf("], \"icon\": %s}\n", controls.icon ? "true" : "false");
    fflush(stdout);

    HANDLE program = search.process;
    const bool blocked = WaitForSingleObject(program, kBlockedMilliseconds) == WAIT_TIMEOUT;
    const bool closed = controls.button != nullptr && ClickUntilEnded(box, controls.button, program, deadline);
    printf("{\"blocked\": %s, \"closed\": %s}\n", blocked ? "true" : "false", closed ? "true" : "false");
    return 0;
}
