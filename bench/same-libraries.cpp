// The start-up benchmark's floor: a program that ends at once, yet imports the same functions from
// the same libraries as Glyphnum.exe, so that Windows loads and binds the same DLLs for it.
#include <windows.h>

#include <shellapi.h>

extern "C" __declspec(dllimport) int __cdecl _wtoi(LPCWSTR text);

// Always false, but the compiler cannot know it: the calls below stay, and so do their imports.
volatile bool never;

extern "C" DWORD WINAPI ToolMain()
{
    if (never) {
        WCHAR text[16];
        DWORD count = 0;
        int arguments = 0;
        char bytes[4];
        const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        LocalFree(CommandLineToArgvW(GetCommandLineW(), &arguments));
        SetConsoleOutputCP(GetConsoleOutputCP() + static_cast<UINT>(_wtoi(text)));
        wvsprintfW(text, text, nullptr);
        CharUpperW(text);
        WriteConsoleW(output, text, 1, &count, nullptr);
        WideCharToMultiByte(CP_ACP, static_cast<DWORD>(GetLastError()), text, 1, bytes, 4, nullptr, nullptr);
        WriteFile(output, bytes, 1, &count, nullptr);
        SetConsoleCtrlHandler(nullptr, TRUE);
        SwitchToThread();
        GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, text, sizeof text, nullptr);
        MessageBoxW(nullptr, text, text, MB_OK);
    }
    ExitProcess(0);
}
