// Test helper: waits for a message box to appear on the desktop and reports it as one line of JSON,
//   {"caption": "...", "text": "...", "ok": [x, y]} "ok" is
// the screen position of the OK button's centre, for the test to click. Exits 1 when no box shows
// within the number of seconds given as the only argument.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "json.h"

namespace {

// The message box's text is the static control with this ID, as in Windows' own dialog template.
constexpr int kMessageTextId = 0xFFFF;

BOOL CALLBACK FindMessageBox(HWND window, LPARAM found)
{
    WCHAR className[16];
    if (IsWindowVisible(window) && GetClassNameW(window, className, ARRAYSIZE(className))
        && lstrcmpW(className, L"#32770") == 0) {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    const DWORD timeout = argc > 1 ? 1000 * static_cast<DWORD>(_wtoi(argv[1])) : 20000;
    HWND box = nullptr;
    for (const DWORD start = GetTickCount(); box == nullptr; Sleep(50)) {
        if (GetTickCount() - start > timeout)
            return 1;
        EnumWindows(FindMessageBox, reinterpret_cast<LPARAM>(&box));
    }

    WCHAR caption[256];
    WCHAR text[1024];
    GetWindowTextW(box, caption, ARRAYSIZE(caption));
    GetDlgItemTextW(box, kMessageTextId, text, ARRAYSIZE(text));
    RECT ok {};
    GetWindowRect(GetDlgItem(box, IDOK), &ok);

    printf("{\"caption\": ");
    PrintJsonString(caption, lstrlenW(caption));
    printf(", \"text\": ");
    PrintJsonString(text, lstrlenW(text));
    printf(", \"ok\": [%ld, %ld]}\n", (ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2);
    return 0;
}
