Attribute VB_Name = "Quorvel"
' quorvel.dll from VBA (32-bit or 64-bit Office) or VB6.
'
' Import this module (File > Import File), put quorvel.dll in a folder that
' only administrators can write to, write that folder's full path after each
' Lib below (C:\Program Files\Quorvel\ here), and run Demo, or call
' CheckToken from your code. The DLL must have the host's bitness: the 32-bit
' quorvel.dll for 32-bit Office and VB6, the x64 one for 64-bit Office.
'
' The full path is what keeps another quorvel.dll out: given a bare name,
' Windows looks in the host program's folder, System32, the Windows folder,
' then the current directory (often the document's folder) and PATH, and
' loads the first it finds. It is only as safe as the folder: whoever can
' write there chooses the DLL, and with it the key, so no one but
' administrators may. Before any answer is believed, the DLL's key must be
' ExpectedKeyHex (CheckToken and DigestHex raise error 5 otherwise).
'
' In 32-bit hosts Declare binds each function by its decorated export name
' and calls with __stdcall; 64-bit Office (Win64) binds the plain names of
' the x64 DLL, which has one calling convention. No argument is a pointer
' held in a number (which would need LongPtr in 64-bit Office): VBA itself
' passes a ByRef Byte and a ByVal String as pointers of the process's
' width, and Long is the functions' 32-bit int32_t in both. Byte buffers go
' ByRef as their first element.
'
' A String passed ByVal reaches the DLL as a NUL-terminated copy in the
' system's ANSI code page, converted with "best fit": a full-width or
' accented "a" (U+FF41, U+0101) would reach it as a plain "a", and the DLL
' would answer for a token other than the one given. So the functions below
' take ASCII text only, the same bytes in every code page, and raise error 5
' for anything else, U+0000 included (the DLL would check only what comes
' before it). For a token beyond ASCII, declare the token ByRef As Byte and
' pass its UTF-8 bytes and a final 0, converted with
' WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, ...).
'
' One key only. A quorvel.dll holds one key, and each Declare names one DLL
' file for the process: a set of keys (the current one and the next) would
' need one DLL per key loaded by LoadLibraryEx from its folder and called
' through DispCallFunc with hand-built argument tables, where a wrong type or
' calling convention is no compile error but a crash or a silent wrong
' answer. This module does not do that. Rotate by update instead: when the
' signer changes keys, ship the new quorvel.dll and the new ExpectedKeyHex
' together (and re-sign outstanding tokens, or accept them elsewhere, e.g. in
' a host built from examples/checked_load.c with both keys).
Option Explicit

#If Win64 Then
Private Declare PtrSafe Function Qv_GetPublicKey32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "Qv_GetPublicKey32" (ByRef keyOut As Byte) As Long
Private Declare PtrSafe Function Qv_VerifyTokenHex Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "Qv_VerifyTokenHex" (ByVal token As String, ByVal signatureText As String) As Long
Private Declare PtrSafe Function Qv_VerifyTokenStr Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "Qv_VerifyTokenStr" (ByVal token As String, ByRef signature As Byte) As Long
Private Declare PtrSafe Function Qv_Blake2b_32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "Qv_Blake2b_32" (ByRef data As Byte, ByVal length As Long, ByRef digestOut As Byte) As Long
#ElseIf VBA7 Then
Private Declare PtrSafe Function Qv_GetPublicKey32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_GetPublicKey32@4" (ByRef keyOut As Byte) As Long
Private Declare PtrSafe Function Qv_VerifyTokenHex Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_VerifyTokenHex@8" (ByVal token As String, ByVal signatureText As String) As Long
Private Declare PtrSafe Function Qv_VerifyTokenStr Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_VerifyTokenStr@8" (ByVal token As String, ByRef signature As Byte) As Long
Private Declare PtrSafe Function Qv_Blake2b_32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_Blake2b_32@12" (ByRef data As Byte, ByVal length As Long, ByRef digestOut As Byte) As Long
#Else
Private Declare Function Qv_GetPublicKey32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_GetPublicKey32@4" (ByRef keyOut As Byte) As Long
Private Declare Function Qv_VerifyTokenHex Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_VerifyTokenHex@8" (ByVal token As String, ByVal signatureText As String) As Long
Private Declare Function Qv_VerifyTokenStr Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_VerifyTokenStr@8" (ByVal token As String, ByRef signature As Byte) As Long
Private Declare Function Qv_Blake2b_32 Lib "C:\Program Files\Quorvel\quorvel.dll" Alias "_Qv_Blake2b_32@12" (ByRef data As Byte, ByVal length As Long, ByRef digestOut As Byte) As Long
#End If

' The key your tokens are signed with, as 64 hex digits. This one is the
' published test key (RFC 8032 TEST 1) that test builds hold: replace it.
Private Const ExpectedKeyHex As String = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"

' True when signatureHex (128 hex digits) is a valid signature for token.
Public Function CheckToken(ByVal token As String, ByVal signatureHex As String) As Boolean
    RequireExpectedKey
    RequireAscii token
    RequireAscii signatureHex
    CheckToken = (Qv_VerifyTokenHex(token, signatureHex) = 1)
End Function

Public Function BuiltInKeyHex() As String
    Dim key(0 To 31) As Byte
    If Qv_GetPublicKey32(key(0)) = 1 Then BuiltInKeyHex = ToHex(key)
End Function

' The BLAKE2b-256 digest of text, which must be ASCII.
Public Function DigestHex(ByVal text As String) As String
    Dim data() As Byte, digest(0 To 31) As Byte
    RequireExpectedKey
    RequireAscii text
    ' A NUL on the end, so that even empty text has a first byte to pass.
    data = StrConv(text & vbNullChar, vbFromUnicode)
    If Qv_Blake2b_32(data(0), UBound(data), digest(0)) = 1 Then DigestHex = ToHex(digest)
End Function

' Raises error 5 unless the DLL loaded holds ExpectedKeyHex.
Private Sub RequireExpectedKey()
    If BuiltInKeyHex() <> ExpectedKeyHex Then
        Err.Raise 5, "Quorvel", "quorvel.dll does not hold the expected key: refused"
    End If
End Sub

' Raises error 5 unless every character of text is ASCII and not U+0000.
Private Sub RequireAscii(ByVal text As String)
    Dim i As Long, code As Long
    For i = 1 To Len(text)
        code = AscW(Mid$(text, i, 1))
        If code < 1 Or code > 127 Then
            Err.Raise 5, "Quorvel", "Character " & i & " is not ASCII, or is U+0000: " & _
                      "the DLL would not check the text given"
        End If
    Next i
End Sub

Private Function ToHex(ByRef bytes() As Byte) As String
    Dim i As Long
    For i = LBound(bytes) To UBound(bytes)
        ToHex = ToHex & Right$("0" & LCase$(Hex$(bytes(i))), 2)
    Next i
End Function

' The sample token, signed with the test key: valid only with a test build.
Public Sub Demo()
    Const SampleToken As String = "user=alice;role=reader;expires=2027-01-01"
    Const SampleSignature As String = "b3fcee9d9466cc0b3003668c53aeefeac23b890c7448be0aff3df730f3f2b366" & _
                                      "f22544d77b792185982629fb174cc0f7b75881125bdf26b9a3469afe23f35b0a"
    Debug.Print "built-in key: " & BuiltInKeyHex()
    Debug.Print "token:        " & SampleToken
    Debug.Print "signature:    " & IIf(CheckToken(SampleToken, SampleSignature), "valid", "INVALID")
    Debug.Print "blake2b-256:  " & DigestHex(SampleToken)
End Sub
