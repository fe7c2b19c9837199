// The terminal on POSIX systems.
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "plinkard/terminal.h"

namespace plk::cli {

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool ReadHiddenLine(const char* prompt, std::size_t max_size, std::string* line) {
  termios before{};
  const bool have_mode = ::tcgetattr(STDIN_FILENO, &before) == 0;
  if (have_mode) {
    termios hidden = before;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
  }
  // Only now: what is typed after the prompt appears is never echoed, nor
  // flushed away by the change of mode.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  line->clear();
  bool ended = false;
  // One byte at a time straight from the descriptor: nothing past the line
  // is taken from standard input, and a signal (Ctrl-C) ends the wait, as
  // the handler is installed without SA_RESTART.
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n != 1) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (line->size() < max_size) *line += c;
  }
  if (have_mode) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  if (!ended) std::fputc('\n', stderr);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ended;
}

}  // namespace plk::cli
