// Parsing plinkard's command line and composing its help texts.
#include "plinkard/command_line.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "plinkard/outcome.h"

namespace plk::cli {
namespace {

// Turns argv into an Invocation by way of one option table, and composes the help texts from that
// same table. ParseCommandLine sorts the words into options and positionals in one pass, takes the
// first positional as the command, then holds the counts against that command's option mask and
// argument limits. The rows must stand in the order of enum Option: IndexOf makes a row's position
// its Option and SpecOf goes the other way, so a row out of place would count one option as
// another.
constexpr OptionInfo kOptions[kOptionCount] = {
    {"log", "FILE", 1, "append the library's activity log to FILE"},
    {"user", "USER", 1, "the user id to log in with (default: $PLINKARD_USER)"},
    {"password-file", "FILE", 1,
     "read the password from the first line of FILE, or of standard input for - (default: "
     "$PLINKARD_PASSWORD, else a prompt on a terminal)"},
    {"server", "HOST[:PORT]", 1, "the server's address; the port is 6600 when not given"},
    {"selector", "KEY", 1,
     "the plinkard.ini key that names the server: PIA (default), PLA, TIA or TLA, or 1 to 4"},
    {"qualifier", "TEXT", 1, "sent after the request name, at most 11 characters"},
    {"mode", "TEXT", 1,
     "the job's mode as it stands: exactly SFTP packs an InfoFile with every file compressed, "
     "any other text merges a list (default: merge)"},
    {"sftp", nullptr, 1, "the same as --mode SFTP"},
    {"gzip", nullptr, 1, "entries compressed with the gzip program"},
    {"dir", "DIR", 1, "where the files are created (default: the current directory)"},
    {"avoid", "DIR", 2, "also keep clear of the names in DIR (up to twice)"},
    {"dial", "ENTRY", 1, "dial the phone-book entry first and hang up when done"},
    {"dial-user", "USER", 1, "the dial-up user name (default: $PLINKARD_DIAL_USER, else none)"},
    {"dial-password-file", "FILE", 1,
     "read the dial-up password from the first line of FILE, or of standard input for - "
     "(default: $PLINKARD_DIAL_PASSWORD, else none)"},
    {"phone-book", "FILE", 1, "the phone book to dial from (default: the system's)"},
    {"domain", "NAME", 1, "the dial-up domain"},
    {"tls", nullptr, 1,
     "reach the server over TLS, its certificate always verified (instead of what "
     "plinkard.ini says for it)"},
    {"ca-file", "FILE", 1,
     "with --tls: trust the CAs in this PEM file instead of the system's store"},
    {"crl-file", "FILE", 1,
     "with --tls: check every certificate of the chain but its root against the CRLs in this "
     "PEM file (revoked, or no current CRL of its issuer: refused)"},
    {"server-name", "NAME", 1,
     "with --tls: the name (or dotted address) the server's certificate must carry "
     "(default: the server's address)"},
    {"client-cert", "FILE", 1,
     "with --tls: offer this client certificate: PEM (with its key, or see --client-key) or "
     "PKCS#12 (.p12, .pfx)"},
    {"client-key", "FILE", 1, "with --tls: the client certificate's PEM key"},
    {"key-password-file", "FILE", 1,
     "with --tls: the password of the key or the PKCS#12 file, from the first line of FILE"},
    {"no-progress", nullptr, 1, "no progress line, also on a terminal"},
    {"ini", "FILE", 1,
     "read the server's address and TLS sections from FILE instead of the plinkard.ini that "
     "is looked for (see FILES in plinkard(1))"},
    {"json", nullptr, 1,
     "print what was done as one JSON object on stdout, in place of the line of text"},
    {"quiet", nullptr, 1, "print nothing on success", 'q'},
    {"verbose", nullptr, 2,
     "tell on stderr each step as it happens: each call into the library, its result and its "
     "status text, and each transfer's start and end; twice (-vv) also each block asked for "
     "again, as it is asked",
     'v'},
    {"help", nullptr, 1, "this text", 'h'},
};

// Goes into the help as it stands, not through Wrapped, so its lines are broken by hand.
constexpr char kPasswordNote[] =
    "Passwords are never taken from the command line, where other users of the\n"
    "machine can read them: the login password comes from --password-file FILE\n"
    "(its first line; - reads the first line of standard input) or else from\n"
    "the environment variable PLINKARD_PASSWORD; with neither, and standard\n"
    "input a terminal, plinkard asks for it without echo. The dial-up password\n"
    "comes likewise from --dial-password-file or PLINKARD_DIAL_PASSWORD (no\n"
    "prompt). A password file that others may read or write is refused: make\n"
    "it the owner's alone (chmod 600 FILE).\n";

constexpr char kTlsNote[] =
    "Every command that connects takes --tls (with --ca-file, --crl-file,\n"
    "--server-name, --client-cert, --client-key and --key-password-file): the\n"
    "server is then reached over TLS 1.2 or 1.3 and its certificate is always\n"
    "verified, with no way to turn that off. Without --tls the [tls:KEY] or\n"
    "[tls:ADDRESS] section of plinkard.ini decides, as it does for any host of\n"
    "the library; -v names the protocol and the cipher once connected.\n";

// left, then text wrapped at 79 columns and indented to column indent (on a
// line of its own when left reaches that far).
std::string Wrapped(std::string left, std::size_t indent, std::string_view text) {
  constexpr std::size_t kWidth = 79;
  std::string line = std::move(left);
  // The text starts beside left when two blanks fit between them. With indent 28, "
  // --key-password-file FILE" has 26 characters and stays; "  --dial-password-file FILE" has 27
  // and sends its text to the next line.
  if (line.size() + 2 > indent) {
    line += '\n';
    line.append(indent, ' ');
  } else {
    line.append(indent - line.size(), ' ');
  }
  // Characters on the current line so far; equal to indent means no word stands there yet, so none
  // needs a blank before it.
  std::size_t column = indent;
  while (!text.empty()) {
    std::size_t word = text.find(' ');
    if (word == std::string_view::npos) word = text.size();
    // The 1 is the blank before the word: at column 70 a word of 8 ends on 79 and stays, one of 9
    // moves down. A word too wide for a whole line is not cut.
    if (column > indent && column + 1 + word > kWidth) {
      line += '\n';
      line.append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      line += ' ';
      ++column;
    }
    line.append(text.substr(0, word));
    column += word;
    // The last word has no blank after it; removing one more byte there would run past the end of
    // the view.
    text.remove_prefix(word < text.size() ? word + 1 : word);
  }
  return line + '\n';
}

std::string OptionLine(const OptionInfo& info) {
  std::string left = "  ";
  if (info.short_name != 0) {
    left += '-';
    left += info.short_name;
    left += ", ";
  }
  left += "--";
  left += info.name;
  if (info.value_name != nullptr) {
    left += ' ';
    left += info.value_name;
  }
  return Wrapped(left, 28, info.help);
}

// Matches whole names, so "--verb" does not find verbose. The pointer lies inside kOptions, as
// IndexOf needs.
const OptionInfo* FindOption(std::string_view name) {
  for (const OptionInfo& info : kOptions) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

// Short forms are switches only: none takes a value.
const OptionInfo* FindShortOption(char letter) {
  for (const OptionInfo& info : kOptions) {
    // Rows without a short form hold 0, which must not match as a letter.
    if (info.short_name != 0 && info.short_name == letter) return &info;
  }
  return nullptr;
}

// Only for a pointer into kOptions; callers rule out nullptr first.
Option IndexOf(const OptionInfo* info) { return static_cast<Option>(info - kOptions); }

}  // namespace

const OptionInfo& SpecOf(Option o) { return kOptions[o]; }

const Command* FindCommand(const char* name) {
  for (int i = 0; i < CommandCount(); ++i) {
    if (std::strcmp(Commands()[i].name, name) == 0) return &Commands()[i];
  }
  return nullptr;
}

// Counts and values are added to what *out holds, so it must come in freshly made; on kError it is
// left partly filled. "plinkard -v send --server=h:7000 f" gives the command send,
// counts[kOptVerbose] 1, the value "h:7000" for kOptServer and args {"f"}.
ParseOutcome ParseCommandLine(int argc, char** argv, Invocation* out, std::string* error) {
  bool options_end = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" is too short to be an option and stays a positional: send and recv take it as
    // standard input or output. After "--" everything lands here, a second "--" included.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      // Short switches, one or several together ("-q", "-qv", "-vv"), as
      // getopt takes them.
      for (const char letter : arg.substr(1)) {
        const OptionInfo* info = FindShortOption(letter);
        if (info == nullptr) {
          *error = "unknown option -" + std::string(1, letter);
          return ParseOutcome::kError;
        }
        const Option o = IndexOf(info);
        // Counted before the test, so max_count itself is still allowed: "-vv" passes, the third v
        // of "-vvv" fails.
        if (++out->counts[o] > info->max_count) {
          *error = "--" + std::string(info->name) + " given too often";
          return ParseOutcome::kError;
        }
      }
      continue;
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--mode=a=b" has the value "a=b". "--mode=" has an empty value,
    // which is not the same as none.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Tested ahead of the table, which has no such rows, so that the user learns where a password
    // belongs instead of reading "unknown option". The name was cut at "=", so the message does
    // not repeat the password.
    if (name == "password" || name == "dial-password") {
      *error = "--" + std::string(name) +
               ": passwords are never taken from the command line; use --" + std::string(name) +
               "-file FILE or the environment (--help says how)";
      return ParseOutcome::kError;
    }
    const OptionInfo* info = FindOption(name);
    if (info == nullptr) {
      *error = "unknown option --" + std::string(name);
      return ParseOutcome::kError;
    }
    const Option o = IndexOf(info);
    if (info->value_name == nullptr) {
      if (value) {
        *error = "--" + std::string(name) + " takes no value";
        return ParseOutcome::kError;
      }
    } else if (!value) {
      if (i + 1 >= argc) {
        *error = "--" + std::string(name) + " needs a value (" + info->value_name + ")";
        return ParseOutcome::kError;
      }
      // The next word is the value whatever it begins with, so that "--password-file -" works; ++i
      // keeps the loop from reading it again as a word of its own.
      value = argv[++i];
    }
    if (++out->counts[o] > info->max_count) {
      *error = "--" + std::string(name) + " given too often";
      return ParseOutcome::kError;
    }
    // Copied once per counted use, so for an option with a value Has() and Value() agree.
    if (value) out->values[o].emplace_back(*value);
  }

