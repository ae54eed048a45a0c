// Test helper: reads an executable's resources back through the platform's own functions and
// prints them as one line of JSON:
//   resprobe.exe PATH
// The version record comes from GetFileVersionInfoW and VerQueryValueW, the icon from LoadImageW
// and from its icon group, the manifest from FindResourceW.
#include <windows.h>

#include <stdio.h>

#include "json.h"

namespace {

// Every string a version record may hold by Windows' own documentation, and this one's language.
constexpr LPCWSTR kStringNames[]
    = {L"Comments", L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
        L"LegalTrademarks", L"OriginalFilename", L"PrivateBuild", L"ProductName", L"ProductVersion", L"SpecialBuild"};
// Language 0409 and code page 04E4 in hexadecimal, which the translations list prints in decimal
// as [1033, 1252]. Strings filed under another pair are not found.
constexpr LPCWSTR kStringTable = L"\\StringFileInfo\\040904E4\\";

// The layout of an icon group resource (not declared by the headers).
#pragma pack(push, 2)
struct IconGroupEntry {
    // A width or height of 0 stands for 256 pixels, and is printed as the 0 it is.
    BYTE width, height, colorCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
// Packing to two bytes puts the first entry at offset 6 and makes each entry 14 bytes long.
// Default alignment would pad both and misread the resource.
struct IconGroup {
    WORD reserved, type, count;
    // Really count entries, which follow one another in the resource.
    IconGroupEntry entries[1];
};
#pragma pack(pop)

// The pointer leads into the loaded module, so nobody frees it and it lasts as long as the module
// stays loaded. A resource that is not found gives null and a size of 0.
const void* Resource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD* size)
{
    HRSRC found = FindResourceW(module, name, type);
    *size = found ? SizeofResource(module, found) : 0;
    return found ? LockResource(LoadResource(module, found)) : nullptr;
}

void PrintVersionRecord(LPCWSTR path)
{
    // The pointers VerQueryValueW hands out below lead into this buffer. Being static, it takes no
    // 64 KB from the stack.
    static BYTE record[65536];
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0 || size > sizeof record || !GetFileVersionInfoW(path, 0, size, record)) {
        printf("\"version\": null");
        return;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    VerQueryValueW(record, L"\\", reinterpret_cast<void**>(&fixed), &length);
    // Each version is two DWORDs, high word first: 0x00010002 and 0x00030004 print as 1.2.3.4.
    printf("\"version\": {\"file\": \"%u.%u.%u.%u\", \"product\": \"%u.%u.%u.%u\", \"type\": %lu, \"os\": %lu, "
           "\"flags\": %lu",
        HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
        LOWORD(fixed->dwFileVersionLS), HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
        HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS), fixed->dwFileType, fixed->dwFileOS,
        fixed->dwFileFlags & fixed->dwFileFlagsMask);

    WORD* translations = nullptr;
    VerQueryValueW(record, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length);
    printf(", \"translations\": [");
    // The length is in bytes, four to each pair of language and code page, so 8 bytes give two
    // pairs.
    for (UINT i = 0; i < length / 4; ++i)
        printf("%s[%u, %u]", i ? ", " : "", translations[2 * i], translations[2 * i + 1]);

    printf("], \"strings\": {");
    bool first = true;
    for (LPCWSTR name : kStringNames) {
        // The longest query, for OriginalFilename, takes 25 + 16 characters and the terminator.
        WCHAR query[64];
        wsprintfW(query, L"%s%s", kStringTable, name);
        WCHAR* value = nullptr;
        // A string the record lacks is left out, not printed as null, so the comma depends on what
        // was printed before and not on the loop's position.
        if (!VerQueryValueW(record, query, reinterpret_cast<void**>(&value), &length) || value == nullptr)
            continue;
        printf("%s", first ? "" : ", ");
        first = false;
        PrintJsonString(stdout, name, lstrlenW(name));
        printf(": ");
        PrintJsonString(stdout, value, lstrlenW(value));
    }
    printf("}}");
}

void PrintIcon(HMODULE module)
{
    printf("\"icon\": ");
    DWORD size = 0;
    const auto* group = static_cast<const IconGroup*>(Resource(module, L"GLYPHNUM", RT_GROUP_ICON, &size));
    if (group == nullptr) {
        printf("null");
        return;
    }
    printf("{\"entries\": [");
    for (WORD i = 0; i < group->count; ++i) {
        const IconGroupEntry& entry = group->entries[i];
        printf("%s{\"width\": %u, \"height\": %u, \"colors\": %u, \"bits\": %u}", i ? ", " : "", entry.width,
            entry.height, entry.colorCount, entry.bitCount);
    }

    // The picture Windows would pick for 32 x 32, as it stands in the file.
    const int id = LookupIconIdFromDirectoryEx(
        reinterpret_cast<BYTE*>(const_cast<IconGroup*>(group)), TRUE, 32, 32, LR_DEFAULTCOLOR);
    // This call overwrites size with the image's own length. If there is no image, the hex string
    // stays empty.
    const auto* image = static_cast<const BYTE*>(Resource(module, MAKEINTRESOURCEW(id), RT_ICON, &size));
    printf("], \"image\": \"");
    for (DWORD i = 0; image && i < size; ++i)
        printf("%02x", image[i]);

    int width = 0;
    int height = 0;
    // Loaded without LR_SHARED, the icon is this function's to destroy. If loading fails, the size
    // printed is [0, 0].
    if (HICON icon = static_cast<HICON>(LoadImageW(module, L"GLYPHNUM", IMAGE_ICON, 32, 32, 0))) {
        ICONINFO info {};
        BITMAP bitmap {};
        if (GetIconInfo(icon, &info) && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
            width = bitmap.bmWidth;
            height = bitmap.bmHeight;
        }
        // GetIconInfo creates both bitmaps for the caller, so they are deleted apart from the
        // icon.
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        DestroyIcon(icon);
    }
    printf("\", \"loaded\": [%d, %d]}", width, height);
}

void PrintManifest(HMODULE module)
{
    DWORD size = 0;
    const auto* text
        = static_cast<const char*>(Resource(module, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST, &size));
    printf("\"manifest\": ");
    if (text == nullptr) {
        printf("null");
        return;
    }
    static WCHAR wide[65536];
    // The resource has no terminator to rely on, so its size bounds the conversion, and the
    // returned count bounds the printing. A failed conversion returns 0 and prints an empty
    // string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), wide, ARRAYSIZE(wide));
    PrintJsonString(stdout, wide, length);
}

} // namespace

int wmain(int argc, WCHAR** argv)
{
    if (argc != 2) {
        fputs("usage: resprobe.exe PATH\n", stderr);
        return 2;
    }
    // As a data file the module is only mapped: none of its code runs.
    HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        fprintf(stderr, "resprobe.exe: cannot load %ls: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    // Each function prints one member without a comma around it; the separators belong here. A
    // missing resource prints null, and the exit code is still 0.
    putchar('{');
    PrintVersionRecord(argv[1]);
    printf(", ");
    PrintIcon(module);
    printf(", ");
    PrintManifest(module);
    printf("}\n");
    return 0;
}
