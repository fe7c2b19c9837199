// Status fields: error texts for socket and system errors, and the writers of
// ErrorText and MessageText.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "status/format_check.h"
#include "status/messages.h"

namespace plk {

// Picks the text by ErrorCode (code 0 first stores the socket library's last
// error in ErrorCode), leaves the bare text in ErrorText and returns
// MessageText holding "[C%d]:%s".
const char* WinsockErrorText(int code);

// The system's text for the last system error, in MessageText; when the
// system has none, MessageText keeps what it held. Does not touch ErrorCode.
const char* SystemErrorText();

// The bare text for a Windows Sockets number, or nullptr when the table has
// none (the caller then uses the digits).
const char* SocketErrorName(int code);

// "[C%d]:%s" for code into dst, as WinsockErrorText composes it, but
// touching none of the status fields.
void FormatSocketError(std::span<char> dst, int code);

// Formats a row of the message table into ErrorText / MessageText, cut
// safely (status/text.h says how). The arguments are not checked: callers
// whose row is known where they are compiled use SetErrorText<id> and
// SetMessageText<id> below.
void SetErrorTextDynamic(Msg id, ...);
void SetMessageTextDynamic(Msg id, ...);

// For a failure that sets no ErrorText: the text (row id) and the number
// that fnGetErrorText gives the host for the call under way. ErrorText,
// ErrorCode and the log stay as they were, as every step after this one
// and every log line expects; a later ErrorText of the same call takes
// over again.
void ReportWithoutStatusDynamic(int code, Msg id, ...);

// Fails the build where Arg, the argument at index, does not fit its
// conversion in row id's format.
template <Msg id, std::size_t index, typename Arg>
consteval void CheckMessageArgument() {
  constexpr format_check::Conversions kTaken = format_check::Parse(MessageFormatOf(id));
  if constexpr (index < kTaken.count) {
    static_assert(format_check::Fits<Arg>(kTaken.items[index]),
                  "message argument: its type does not fit its conversion in the message's format");
  }
}

template <Msg id, typename... Args, std::size_t... index>
consteval void CheckMessageArgumentsAt(std::index_sequence<index...>) {
  (CheckMessageArgument<id, index, Args>(), ...);
}

// Fails the build where Args are not what row id's format takes.
template <Msg id, typename... Args>
consteval void CheckMessageArguments() {
  constexpr format_check::Conversions kTaken = format_check::Parse(MessageFormatOf(id));
  static_assert(kTaken.known, "message format: a conversion the argument check does not know");
  static_assert(kTaken.count == sizeof...(Args),
                "message arguments: their number differs from the conversions in the message's "
                "format");
  CheckMessageArgumentsAt<id, Args...>(std::index_sequence_for<Args...>{});
}

// Whether Args are what row id's format takes: for the rows of a table from
// which a call chooses at run time, checked where the table is defined.
template <Msg id, typename... Args>
consteval bool MessageTakes() {
  constexpr format_check::Conversions kTaken = format_check::Parse(MessageFormatOf(id));
  if (!kTaken.known || kTaken.count != sizeof...(Args)) return false;
  [[maybe_unused]] std::size_t index = 0;
  return (format_check::Fits<Args>(kTaken.items[index++]) && ...);
}

// SetErrorTextDynamic / SetMessageTextDynamic for a row named where the
// call is compiled: a call whose arguments do not fit the row does not build.
template <Msg id, typename... Args>
void SetErrorText(Args... args) {
  CheckMessageArguments<id, Args...>();
  SetErrorTextDynamic(id, args...);
}

template <Msg id, typename... Args>
void SetMessageText(Args... args) {
  CheckMessageArguments<id, Args...>();
  SetMessageTextDynamic(id, args...);
}

template <Msg id, typename... Args>
void ReportWithoutStatus(int code, Args... args) {
  CheckMessageArguments<id, Args...>();
  ReportWithoutStatusDynamic(code, id, args...);
}

}  // namespace plk
