/* Prints what Windows' file properties show of a program's version
 * resource, read through the version API as Explorer reads it:
 *
 *   file_version.exe <file>
 *
 * One line each, UTF-8: "fixed-file a.b.c.d" and "fixed-product a.b.c.d"
 * (the numbers), then "<name> <value>" for each string of the first
 * translation that is there (FileVersion, ProductVersion, ProductName,
 * FileDescription). Exit status 0; 1 for wrong arguments, 2 when the file
 * has no version resource. */
#include <windows.h>
/* after windows.h, which it builds on */
#include <shellapi.h>

#include <stdio.h>
#include <wchar.h>

static void print_utf8(const wchar_t* name, const wchar_t* value) {
    wchar_t line[1024];
    int length = _snwprintf(line, 1023, L"%ls %ls\n", name, value);
    if (length < 0) return;
    line[1023] = 0;
    char bytes[4096];
    int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, NULL, NULL);
    if (size > 1) fwrite(bytes, 1, (size_t)size - 1, stdout);
}

static void print_version(const wchar_t* name, DWORD high, DWORD low) {
    wchar_t text[64];
    _snwprintf(text, 63, L"%u.%u.%u.%u", HIWORD(high), LOWORD(high), HIWORD(low), LOWORD(low));
    text[63] = 0;
    print_utf8(name, text);
}

int main(void) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) return 1;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    if (!size) return 2;
    void* info = HeapAlloc(GetProcessHeap(), 0, size);
    if (!info || !GetFileVersionInfoW(argv[1], 0, size, info)) return 2;

    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (!VerQueryValueW(info, L"\\", (void**)&fixed, &length) || length < sizeof *fixed) return 2;
    print_version(L"fixed-file", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print_version(L"fixed-product", fixed->dwProductVersionMS, fixed->dwProductVersionLS);

    WORD* translation = NULL;
    if (VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&translation, &length) && length >= 4) {
        static const wchar_t* const names[] = {L"FileVersion", L"ProductVersion", L"ProductName",
                                               L"FileDescription"};
        for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
            wchar_t query[128];
            _snwprintf(query, 127, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], names[i]);
            query[127] = 0;
            wchar_t* value = NULL;
            if (VerQueryValueW(info, query, (void**)&value, &length) && length) print_utf8(names[i], value);
        }
    }
    HeapFree(GetProcessHeap(), 0, info);
    LocalFree(argv);
    return 0;
}
