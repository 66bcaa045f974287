// viewer_status.exe: the exit status of the program that owns the window
// "Client", asked of Windows itself, for the download's checks under Wine
// (scripts/windows-package.sh). A viewer started from its Start-menu
// shortcut has no parent that can wait for it: on a shortcut, Wine 10's
// `start /wait` returns at once with a status that is not the program's
// (its shell opens the shortcut's target through the shortcut's context
// menu, which hands no process back), as a double click in Explorer waits
// for nothing either.
//
// Looks for the window for up to 10 s, opens its process, prints
// "waiting PID PROGRAM" (the full path of the program's file) and flushes,
// then waits for the process to end and prints "status N". Exits with 0
// once it printed the status, with 1 when there was no such window or its
// process could not be opened or waited for.

#include <windows.h>

#include <cstdio>

int main()
{
    HWND window = nullptr;
    for (int tries = 0; tries < 100 && !window; ++tries) {
        window = FindWindowW(nullptr, L"Client");
        if (!window)
            Sleep(100);
    }
    DWORD pid = 0;
    if (!window || !GetWindowThreadProcessId(window, &pid))
        return 1;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return 1;
    wchar_t program[MAX_PATH];
    DWORD length = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, program, &length))
        program[0] = L'\0';
    std::printf("waiting %lu %ls\n", pid, program);
    std::fflush(stdout);
    DWORD status = 0;
    const bool ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &status);
    CloseHandle(process);
    if (!ended)
        return 1;
    std::printf("status %lu\n", status);
    return 0;
}
