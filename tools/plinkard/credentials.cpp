// Reading user ids and passwords.
#include "plinkard/credentials.h"

#include <cstdio>
#include <cstdlib>

#include "net/connection.h"
#include "plinkard/file_mode.h"
#include "plinkard/outcome.h"
#include "plinkard/terminal.h"

namespace plk::cli {
namespace {

constexpr std::size_t kLineMax = 1024;

// The first line of the file ("-": of standard input), without its line
// end. A password longer than any login can carry is read whole all the
// same, so that the warning about cutting it can be given. A file that
// others may read or write is refused: the password in it is not secret.
bool ReadFirstLine(const std::string& path, const char* what, std::string* line) {
  const bool standard_input = path == "-";
  if (standard_input && IsTerminal(stdin)) {
    // Typed, then: never shown.
    std::string prompt = what;
    prompt[0] = static_cast<char>(prompt[0] - 'a' + 'A');
    prompt += ": ";
    if (ReadHiddenLine(prompt.c_str(), kLineMax, line)) return true;
    std::fprintf(stderr, "plinkard: no %s typed\n", what);
    return false;
  }
  std::FILE* f = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "plinkard: cannot read %s file %s: %s\n", what, path.c_str(),
                 ErrnoReason().c_str());
    return false;
  }
  unsigned mode = 0;
  if (!standard_input && OthersMayAccess(f, &mode)) {
    std::fprintf(stderr,
                 "plinkard: refusing %s file %s: others may read or write it (mode %04o); "
                 "chmod 600 %s\n",
                 what, path.c_str(), mode, path.c_str());
    std::fclose(f);
    return false;
  }
  line->clear();
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n' && line->size() < kLineMax;) {
    *line += static_cast<char>(c);
  }
  if (!standard_input) std::fclose(f);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool ReadSecret(const std::optional<std::string>& file, const char* what, const char* variable,
                std::string* out, bool* found) {
  *found = false;
  if (file) {
    if (!ReadFirstLine(*file, what, out)) return false;
    *found = true;
  } else if (const char* env = std::getenv(variable); env != nullptr) {
    *out = env;
    *found = true;
  }
  return true;
}

// The option's value, or else the environment variable's.
std::optional<std::string> OptionOrEnvironment(const Invocation& inv, Option o,
                                               const char* variable) {
  if (auto value = inv.Value(o)) return value;
  if (const char* env = std::getenv(variable); env != nullptr) return std::string(env);
  return std::nullopt;
}

}  // namespace

bool ReadLogin(const Invocation& inv, Login* login) {
  const auto user = OptionOrEnvironment(inv, kOptUser, "PLINKARD_USER");
  if (!user) {
    std::fprintf(stderr, "plinkard: no user id: give --user USER or set PLINKARD_USER\n");
    return false;
  }
  login->user = *user;
  if (inv.Value(kOptPasswordFile) == "-" && inv.Value(kOptDialPasswordFile) == "-") {
    std::fprintf(stderr,
                 "plinkard: --password-file - and --dial-password-file - cannot both read "
                 "standard input\n");
    return false;
  }
  bool found = false;
  if (!ReadSecret(inv.Value(kOptPasswordFile), "password", "PLINKARD_PASSWORD", &login->password,
                  &found)) {
    return false;
  }
  if (!found && IsTerminal(stdin)) {
    const std::string prompt = "Password for " + Printable(login->user) + ": ";
    found = ReadHiddenLine(prompt.c_str(), kLineMax, &login->password);
    if (!found) {
      std::fprintf(stderr, "plinkard: no password typed\n");
      return false;
    }
  }
  if (!found) {
    std::fprintf(stderr,
                 "plinkard: no password: give --password-file FILE or set PLINKARD_PASSWORD\n");
    return false;
  }
  // The login request has fixed fields: longer texts are cut by the library.
  if (login->user.size() > static_cast<std::size_t>(kLoginUserSize)) {
    std::fprintf(stderr, "plinkard: warning: the user id is cut to its first %d characters\n",
                 kLoginUserSize);
  }
  if (login->password.size() > static_cast<std::size_t>(kLoginPasswordSize)) {
    std::fprintf(stderr, "plinkard: warning: the password is cut to its first %d characters\n",
                 kLoginPasswordSize);
  }
  return true;
}

bool ReadDialLogin(const Invocation& inv, Login* login) {
  login->user = OptionOrEnvironment(inv, kOptDialUser, "PLINKARD_DIAL_USER").value_or("");
  bool found = false;
  return ReadSecret(inv.Value(kOptDialPasswordFile), "dial-up password", "PLINKARD_DIAL_PASSWORD",
                    &login->password, &found);
}

}  // namespace plk::cli
