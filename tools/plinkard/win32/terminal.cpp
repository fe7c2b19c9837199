// The terminal on Windows: a console, not a file or a pipe.
#include "plinkard/terminal.h"

#include <io.h>
#include <windows.h>

namespace plk::cli {

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int TerminalColumns(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(handle, &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool ReadHiddenLine(const char* prompt, std::size_t max_size, std::string* line) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  const bool have_mode = in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &before) != 0;
  if (have_mode)
    ::SetConsoleMode(in, (before & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                             ENABLE_PROCESSED_INPUT);
  line->clear();
  bool ended = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line->size() < max_size) *line += static_cast<char>(c);
  }
  if (have_mode) ::SetConsoleMode(in, before);
  // The echo was off, so the line end typed was not shown either.
  std::fputc('\n', stderr);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ended;
}

}  // namespace plk::cli
