; What the program keeps for the person who used it, removed with the program: the Credential
; Manager entries that grant access to the account (the session's tokens and name, each receiving
; identity's public key), the cookie file under %APPDATA%\Palvex, and the temporary folders a
; killed program left behind. The program names its entries "palvex/<key>" ("palvex-<profile>/<key>"
; with a profile), its settings folders Palvex and Palvex-<profile>, and its temporary folders
; pubkey_*, palvex_upload_* (temporary folder) and palvex_temp_* (Documents), each holding its
; .palvex-lock. Only the user running the uninstaller is reached: Windows keeps each user's
; credentials and folders to that user.
!include LogicLib.nsh

; Removes each folder PARENT\PATTERN that holds MARKER, so that a folder of another program with a
; name alike stays.
!macro PalvexRemoveFolders PARENT PATTERN MARKER
  ClearErrors
  FindFirst $R1 $R2 "${PARENT}\${PATTERN}"
  ${DoUntil} ${Errors}
    ${If} $R2 != ""
    ${AndIf} ${FileExists} "${PARENT}\$R2\${MARKER}"
      RMDir /r "${PARENT}\$R2"
    ${EndIf}
    ClearErrors
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
!macroend

Function un.PalvexForgetTheUser
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  ; The person's own folders, not those of all users; the uninstaller's own context is put back
  ; at the end (it differs from the person's when the uninstaller runs for all users).
  StrCpy $R6 $APPDATA
  SetShellVarContext current
  ${If} $R6 == $APPDATA
    StrCpy $R6 "current"
  ${Else}
    StrCpy $R6 "all"
  ${EndIf}

  ; CredEnumerateW(filter, 0, &count, &credentials); each CREDENTIALW starts with Flags, Type and
  ; TargetName.
  System::Call 'advapi32::CredEnumerateW(w "palvex*", i 0, *i .R1, *p .R2) i .R0'
  ${If} $R0 != 0
    IntOp $R3 0 + 0
    ${DoWhile} $R3 < $R1
      IntPtrOp $R4 $R3 * 8
      IntPtrOp $R4 $R2 + $R4
      System::Call '*$R4(p .R5)'
      System::Call '*$R5(i, i .R4, w .R5)'
      System::Call 'advapi32::CredDeleteW(w R5, i R4, i 0)'
      IntOp $R3 $R3 + 1
    ${Loop}
    System::Call 'advapi32::CredFree(p R2)'
  ${EndIf}

  !insertmacro PalvexRemoveFolders "$APPDATA" "Palvex" ".cookies"
  !insertmacro PalvexRemoveFolders "$APPDATA" "Palvex-*" ".cookies"
  !insertmacro PalvexRemoveFolders "$TEMP" "pubkey_*" ".palvex-lock"
  !insertmacro PalvexRemoveFolders "$TEMP" "palvex_upload_*" ".palvex-lock"
  !insertmacro PalvexRemoveFolders "$DOCUMENTS" "palvex_temp_*" ".palvex-lock"

  ${If} $R6 == "all"
    SetShellVarContext all
  ${EndIf}
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
