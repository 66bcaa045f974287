#!/usr/bin/env bash
# Checks the Windows download under Wine: the zip's contents; then the
# installer as a user runs it: a silent install (/S) into Program Files, the
# Start-menu shortcut starting the viewer in "Documents\Quillvane" with the
# example settings file there (pointed at a local companion server, the
# viewer must connect and end on ESC with status 0), and a silent uninstall
# that leaves nothing of the program behind. Prints a line per step; exits
# non-zero at the first step that fails.
#
# Run by scripts/windows.sh inside its Wine prefix, on its private display:
#   scripts/windows-package.sh WINDOWS_BUILD_DIR
# with WINE, WINESERVER, WINEPREFIX and BUILD_DIR (the Linux build, for the
# server) set.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WINDOWS_BUILD=$1
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WINDOWS_BUILD/CMakeCache.txt")"
ZIP="$WINDOWS_BUILD/quillvane-$VERSION-win64.zip"
SETUP="$WINDOWS_BUILD/quillvane-$VERSION-win64-setup.exe"
# Every library linked into the viewer has its licence in licenses/.
LICENSED=(libjpeg-turbo libpng1.6 tiff openjpeg2 opencv libz-mingw-w64 mingw-w64-common mingw-w64-x86-64-dev
    gcc-mingw-w64-base)

step()
{
    echo "windows-package.sh: $*"
}

fail()
{
    echo "windows-package.sh: FAILED: $*" >&2
    exit 1
}

check_zip()
{
    [[ -f $ZIP ]] || fail "no $ZIP"
    local top="quillvane-$VERSION-win64" names name
    names="$(python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$ZIP")"
    for name in QuillvaneCli.exe QuillvaneCli.txt README.md LICENSE licenses/opencv/LICENSE; do
        grep -qx "$top/$name" <<<"$names" || fail "the zip lacks $top/$name"
    done
    for name in "${LICENSED[@]}"; do
        grep -qx "$top/licenses/$name/debian-copyright" <<<"$names" || fail "the zip lacks the licence of $name"
    done
    name="$(grep -vE "^$top/(QuillvaneCli\.exe|QuillvaneCli\.txt|README\.md|LICENSE|licenses/.*)$" <<<"$names" || true)"
    [[ -z $name ]] || fail "the zip holds more than the download: $name"
    step "$(basename "$ZIP"): $(stat -c %s "$ZIP") bytes, $(wc -l <<<"$names") entries, every licence"
}

# Where the Windows paths of the installed program are in the prefix.
windows_folders()
{
    local user
    user="$("$WINE" cmd /c echo %USERNAME% 2>/dev/null | tr -d '\r')"
    PROGRAM="$WINEPREFIX/drive_c/Program Files/Quillvane"
    USER_DIR="$WINEPREFIX/drive_c/users/$user"
    MENU="$USER_DIR/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillvane"
    SETTINGS="$USER_DIR/Documents/Quillvane"
    SHORTCUT="C:\\users\\$user\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quillvane\\Quillvane viewer.lnk"
}

registered()
{
    "$WINE" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillvane' >/dev/null 2>&1
}

install_silently()
{
    [[ -f $SETUP ]] || fail "no $SETUP"
    "$WINE" "$SETUP" /S || fail "the installer ended with status $?"
    local file
    for file in QuillvaneCli.exe QuillvaneCli.txt README.md LICENSE Uninstall.exe licenses/opencv/LICENSE; do
        [[ -f $PROGRAM/$file ]] || fail "not installed: C:\\Program Files\\Quillvane\\$file"
    done
    [[ -f "$MENU/Quillvane viewer.lnk" ]] || fail "no Start-menu shortcut"
    cmp -s "$SETTINGS/QuillvaneCli.txt" "$ROOT/docs/QuillvaneCli.txt" ||
        fail "no copy of the example settings in Documents\\Quillvane"
    registered || fail "not registered with Windows' installed programs"
    step "$(basename "$SETUP"): $(stat -c %s "$SETUP") bytes; installed silently, with its shortcut and settings"
}

server_saw_viewer()
{
    grep -q "viewer 127.0.0.1:[0-9]* connected" "$WORK_DIR/server.txt"
}

# What viewer_status.exe has said so far (Wine's CR LF made LF).
reported()
{
    tr -d '\r' <"$WORK_DIR/status.txt"
}

# The shortcut as a user starts it: the viewer reads the settings in its
# working folder, which the test points at a local server. Its exit status
# is asked of Windows (viewer_status.exe), not taken from `start /wait`:
# started from a shortcut, the program is no child of start (under Wine 10
# start returns at once, with a status of its own), as it is no child of
# Explorer after a double click.
start_from_shortcut()
{
    WORK_DIR="$(mktemp -d /tmp/quillvane-windows-package-XXXXXX)"
    trap end_window_test EXIT
    "$BUILD_DIR/QuillvaneSrv" --source pattern --size 320x240 --framing raw --address 127.0.0.1 --port 0 \
        2>"$WORK_DIR/server.txt" &
    server_pid=$!
    local port
    port="$(reported_port "$WORK_DIR/server.txt" "$server_pid")" ||
        fail "the server did not start listening: $(cat "$WORK_DIR/server.txt")"
    sed -i "s/^27254\$/$port/" "$SETTINGS/QuillvaneCli.txt"

    "$WINE" start "$SHORTCUT" || fail "start could not open the shortcut (status $?)"
    press_in_window space || fail "the shortcut brought up no window \"Client\""
    wait_for 20 server_saw_viewer || fail "the viewer from the shortcut never reached the server on port $port"
    "$WINE" "$WINDOWS_BUILD/viewer_status.exe" >"$WORK_DIR/status.txt" 2>/dev/null &
    viewer_pid=$!
    wait_for 20 grep -q '^waiting ' "$WORK_DIR/status.txt" ||
        fail "viewer_status.exe found no viewer to wait for: $(reported)"
    local program
    program="$(reported | sed -n 's/^waiting [0-9]* //p')"
    [[ $program == "C:\Program Files\Quillvane\QuillvaneCli.exe" ]] ||
        fail "the shortcut started $program, not the installed viewer"
    press_in_window Escape || fail "no window \"Client\" to type ESC into"
    wait_for 20 viewer_ended || fail "the viewer did not end on ESC"
    wait "$viewer_pid" || fail "viewer_status.exe could not wait for the viewer: $(reported)"
    viewer_pid=
    local status
    status="$(reported | sed -n 's/^status //p')"
    [[ $status == 0 ]] || fail "the viewer ended with status $status after ESC"
    step "the shortcut started the viewer in Documents\\Quillvane: it read the settings there, connected, ended on ESC with status 0"
}

# The uninstaller copies itself away and returns at once; its copy then
# removes the program.
uninstall_silently()
{
    "$WINE" "$PROGRAM/Uninstall.exe" /S || fail "the uninstaller ended with status $?"
    wait_for 30 test ! -e "$PROGRAM" || fail "still there after the uninstall: $(find "$PROGRAM" | head)"
    [[ ! -e $MENU ]] || fail "the Start-menu folder is still there"
    ! registered || fail "still registered with Windows' installed programs"
    [[ -f $SETTINGS/QuillvaneCli.txt ]] || fail "the uninstall removed the user's settings"
    step "uninstalled silently: program, shortcut and registration gone; the user's settings kept"
}

check_zip
windows_folders
install_silently
start_from_shortcut
uninstall_silently
