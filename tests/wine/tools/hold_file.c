/* Holds a file open without sharing it with anyone, as a backup or sync
 * tool does, so that no other process may read, write, rename or delete it:
 *
 *   hold_file.exe <file> <marker> <milliseconds>
 *
 * Creates <marker> once the file is held, and lets go of the file
 * <milliseconds> after the test has removed the marker. Exit status 0; 1 for
 * wrong arguments, 2 when the file cannot be opened, 3 when the marker
 * cannot be made. */
#include <windows.h>
/* after windows.h, which it builds on */
#include <shellapi.h>

#include <wchar.h>

int main(void) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 4) return 1;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 2;
    HANDLE marker = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (marker == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(marker);
    while (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) Sleep(10);
    Sleep((DWORD)wcstoul(argv[3], NULL, 10));
    CloseHandle(file);
    LocalFree(argv);
    return 0;
}
