// Test helper: another program's message box, for the tests to leave alone.
//   otherbox.exe
// It shows a box with a single OK button, captioned "Another program", prints "shown" once the box
// is on the desktop and "closed" once someone has closed it, and then exits.
#include <windows.h>

#include <stdio.h>

namespace {

constexpr UINT kPollMilliseconds = 20;

BOOL CALLBACK FindShownBox(HWND window, LPARAM found)
{
    WCHAR className[16];
    if (IsWindowVisible(window) && GetClassNameW(window, className, ARRAYSIZE(className))
        && lstrcmpW(className, L"#32770") == 0) {
        *reinterpret_cast<bool*>(found) = true;
        return FALSE;
    }
    return TRUE;
}

// The box's own message loop runs this thread's timer, until the box is there to be seen.
void CALLBACK ReportWhenShown(HWND, UINT, UINT_PTR timer, DWORD)
{
    bool shown = false;
    EnumThreadWindows(GetCurrentThreadId(), FindShownBox, reinterpret_cast<LPARAM>(&shown));
    if (shown) {
        KillTimer(nullptr, timer);
        puts("shown");
        fflush(stdout);
    }
}

} // namespace

int wmain()
{
    SetTimer(nullptr, 0, kPollMilliseconds, ReportWhenShown);
    MessageBoxW(nullptr, L"A question from another program", L"Another program", MB_OK);
    puts("closed");
    return 0;
}