  if (positional.empty()) {
    if (out->Has(kOptHelp)) return ParseOutcome::kHelp;
    *error = "no command given";
    return ParseOutcome::kError;
  }
  std::string name = positional.front();
  positional.erase(positional.begin());
  if (name == "help") {  // "plinkard help" and "plinkard help COMMAND"
    if (positional.empty()) return ParseOutcome::kHelp;
    name = positional.front();
    // Words after "help COMMAND" are dropped. The count set next makes this the same case as
    // "COMMAND --help".
    positional.clear();
    out->counts[kOptHelp] = 1;
  }
  out->command = FindCommand(name.c_str());
  if (out->command == nullptr) {
    *error = "unknown command " + name;
    return ParseOutcome::kError;
  }
  // Ahead of the mask and argument checks, so "plinkard send --help" works without a FILE.
  // out->command is set by now, for the caller to pass to CommandHelp.
  if (out->Has(kOptHelp)) return ParseOutcome::kCommandHelp;
  const Command& c = *out->command;
  // Options may precede the command, so whether it takes them can be tested only now. One bit per
  // option in an unsigned: the 29 there are fit its 32 bits.
  for (unsigned o = 0; o < kOptionCount; ++o) {
    if (out->counts[o] > 0 && (c.options & (1u << o)) == 0) {
      *error = std::string(c.name) + " takes no --" + kOptions[o].name;
      return ParseOutcome::kError;
    }
  }
  const int n = static_cast<int>(positional.size());
  if (n < c.min_args || n > c.max_args) {
    *error = std::string("usage: plinkard ") + c.name + " [options] " + c.arguments;
    return ParseOutcome::kError;
  }
  out->args = std::move(positional);
  return ParseOutcome::kRun;
}

std::string MainHelp() {
  std::string s =
      "usage: plinkard COMMAND [options] [arguments]\n"
      "       plinkard COMMAND --help\n"
      "\n"
      "Runs the work of the plinkard library from a script or a terminal:\n"
      "packages, transfers with a transfer server, whole jobs in one call, and\n"
      "the dial-up link. Options may stand before or after the command.\n"
      "\n"
      "Commands:\n";
  for (int i = 0; i < CommandCount(); ++i) {
    const Command& c = Commands()[i];
    std::string left = std::string("  ") + c.name + " " + c.arguments;
    // Summaries start at column 32. "  pack INFOFILE PACKAGE" has 23 characters and gets 9 blanks;
    // a left part of 32 or more would put its summary on the next line.
    if (left.size() < 32) {
      left.append(32 - left.size(), ' ');
    } else {
      left += '\n';
      left.append(32, ' ');
    }
    s += left + c.summary + "\n";
  }
  s += "\nOptions every command takes:\n";
  s += OptionLine(kOptions[kOptLog]);
  s += OptionLine(kOptions[kOptHelp]);
  // --version has no row in kOptions, so its line is laid out by hand to match OptionLine's.
  s += "  --version                 print the version and exit\n";
  s += "\n";
  s += kPasswordNote;
  s += "\n";
  s += kTlsNote;
  s += "\n"
       "On a terminal, transfers show a progress line on stderr: an upload how\n"
       "much of the file has gone, its size, the percentage and the time left, a\n"
       "download the bytes so far; both the rate of the last few seconds and the\n"
       "blocks asked for again, an upload's bytes sent again counted apart. Off\n"
       "a terminal nothing is drawn. -q (--quiet) prints nothing on success;\n"
       "-v (--verbose) tells each step on stderr as it happens: each call into\n"
       "the library with its result and status text, each transfer's start and\n"
       "end.\n"
       "\n"
       "A failure prints the library's result and its last status text on\n"
       "stderr. Exit status:\n";
  for (const ExitRow& row : ExitRows()) {
    std::string text = row.meaning;
    if (row.results != nullptr) text = text + " (" + row.results + ")";
    // The numbers right-aligned, so that 130 lines up with 0 and 11.
    char number[16];
    // Five characters for a status of up to three digits, which leaves Wrapped exactly its two
    // blanks before column 7.
    std::snprintf(number, sizeof number, "  %3d", row.status);
    s += Wrapped(number, 7, text);
  }
  return s;
}

std::string CommandHelp(const Command& c) {
  std::string s = std::string("usage: plinkard ") + c.name + " [options] " + c.arguments + "\n\n" +
                  c.details + "\n\nOptions:\n";
  for (unsigned o = 0; o < kOptionCount; ++o) {
    if ((c.options & (1u << o)) != 0) s += OptionLine(kOptions[o]);
  }
  // The commands' masks leave kOptHelp out, so it is added here for each of them; a mask that held
  // it would show it twice.
  s += OptionLine(kOptions[kOptHelp]);
  if ((c.options & (Bit(kOptPasswordFile) | Bit(kOptDialPasswordFile))) != 0) {
    s += "\n";
    s += kPasswordNote;
  }
  if ((c.options & Bit(kOptTls)) != 0) {
    s += "\n";
    s += kTlsNote;
  }
  s += "\nExit status: 0 on success; plinkard --help has the table.\n";
  return s;
}

}  // namespace plk::cli
