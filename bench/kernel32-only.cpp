// The start-up benchmark's lowest floor: a program that imports from kernel32 alone and ends at
// once. Set against the same-libraries floor, it shows what loading the other libraries costs.
#include <windows.h>

extern "C" DWORD WINAPI ToolMain()
{
    ExitProcess(0);
}
