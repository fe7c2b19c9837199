{ The Free Pascal host of the language tests: the unit of docs/api.md as
  printed (extracted into plinkard.pas beside this file), one day's calls.
  Prints each call's result and, after each failure, what fnGetErrorText
  reads; run_language_host.py checks the lines and every byte. }
program host;

{$MODE DELPHI}

uses
  SysUtils, Plinkard;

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
end.
