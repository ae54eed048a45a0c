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

// Ctrl+C, Ctrl+Break and closing the console call this on a thread of its own, also while the box
// is open. The default handler would end the program with the requested code page still in place,
// and with the exit status STATUS_CONTROL_C_EXIT; this one ends it as every other run ends.
BOOL WINAPI RestoreCodePageAndExit(DWORD)
{
    SetConsoleOutputCP(startCodePage);
    ExitProcess(0);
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
    WCHAR text[kTextBufferChars];
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count < 2 || IsHelpSwitch(args[1])) {
        PrintBanner(true, text);
        LocalFree(args);
        ExitProcess(0);
    }

    startCodePage = GetConsoleOutputCP();
    SetConsoleCtrlHandler(RestoreCodePageAndExit, TRUE);
    const int code = ParseCodeArgument(args[1]);
    UINT shownCodePage = startCodePage;
    // Set before anything is written, so that the banner is in the requested code page too.
    if (count >= 3) {
        shownCodePage = static_cast<UINT>(_wtoi(args[2]));
        SetConsoleOutputCP(shownCodePage);
    }
    PrintBanner(false, text);
    WriteText(text, kResultFormat, code, code, shownCodePage, static_cast<WCHAR>(code));
    if (static_cast<UINT>(code) > kLargestQuietCode && CanShowBox())
        MessageBoxW(nullptr, text, kCaption, MB_OK);

    LocalFree(args);
    // The console is left with the code page it had when the program started.
    SetConsoleOutputCP(startCodePage);
    ExitProcess(0);
}
