// The terminal on POSIX systems.
#include "plinkard/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "plinkard/interrupt.h"

namespace plk::cli {

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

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
  // is taken from standard input. A signal (Ctrl-C) ends the wait: it breaks
  // a poll under way (the handler has no SA_RESTART), and one that comes
  // just before a poll is seen within one poll's time by the check of the
  // flag, so the prompt never waits on after it.
  constexpr int kPollMs = 100;
  for (;;) {
    if (Interrupted() != 0) break;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&in, 1, kPollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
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
