{ The Free Pascal host of the language tests: the unit of docs/api.md as
  printed (extracted into plinkard.pas beside this file), one day's calls.
  Prints each call's result and, after each failure, what fnGetErrorText
  reads; run_language_host.py checks the lines and every byte. Last, the
  unit's ToCodePage on the UTF-8 names of names.txt, into code page 1252
  as a Windows host's CP_ACP would be: the bytes, or that it cannot. }
program host;

{$MODE DELPHI}

uses
  cwstring, SysUtils, Plinkard;

procedure Show(const Name: string; Result: Integer);
begin
  WriteLn(Name, ' ', Result);
end;

procedure ShowError;
var
  Why: array[0..255] of AnsiChar;
  Code: Integer;
begin
  Code := fnGetErrorText(Why, SizeOf(Why));
  WriteLn('error ', Code, ' ', StringReplace(AnsiString(PAnsiChar(@Why[0])), #10, '\n',
    [rfReplaceAll]));
end;

procedure ShowConversions;
var
  Names: Text;
  Name, Converted: RawByteString;
  Hex: string;
  I: Integer;
begin
  Assign(Names, 'names.txt');
  Reset(Names);
  while not Eof(Names) do
  begin
    ReadLn(Names, Name);
    if ToCodePage(Name, 1252, Converted) then
    begin
      Hex := '';
      for I := 1 to Length(Converted) do
        Hex := Hex + IntToHex(Ord(Converted[I]), 2);
      WriteLn('ToCodePage ', Hex);
    end
    else
      WriteLn('ToCodePage cannot');
  end;
  Close(Names);
end;

var
  LastDone: Double = -1;
  LastTotal: Double = 0;
  Fell: Boolean = False;
  Reached: Integer = -1;

function StopAtThird(Direction: Integer; Done, Total: Double; Resends: Integer): Integer; stdcall;
begin
  if Done >= 300000 then Result := 1 else Result := 0;
end;

function Follow(Direction: Integer; Done, Total: Double; Resends: Integer): Integer; stdcall;
begin
  if Done < LastDone then Fell := True;
  LastDone := Done;
  LastTotal := Total;
  Result := 0;
end;

{ fnCancel from inside the call, as a signal handler or a Cancel button
  reached through the function would call it. }
function CancelAtStart(Direction: Integer; Done, Total: Double; Resends: Integer): Integer;
  stdcall;
begin
  if (Direction = 0) and (Reached = -1) then Reached := fnCancel;
  Result := 0;
end;

{ A download stopped by the progress function, the same download whole
  with its figures, an upload stopped by fnCancel. }
procedure ProgressAndCancel(const User, Password: AnsiString);
var
  R: Integer;
begin
  fnSetProgress(StopAtThird);
  Show('fnOpenSocket', fnOpenSocket(PAnsiChar(User), PAnsiChar(Password), 1));
  Show('progress', fnRecvFile('BIG', 'big.bin'));
  ShowError;
  Show('fnOpenSocket', fnOpenSocket(PAnsiChar(User), PAnsiChar(Password), 1));
  fnSetProgress(Follow);
  R := fnRecvFile('BIG', 'big.bin');
  WriteLn('progress ', R, ' ', Trunc(LastDone), ' ', Trunc(LastTotal), ' ', Ord(Fell));
  fnSetProgress(CancelAtStart);
  R := fnSendFile('bigup.bin');
  WriteLn('cancel ', R, ' ', Reached);
  ShowError;
  Show('fnSetProgress', fnSetProgress(nil));
  fnCloseSocket;
end;

var
  User, Password: AnsiString;
begin
  User := AnsiString(ParamStr(1));
  Password := AnsiString(ParamStr(2));
  Show('fnLogFileDesc', fnLogFileDesc('host.log'));
  Show('fnPackFile', fnPackFile('info.txt', 'out.pkg'));
  Show('fnOpenSocket', fnOpenSocket(PAnsiChar(User), 'wrong', 1));
  ShowError;
  Show('fnSendFile', fnSendFile('upload.bin'));
  ShowError;
  Show('fnOpenSocket', fnOpenSocket(PAnsiChar(User), PAnsiChar(Password), 1));
  Show('fnSendFile', fnSendFile('upload.bin'));
  Show('fnSendFile', fnSendFile('out.pkg'));
  Show('fnRecvFile', fnRecvFile('DOC', 'doc.bin'));
  Show('fnRecvFile', fnRecvFile('DOC', 'again.bin'));
  Show('fnSendFile', fnSendFile('missing.bin'));
  ShowError;
  Show('fnCloseSocket', fnCloseSocket);
  Show('fnRecvUnPackFile', fnRecvUnPackFile(PAnsiChar(User), PAnsiChar(Password), 1, 'PKG',
    'pkg.lst', 'nowhere', nil, nil));
  ShowError;
  Show('fnRecvUnPackFile', fnRecvUnPackFile(PAnsiChar(User), PAnsiChar(Password), 1, 'PKG',
    'pkg.lst', 'in', '', ''));
  ProgressAndCancel(User, Password);
  ShowConversions;
end.
