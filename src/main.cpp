#include <windows.h>

#include <shellapi.h>

#include "banner.h"
#include "codeparse.h"
#include "publisher.h"
#include "version.h"

namespace {

constexpr WCHAR kCaption[] = L"Glyphnum Version " GLYPHNUM_SHORT_VERSION L"  -  " GLYPHNUM_WEBSITE;

constexpr WCHAR kResultFormat[] = L"Code = %d\tHex = 0x%x\tCode Page = %d\tChar = %c\n";
constexpr WCHAR kWidestResult[] = L"Code = -2147483648\tHex = 0xffffffff\tCode Page = -2147483648\tChar = X\n";
static_assert(sizeof kWidestResult / sizeof(WCHAR) - 1 <= kLongestLineChars);

// Codes up to this one are shown on the console only.
constexpr UINT kLargestQuietCode = 256;

// The console's output code page when the program started, for every way out to put back.
UINT startCodePage;

// Only the first two characters count, so /help and -Hx ask for help too, while -5 is a code.
bool IsHelpSwitch(LPCWSTR arg)
{
    return (arg[0] == L'-' || arg[0] == L'/') && (arg[1] == L'?' || arg[1] == L'h' || arg[1] == L'H');
}

// Held by whichever thread sets the console's code page: the main thread, briefly, for the requested
// one, and for good by the first to put the starting one back and end the process. So a Ctrl+C
// handler that puts it back cannot be undone by the main thread setting the requested one after it,
// nor the main thread's own putting back by a handler. InterlockedExchange is the xchg instruction
// (an intrinsic of MinGW-w64's headers), so the lock costs no import. It is only ever held across
// one SetConsoleOutputCP, so a thread that waits for it gives up the processor and tries again:
// SwitchToThread, unlike Sleep(0), also lets a thread of lower priority run, so a handler thread
// above the holder's priority cannot keep it from the processor on a one-processor machine.
LONG codePageLock;

// Set, under the lock, once the requested code page is set: a run that asked for none leaves the
// console's code page alone, also when another program in the same console changes it meanwhile.
bool codePageRequested;

void LockCodePage()
{
    while (InterlockedExchange(&codePageLock, 1) != 0)
        SwitchToThread();
}

// Puts the starting code page back, if the run set another, and ends the process, keeping the lock:
// nothing can set the code page after it. Another thread waiting for the lock ends with the process.
[[noreturn]] void RestoreCodePageAndExit()
{
    LockCodePage();
    if (codePageRequested)
        SetConsoleOutputCP(startCodePage);
    ExitProcess(0);
}

// Ctrl+C, Ctrl+Break and closing the console call this on a thread of its own, also while the help
// text's write is blocked (a full pipe, output paused by a selection) or the box is open. The default
// handler would end the program with the requested code page still in place, and on Windows with
// the exit status STATUS_CONTROL_C_EXIT; this one ends it as every other run ends.
BOOL WINAPI OnConsoleControl(DWORD)
{
    RestoreCodePageAndExit();
}

// Over SSH, in a service, or in a scheduled task that runs whether or not anyone is logged on, the
// window station is not visible: a box there could never be seen or closed, and would hold the
// program for ever.
bool CanShowBox()
{
    USEROBJECTFLAGS flags {};
    return !GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, nullptr)
        || (flags.dwFlags & WSF_VISIBLE) != 0;
}

} // namespace

// The process entry point (linked with -e _ToolMain@0): no runtime start-up code runs before it.
// It ends with ExitProcess, because returning would end only this thread: the loader's worker
// threads, and any that user32 started for the box, keep such a process alive for up to 30 seconds
// on Windows 10 and later.
extern "C" DWORD WINAPI ToolMain()
{
    // First of all, so that a Ctrl+C at any point ends the run as every other way out does.
    startCodePage = GetConsoleOutputCP();
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);

    WCHAR text[kTextBufferChars];
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 2 || IsHelpSwitch(args[1])) {
        PrintBanner(true, text);
        LocalFree(args);
        ExitProcess(0);
    }

    const int code = ParseCodeArgument(args[1]);
    UINT shownCodePage = startCodePage;
    // Set before anything is written, so that the banner is in the requested code page too. When a
    // handler holds the lock, it is ending the process with the starting code page back: the
    // requested one is not set after it.
    if (count >= 3) {
        shownCodePage = static_cast<UINT>(_wtoi(args[2]));
        if (InterlockedExchange(&codePageLock, 1) == 0) {
            codePageRequested = true;
            SetConsoleOutputCP(shownCodePage);
            InterlockedExchange(&codePageLock, 0);
        }
    }
    PrintBanner(false, text);
    WriteText(text, kResultFormat, code, code, shownCodePage, static_cast<WCHAR>(code));
    if (static_cast<UINT>(code) > kLargestQuietCode && CanShowBox())
        MessageBoxW(nullptr, text, kCaption, MB_OK);

    LocalFree(args);
    // The console is left with the code page it had when the program started, if the run set another.
    RestoreCodePageAndExit();
}
