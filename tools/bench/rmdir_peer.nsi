; The benchmark's NSIS peer (not shipped): a silent program without a window that removes the
; folder given as /D=FOLDER (the last argument, unquoted, as NSIS reads it) with RMDir /r, as an
; NSIS-built uninstaller removes its install folder. Exit code 0 when the folder is gone, 1 when
; it is left, 2 without a folder. scripts/bench.sh builds it with makensis, once per target:
;   makensis -DTARGET=amd64-unicode -DOUTFILE=rmdir_peer.exe rmdir_peer.nsi
;   makensis -DTARGET=x86-unicode -DOUTFILE=rmdir_peer.exe rmdir_peer.nsi
Unicode true
!ifndef TARGET
  !define TARGET amd64-unicode
!endif
!ifndef OUTFILE
  !define OUTFILE rmdir_peer.exe
!endif
Target ${TARGET}
Name "RMDir peer"
OutFile "${OUTFILE}"
SilentInstall silent
RequestExecutionLevel user
ShowInstDetails nevershow

Section
  StrCmp $INSTDIR "" 0 +3
    SetErrorLevel 2
    Quit
  RMDir /r "$INSTDIR"
  IfFileExists "$INSTDIR\*.*" 0 +2
    SetErrorLevel 1
SectionEnd
