// The terminal: whether a standard stream is an interactive one (the
// progress line is drawn only there, a password is asked for only there),
// and reading a line from it without echo.
#pragma once

#include <cstdio>
#include <string>

namespace plk::cli {

bool IsTerminal(std::FILE* stream);

// The width in columns of the terminal stream is shown on, or 0 when that
// is not known (not a terminal).
int TerminalColumns(std::FILE* stream);

// Writes prompt on stderr, reads one line from standard input with the
// terminal's echo off (restored before it returns, however it returns) and
// ends the prompt's line. The line without its line end in *line, at most
// max_size bytes of it kept; false when input ended before a line end or a
// signal broke into the wait.
bool ReadHiddenLine(const char* prompt, std::size_t max_size, std::string* line);

}  // namespace plk::cli
