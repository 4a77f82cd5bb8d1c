; Kelvane's per-user installer for 64-bit Windows (NSIS 3, built on Linux by
; make-installer.sh from the portable folder that build-windows.sh makes).
;
; Defines it expects (make-installer.sh passes them):
;   VERSION   the program's version, x.y.z (the CMake project's)
;   FILES     an include file: SetOutPath and File lines for the portable folder
;   UNFILES   an include file: Delete and RMDir lines for the same files
;   SIZE_KB   the installed size in KiB
;   ICON      the program's icon (.ico)
;   OUTFILE   where the installer is written
;
; Command line (besides NSIS's own /S and /D=folder, which must come last):
;   kelvane-setup.exe /AUTOSTART    start Kelvane at logon (HKCU Run value)
; A folder given with /D= or typed on the folder page that already holds
; other files, and no earlier install of Kelvane, gets \Kelvane appended, as
; browsing does: the installer never writes into another program's folder.
;   uninstall.exe /REMOVEDATA       also remove %APPDATA%\kelvane
; Exit status: 0 after a complete install or uninstall; 2 when Kelvane is
; running (nothing is changed); 1 when the user cancels on a page.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!ifndef VERSION | FILES | UNFILES | SIZE_KB | ICON | OUTFILE
  !error "make-installer.sh passes VERSION, FILES, UNFILES, SIZE_KB, ICON and OUTFILE"
!endif

!define PRODUCT "Kelvane"
!define EXE "kelvane.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program holds this mutex while it runs (one instance per logon session).
!define MUTEX "Local\kelvane_orvid_mutex"
; SYNCHRONIZE: enough to tell whether the mutex exists.
!define SYNCHRONIZE 0x00100000
!define ERROR_ACCESS_DENIED 5

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; An upgrade goes where the earlier install went.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "现在启动 Kelvane"
; Not ticked: the first start reads keys.txt only while no config.json
; exists, so a user who still has to place it must not be overtaken.
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!define MUI_FINISHPAGE_TEXT "Kelvane 已安装到 $INSTDIR。$\r$\n$\r$\n首次启动前，可把 keys.txt（每行一个 API 密钥）放进这个文件夹；也可以启动后在托盘图标菜单的“设置”中输入密钥。"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

; ---- Kelvane must not run while its files change ---------------------------

; Sets $0 to 1 when the program's mutex exists (access denied counts: the
; mutex is there), else 0.
!macro KELVANE_IS_RUNNING
  System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${MUTEX}") p .r1 ?e'
  Pop $2
  ${If} $1 P<> 0
    System::Call 'kernel32::CloseHandle(p r1)'
    StrCpy $0 1
  ${ElseIf} $2 = ${ERROR_ACCESS_DENIED}
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
!macroend

; Asks the user to quit Kelvane from its tray icon until it is gone, or ends
; with status 2 (a silent run ends at once: it cannot ask).
!macro KELVANE_WAIT_UNTIL_QUIT un
  Function ${un}WaitUntilKelvaneQuits
    Push $0
    Push $1
    Push $2
    retry:
    !insertmacro KELVANE_IS_RUNNING
    ${If} $0 <> 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Kelvane 正在运行。$\r$\n$\r$\n请先在通知区域的 Kelvane 图标上打开菜单，选择“退出”，然后点“重试”。" \
        /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
  FunctionEnd
!macroend
!insertmacro KELVANE_WAIT_UNTIL_QUIT ""
!insertmacro KELVANE_WAIT_UNTIL_QUIT "un."

; ---- the install folder --------------------------------------------------------

; Sets $0 to 1 when the folder on the stack holds an earlier install of
; Kelvane (its program and the uninstaller this installer writes), else 0.
Function IsKelvaneFolder
  Exch $1
  StrCpy $0 0
  ${If} ${FileExists} "$1\${EXE}"
  ${AndIf} ${FileExists} "$1\${UNINSTALLER}"
    StrCpy $0 1
  ${EndIf}
  Pop $1
FunctionEnd

; Sets $0 to 1 when the folder on the stack exists and holds anything.
Function IsNonEmptyFolder
  Exch $1
  Push $2
  Push $3
  StrCpy $0 0
  ClearErrors
  FindFirst $2 $3 "$1\*.*"
  ${IfNot} ${Errors}
    ${Do}
      ${If} $3 != "."
      ${AndIf} $3 != ".."
        StrCpy $0 1
        ${ExitDo}
      ${EndIf}
      FindNext $2 $3
    ${LoopUntil} ${Errors}
    FindClose $2
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; A folder of other files gets a folder of Kelvane's own inside it, and so
; does that one when it holds other files too (an unzipped portable copy,
; say): an earlier install's folder, an empty one or a new one is used as
; it is.
Function OwnInstallFolder
  Push $0
  ; "C:\Tools\" and "C:\Tools" alike.
  ${GetRoot} "$INSTDIR" $0
  ${If} "$INSTDIR" != "$0\"
  ${AndIf} "$INSTDIR" != "$0"
    StrCpy $0 "$INSTDIR" "" -1
    ${If} $0 == "\"
      StrCpy $INSTDIR "$INSTDIR" -1
    ${EndIf}
  ${EndIf}
  ${Do}
    Push "$INSTDIR"
    Call IsNonEmptyFolder
    ${If} $0 = 0
      ${ExitDo}
    ${EndIf}
    Push "$INSTDIR"
    Call IsKelvaneFolder
    ${If} $0 = 1
      ${ExitDo}
    ${EndIf}
    StrCpy $0 "$INSTDIR" "" -1
    ${If} $0 == "\"
      StrCpy $INSTDIR "$INSTDIR${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR "$INSTDIR\${PRODUCT}"
    ${EndIf}
  ${Loop}
  Pop $0
FunctionEnd

Function DirectoryLeave
  Call OwnInstallFolder
FunctionEnd

; ---- install -----------------------------------------------------------------

Section "Kelvane" SecProgram
  SectionIn RO
  ; Checked again here: the program may have been started while the pages showed.
  Call WaitUntilKelvaneQuits

  ; Files of this version replace those of an earlier one; the data folder
  ; (%APPDATA%\kelvane) and a keys.txt the user put here stay.
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0 \
    SW_SHOWNORMAL "" "${PRODUCT}"

  ; Start at logon only while its box is ticked (the section below).
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section /o "登录 Windows 时自动启动 Kelvane" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'
SectionEnd

Function .onInit
  Call WaitUntilKelvaneQuits
  ; /D= is in $INSTDIR by now; a silent install shows no folder page.
  Call OwnInstallFolder
  ; Ticked by /AUTOSTART, and on an upgrade when the earlier install starts at logon.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${Else}
    ReadRegStr $R1 HKCU "${RUN_KEY}" "${PRODUCT}"
    ${If} $R1 != ""
      !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---- uninstall ---------------------------------------------------------------

Section "un.Kelvane" UnSecProgram
  SectionIn RO
  Call un.WaitUntilKelvaneQuits

  ; Only the files this installer put here (a folder the user chose may hold
  ; others), plus keys.txt: it holds the keys in clear.
  !include "${UNFILES}"
  Delete "$INSTDIR\keys.txt"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd

Section /o "un.同时删除设置和日志（%APPDATA%\kelvane）" UnSecData
  RMDir /r "$APPDATA\kelvane"
SectionEnd

Function un.onInit
  Call un.WaitUntilKelvaneQuits
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecData}
  ${EndIf}
FunctionEnd
