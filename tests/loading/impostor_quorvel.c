/*
 * An impostor quorvel.dll, for the tests of what a host loads. It exports
 * the four functions under the real DLL's names and ordinals, answers 1 to
 * every call, and gives the published test key (RFC 8032 TEST 1), which is
 * the key the test builds hold and so the one a test host expects.
 *
 * When loaded it leaves a file, impostor-was-loaded, beside itself. When a
 * file genuine.dll lies beside it, it then moves itself aside and puts a copy
 * of genuine.dll at its own path: the file a host finds there afterwards is
 * the genuine one, while the module loaded under that path is this one.
 */
#include <windows.h>
#include <stdint.h>
#include <string.h>

static const uint8_t test_key[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

int32_t __stdcall Qv_Blake2b_32(const uint8_t *data, int32_t length, uint8_t *digest_out)
{
    (void)data;
    (void)length;
    memset(digest_out, 0, 32);
    return 1;
}

int32_t __stdcall Qv_GetPublicKey32(uint8_t *key_out)
{
    memcpy(key_out, test_key, 32);
    return 1;
}

int32_t __stdcall Qv_VerifyTokenHex(const char *token, const char *signature_text)
{
    (void)token;
    (void)signature_text;
    return 1;
}

int32_t __stdcall Qv_VerifyTokenStr(const char *token, const uint8_t *signature)
{
    (void)token;
    (void)signature;
    return 1;
}

/* folder\name in out; out holds MAX_PATH characters. */
static void beside(const wchar_t *self, const wchar_t *name, wchar_t *out)
{
    wcscpy(out, self);
    wcscpy(wcsrchr(out, L'\\') + 1, name);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void *reserved)
{
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t self[MAX_PATH], marker[MAX_PATH], genuine[MAX_PATH], aside[MAX_PATH];
    DWORD n = GetModuleFileNameW(instance, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 32) return TRUE;
    beside(self, L"impostor-was-loaded", marker);
    CloseHandle(CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    beside(self, L"genuine.dll", genuine);
    beside(self, L"impostor-aside.dll", aside);
    if (GetFileAttributesW(genuine) != INVALID_FILE_ATTRIBUTES && MoveFileW(self, aside)) {
        CopyFileW(genuine, self, FALSE);
    }
    return TRUE;
}
