; The Windows installer of the viewer, for Debian's NSIS:
;   makensis -DVERSION=1.0.1 -DSTAGE=<installed tree> -DOUTFILE=<setup.exe> installer.nsi
; (windows/package.cmake runs it). A 64-bit installer into Program Files; a
; Start-menu shortcut that starts the viewer in "Documents\Quillvane", where
; the installer leaves a copy of the example settings file for the viewer
; to read (a copy the user already has is kept). /S installs silently; the
; uninstaller (Uninstall.exe, or "Apps" in Settings) removes all but the
; user's settings.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillvane"
!define SHORTCUT "$SMPROGRAMS\Quillvane\Quillvane viewer.lnk"
!define SETTINGS "$DOCUMENTS\Quillvane"

Name "Quillvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quillvane"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Quillvane viewer"
    SetOutPath "$INSTDIR"
    File "${STAGE}\QuillvaneCli.exe"
    File "${STAGE}\QuillvaneCli.txt"
    File "${STAGE}\README.md"
    File "${STAGE}\LICENSE"
    File /r "${STAGE}\licenses"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    CreateDirectory "${SETTINGS}"
    IfFileExists "${SETTINGS}\QuillvaneCli.txt" settings_kept
        CopyFiles /SILENT "$INSTDIR\QuillvaneCli.txt" "${SETTINGS}"
    settings_kept:

    ; A shortcut starts its program in the output path current when it is
    ; made: the settings folder.
    CreateDirectory "$SMPROGRAMS\Quillvane"
    SetOutPath "${SETTINGS}"
    CreateShortcut "${SHORTCUT}" "$INSTDIR\QuillvaneCli.exe"

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quillvane ${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Quillvane developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there, by name: a folder the user chose
; may hold other files, which stay.
Section "Uninstall"
    Delete "${SHORTCUT}"
    RMDir "$SMPROGRAMS\Quillvane"
    Delete "$INSTDIR\QuillvaneCli.exe"
    Delete "$INSTDIR\QuillvaneCli.txt"
    Delete "$INSTDIR\README.md"
    Delete "$INSTDIR\LICENSE"
    RMDir /r "$INSTDIR\licenses"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
