/* Creates the file that KELVANE_DETACH_MARK names when it is detached
   from a process that ends, as every DLL's detach code runs then. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_DETACH) {
        wchar_t path[MAX_PATH];
        if (GetEnvironmentVariableW(L"KELVANE_DETACH_MARK", path, MAX_PATH)) {
            HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
    }
    return TRUE;
}
