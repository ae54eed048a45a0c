// Test helper: asks Windows whether a file's Authenticode signature holds, as Explorer's Digital
// Signatures page does: WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2, with no user
// interface and no revocation check (a test certificate names no revocation list).
//   trustprobe.exe FILE
// Prints the result as eight hex digits: 00000000 for a good signature from a trusted root,
// 800b0109 (CERT_E_UNTRUSTEDROOT) for a good one whose root this system does not trust, 800b0100
// (TRUST_E_NOSIGNATURE) for none at all, 80096010 (TRUST_E_BAD_DIGEST) for a file changed after it
// was signed. Exits 2 when used wrongly.
#include <windows.h>

#include <softpub.h>
#include <stdio.h>
#include <wintrust.h>

int wmain(int argc, WCHAR** argv)
{
    if (argc != 2) {
        fputs("usage: trustprobe.exe FILE\n", stderr);
        return 2;
    }
    WINTRUST_FILE_INFO file {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = argv[1];
    WINTRUST_DATA trust {};
    trust.cbStruct = sizeof trust;
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &trust);
    // The verification keeps state until it is closed.
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &trust);
    printf("%08lx\n", static_cast<unsigned long>(result));
    return 0;
}
