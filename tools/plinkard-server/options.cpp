// Parsing the server's command line.
#include "plinkard-server/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "plinkard-server/log.h"

namespace plk::server {
namespace {

// A whole decimal number within [low, high].
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high,
                 unsigned long* value) {
  // Ten digits are enough for the largest limit used here, 4294967295, and with a 64-bit unsigned
  // long the sum below cannot wrap. The length is counted before the value, so eleven digits are
  // refused even when they are leading zeros.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  // *value is written only after this check, so a refused text leaves the caller's variable as it
  // was.
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Four decimal numbers from 0 to 255 with dots between.
bool IsDottedIPv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    // The first three parts end at a dot and the last takes all that is left. "10.1" fails in its
    // second round, where no dot is found; "1.2.3.4.5" fails in the fourth, where "4.5" is short
    // enough but is no number.
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    unsigned long octet = 0;
    if (dot == std::string_view::npos || dot > 3 ||
        !ParseNumber(text.substr(0, dot), 0, 255, &octet)) {
      return false;
    }
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// A host name to look up: letters, digits, '-' and '.', not beginning with
// either of those two. One of digits and dots alone is no name: it must be
// a dotted IPv4 address, so that "10.1" or "1.2.3.256" is refused rather
// than read the resolver's way.
bool IsHostName(std::string_view text) {
  // The emptiness test has to come first, because front() on an empty view is undefined. 253
  // characters is the longest a DNS name can be in its written form.
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') {
    return false;
  }
  bool letter = false;
  for (const char c : text) {
    // The hyphen counts as a letter here, so "1-2" passes as a name to look up while "10.1" ends
    // with letter still false and is refused.
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!alpha && !(c >= '0' && c <= '9') && c != '.') return false;
    letter = letter || alpha;
  }
  return letter;
}

// A count of bytes: a whole number, optionally followed by K, M or G.
bool ParseBytes(std::string_view text, std::uint64_t* value) {
  // A shift of 0 also means that no suffix was found, so the last character is then kept as part
  // of the number.
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
    }
    // "2G" becomes "2" with a shift of 30, which gives 2147483648 bytes. A lone "K" leaves an
    // empty text, which ParseNumber refuses, and so is a small "k", which is not a digit.
    if (shift != 0) text.remove_suffix(1);
  }
  unsigned long n = 0;
  // The number is held to 32 bits before it is shifted. Even 4294967295G needs only 62 bits, so
  // the shift cannot lose any in the 64-bit result.
  if (!ParseNumber(text, 0, 0xFFFFFFFFul, &n)) return false;
  *value = std::uint64_t{n} << shift;
  return true;
}

// ADDR:PORT: a dotted IPv4 address, [IPv6] in brackets, or a host name.
bool ParseListen(std::string_view text, Config* config) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    // When the bracket is the last character, substr(close + 1, 1) starts exactly at the end and
    // gives an empty view instead of throwing, so "[::1]" is refused for want of a port. Passing
    // this test also guarantees that close + 2 below is within the text.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    in6_addr v6{};
    // inet_pton needs a NUL-terminated string, which a view into the argument is not, hence the
    // copy. INET6_ADDRSTRLEN counts the NUL, so a host of that length is already too long.
    if (host.size() >= INET6_ADDRSTRLEN ||
        ::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) {
      return false;
    }
  } else {
    // The last colon divides host from port. An IPv6 address without brackets, such as "::1:6600",
    // splits into "::1" and "6600" and is then refused, because a colon fits neither a dotted
    // address nor a host name.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (!IsDottedIPv4(host) && !IsHostName(host)) return false;
  }
  unsigned long port = 0;
  if (!ParseNumber(port_text, 0, 65535, &port)) return false;
  // Both halves have passed by now, so a refused text changes neither the address nor the port. An
  // IPv6 host is stored without its brackets, the form ListenTcp takes.
  config->address = std::string(host);
  config->port = static_cast<std::uint16_t>(port);
  return true;
}

// Reads N[@M]: "5@8" sets resend_from to 5 and resend_after to 8, and "5" sets both to 5. Zero is
// refused, since in Faults it stands for off.
bool ParseResend(std::string_view text, Faults* faults) {
  const std::size_t at = text.find('@');
  unsigned long n = 0, m = 0;
  // Without an "@", at is npos and substr takes the whole text.
  if (!ParseNumber(text.substr(0, at), 1, 0x7FFFFFFF, &n)) return false;
  m = n;
  // An "@" with nothing after it is refused, because ParseNumber takes no empty text; the default
  // M applies only when the "@" itself is missing.
  if (at != std::string_view::npos && !ParseNumber(text.substr(at + 1), 1, 0x7FFFFFFF, &m)) {
    return false;
  }
  // "8@5" is refused: it would ask for the file again from a block beyond the packet that sets the
  // request off.
  if (n > m) return false;
  faults->resend_from = static_cast<std::uint32_t>(n);
  faults->resend_after = static_cast<std::uint32_t>(m);
  return true;
}

// Sets one setting from its value's text; false when the text is not one.
using Setter = bool (*)(std::string_view value, Config* config);

// Stores the text first and then judges it, so an empty value is refused but has already replaced
// the target. The parse ends with an error at that point, so the setting must not be used
// afterwards.
bool SetText(std::string_view value, std::string* target) {
  *target = std::string(value);
  return !value.empty();
}

// A whole number within [low, high], stored times scale.
template <int Config::*Member, unsigned long kLow, unsigned long kHigh, int kScale = 1>
bool SetInt(std::string_view value, Config* config) {
  // The member, the limits and the scale are template arguments, so each use in the table is a
  // plain function that fits Setter. The limits apply to the number as typed, before scaling:
  // --idle-timeout 300 is checked against 1 to 86400 and stored as 300000.
  unsigned long n = 0;
  if (!ParseNumber(value, kLow, kHigh, &n)) return false;
  // The product is an int. The largest in the table is 86400 * 1000 = 86400000; a new entry with a
  // higher limit or scale has to stay below 2147483647.
  config->*Member = static_cast<int>(n) * kScale;
  return true;
}

// The same for the 32-bit counts in Faults, where 0 means off. As the lowest number taken is 1, a
// fault switched on in the configuration file can be given another count on the command line but
// not switched off there.
template <std::uint32_t Faults::*Member>
bool SetCount(std::string_view value, Config* config) {
  unsigned long n = 0;
  if (!ParseNumber(value, 1, 0xFFFFFFFF, &n)) return false;
  config->faults.*Member = static_cast<std::uint32_t>(n);
  return true;
}

// Decides under which part of the help an option is listed; parsing does not look at it.
enum class Group { kSetting, kFault };

// One option: its name without the leading "--", the name of its value in
// the help (empty for a switch, which takes none), and its help text, one
// line of the help per "\n". A switch's setter is called with an empty
// value. --help, --version and --config are the parser's and main's own.
struct Option {
  std::string_view name;
  std::string_view value;
  Group group;
  // nullptr for an option that no setter handles. Apply refuses such an entry, and ReadConfigFile
  // reports its name as an unknown setting.
  Setter set;
  std::string_view help;
};

// The one table behind the command line, the configuration file and the help text, so an entry
// added here appears in all three. The help keeps this order within each group. The lambdas
// capture nothing, which is what lets them convert to the function pointer in Setter.
constexpr Option kOptions[] = {
    {"config", "FILE", Group::kSetting, nullptr,
     "read settings from FILE first, one \"name = value\" per line with the\n"
     "names of these options (a switch alone); options given here override\n"
     "them"},
    {"listen", "ADDR:PORT", Group::kSetting,
     [](std::string_view v, Config* c) { return ParseListen(v, c); },
     "address and port to listen on (default 127.0.0.1:6600;\n"
     "port 0 picks a free one): a dotted IPv4 address,\n"
     "[IPv6] in brackets ([::1]:6600; [::]:6600 takes\n"
     "IPv4 clients too) or a host name, looked up at the\n"
     "start, whose first address that can be bound is\n"
     "taken"},
    {"root", "DIR", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->root); },
     "the server's folders (made when missing):\n"
     "  DIR/inbox/USER/   uploads, named by the request's\n"
     "                    stamp MMDDhhmmss (-1, -2, ... when\n"
     "                    taken; nothing is ever replaced)\n"
     "  DIR/outbox/USER/  files to fetch: a request NAME\n"
     "                    gets outbox/USER/NAME, NAME;QUAL\n"
     "                    gets outbox/USER/QUAL/NAME\n"
     "  DIR/sent/USER/    fetched files, moved here when\n"
     "                    the client has confirmed them\n"
     "  DIR/tmp/          uploads on their way in, each\n"
     "                    locked by its server; at start\n"
     "                    and each minute those no running\n"
     "                    server holds (a killed one's)\n"
     "                    are removed"},
    {"users", "FILE", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->users_file); },
     "one user:password per line (# comments); the file\n"
     "must not be readable by others (chmod 600)"},
    {"log", "FILE", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->log_file); },
     "append the log here instead of stderr"},
    {"log-level", "LEVEL", Group::kSetting,
     [](std::string_view v, Config* c) { return ParseLogLevel(v, &c->log_level); },
     "error, warning, info (the default) or debug: the\n"
     "lines of that level and the more severe ones are\n"
     "logged. Each line has its level after the time and\n"
     "its zone; on stderr that is the journal's (systemd\n"
     "sets JOURNAL_STREAM) a line begins \"<N>\", its\n"
     "syslog priority, and has no time"},
    {"idle-timeout", "SEC", Group::kSetting, SetInt<&Config::idle_timeout_ms, 1, 86400, 1000>,
     "drop a client silent this long (default 300)"},
    {"login-timeout", "SEC", Group::kSetting, SetInt<&Config::login_timeout_ms, 1, 3600, 1000>,
     "drop a client whose TLS handshake and login request\n"
     "have not both come this long after it was served\n"
     "(default 20; keep it below --queue-wait)"},
    {"login-delay", "MS", Group::kSetting, SetInt<&Config::login_delay_ms, 0, 60 * 1000>,
     "answer a wrong login from an address that failed\n"
     "before this much later, each further one twice as late\n"
     "(default 250; 0: never); a right login is never\n"
     "delayed, and an address is forgotten after 15 quiet\n"
     "minutes"},
    {"login-delay-max", "MS", Group::kSetting, SetInt<&Config::login_delay_max_ms, 0, 600 * 1000>,
     "the bound of those delays (default 4000)"},
    {"max-clients", "N", Group::kSetting, SetInt<&Config::max_clients, 1, 1000>,
     "connections served at once (default 16)"},
    {"max-per-address", "N", Group::kSetting, SetInt<&Config::max_per_address, 1, 1000>,
     "connections from one client address, served and\n"
     "waiting together (default 8): one beyond them is\n"
     "refused as busy, so that one address cannot crowd\n"
     "out the others; raise it for many partners behind\n"
     "one NAT gateway"},
    {"queue", "N", Group::kSetting, SetInt<&Config::max_waiting, 0, 1000>,
     "how many more wait for a free slot, their login\n"
     "answered once one frees (default 16; 0: none);\n"
     "one beyond those, or one that waited too long,\n"
     "is answered ERRPKT instead of a login answer\n"
     "(for the library a rejected login, -9)"},
    {"queue-wait", "SEC", Group::kSetting, SetInt<&Config::wait_ms, 1, 3600, 1000>,
     "how long a connection waits for a slot\n"
     "(default 30)"},
    {"max-upload-size", "N", Group::kSetting,
     [](std::string_view v, Config* c) { return ParseBytes(v, &c->max_upload_size); },
     "end an upload that grows beyond N bytes with ERRPKT\n"
     "(default 2G; a K, M or G suffix counts 1024s)"},
    {"min-free-space", "N", Group::kSetting,
     [](std::string_view v, Config* c) { return ParseBytes(v, &c->min_free_space); },
     "refuse an upload with ERRPKT, or end it, while the\n"
     "file system of DIR/tmp/ has less than N bytes free\n"
     "(default 64M)"},
    {"outbox-settle", "MS", Group::kSetting, SetInt<&Config::settle_ms, 0, 600 * 1000>,
     "offer a file of the outbox only once its size and\n"
     "modification time have stayed unchanged this long\n"
     "(default 1000; 0: at once); a request waits out\n"
     "the rest of that time, and a file still changing\n"
     "is answered NODATA. Writers should put files in\n"
     "by rename"},
    {"request-grace", "MS", Group::kSetting, SetInt<&Config::request_grace_ms, 1, 60 * 1000>,
     "a download request (which has no terminator) ends\n"
     "where nothing more comes for this long (default 5):\n"
     "each download whose name could still grow into\n"
     "another file's waits it out. Lower it on a fast\n"
     "local link, raise it where a request's pieces may\n"
     "come further apart"},
    {"tls-cert", "FILE", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->tls_cert); },
     "speak TLS (1.2 or 1.3) on the port, with this\n"
     "certificate (PEM; its chain may follow it)"},
    {"tls-key", "FILE", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->tls_key); },
     "the certificate's private key (PEM, unencrypted)"},
    {"tls-client-ca", "FILE", Group::kSetting,
     [](std::string_view v, Config* c) { return SetText(v, &c->tls_client_ca); },
     "require a client certificate issued by a CA in\n"
     "this PEM file\n"
     "A plain client reaching a TLS port gets a TLS\n"
     "alert and the close; every fault works over TLS"},
    {"help", "", Group::kSetting, nullptr, "this text"},
    {"version", "", Group::kSetting, nullptr, "print the version and exit"},
    {"resend-from", "N[@M]", Group::kFault,
     [](std::string_view v, Config* c) { return ParseResend(v, &c->faults); },
     "in each upload, once packet M has arrived in order\n"
     "(M defaults to N; the LASTXX packet counts), ask\n"
     "for the file again from block N (N <= M)"},
    {"corrupt-every", "K", Group::kFault, SetCount<&Faults::corrupt_every>,
     "in downloads, send every Kth new packet with a\n"
     "broken marker; the copy sent again is whole"},
    {"drop-after", "K", Group::kFault, SetCount<&Faults::drop_after>,
     "close a connection once K packets went either way"},
    {"reject-put", "", Group::kFault,
     [](std::string_view, Config* c) {
       // A switch can only be turned on. Apply refuses any value for it, so one set in the
       // configuration file cannot be undone on the command line.
       c->faults.reject_put = true;
       return true;
     },
     "refuse every upload (ERRPKT)"},
    {"no-data", "", Group::kFault,
     [](std::string_view, Config* c) {
       c->faults.no_data = true;
       return true;
     },
     "answer every download NODATA"},
};

constexpr char kHelpHead[] =
    "usage: plinkard-server --root DIR --users FILE [options]\n"
    "\n"
    "A transfer server for testing hosts of the plinkard library: it speaks\n"
    "the server's side of the login and of uploads and downloads.\n"
    "\n";

constexpr char kHelpFaults[] = "\nFaults, off by default:\n";

// The exit status table stays last: the manual page's EXIT STATUS section
// is made from what follows its heading.
constexpr char kHelpTail[] =
    "\n"
    "A request name or qualifier must be one plain name: no '/', '\\', control\n"
    "characters or leading '.'; anything else is refused with ERRPKT.\n"
    "On start the server prints \"listening on ADDR:PORT\" on stdout. SIGINT or\n"
    "SIGTERM stops it; uploads not yet complete are discarded. SIGHUP reopens\n"
    "the log file (after log rotation has moved it away) and reads the users\n"
    "file and the TLS certificate and key again; when the new ones are bad,\n"
    "the old ones stay. Each signal and each reload gets a line in the log.\n"
    "The private key must not be readable by others (chmod 600, or 640 for a\n"
    "group). Over TLS 1.2 the server offers only ECDHE suites, AES-GCM and\n"
    "ChaCha20-Poly1305 first, then ECDHE-RSA-AES256-SHA384 for older Windows;\n"
    "TLS 1.3 with its own (all AEAD) suites.\n"
    "\n"
    "Exit status:\n"
    "    0  stopped by a signal\n"
    "    1  could not start for a cause a restart may cure (the address cannot\n"
    "       be bound yet, a folder cannot be made)\n"
    "    2  a bad command line, configuration file, users file, certificate or\n"
    "       key, which no restart cures\n";

// Where the help texts of the options begin.
constexpr std::size_t kHelpColumn = 23;

void AppendOption(const Option& o, std::string* out) {
  std::string head = "  --" + std::string(o.name);
  if (!o.value.empty()) head += " " + std::string(o.value);
  head += ' ';
  // The space added before this keeps name and help apart even when the head fills the column. "
  // --login-delay-max MS " is exactly 23 characters and gets no padding; a longer head would push
  // its first help line to the right.
  if (head.size() < kHelpColumn) head.resize(kHelpColumn, ' ');
  *out += head;
  std::string_view help = o.help;
  // The first help line follows the head directly, and the later ones are indented to the same
  // column. After the last line, which has no "\n", remove_prefix takes all that is left and the
  // loop ends.
  for (bool first = true; !help.empty(); first = false) {
    const std::size_t nl = help.find('\n');
    if (!first) out->append(kHelpColumn, ' ');
    out->append(help.substr(0, nl));
    *out += '\n';
    help.remove_prefix(nl == std::string_view::npos ? help.size() : nl + 1);
  }
}

std::string MakeHelp() {
  std::string out = kHelpHead;
  for (const Group g : {Group::kSetting, Group::kFault}) {
    if (g == Group::kFault) out += kHelpFaults;
    // The table is gone through once for each group, so settings and faults may stand in any order
    // in it.
    for (const Option& o : kOptions) {
      if (o.group == g) AppendOption(o, &out);
    }
  }
  out += kHelpTail;
  return out;
}

// Names must match in full: "--log" is not taken as short for "--log-level". Entries are returned
// by address, which stays valid because the table lives as long as the program.
const Option* Find(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Sets o from value (has_value: one was given, even if empty).
bool Apply(const Option& o, std::string_view value, bool has_value, Config* config) {
  if (o.set == nullptr) return false;
  // A switch is refused as soon as a value was given, even an empty one: "--no-data=" fails where
  // "--no-data" works. This is why has_value is passed apart from the text.
  if (o.value.empty()) return !has_value && o.set({}, config);
  // An empty value that was given goes on to the setter, which decides whether it will do.
  return has_value && o.set(value, config);
}

// Returns a view into the same characters, so the text passed in has to outlive the result. A
// carriage return is dropped at the end, which lets files with CRLF line ends be read.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Larger than any configuration a person writes: a file beyond it is not
// one.
constexpr std::size_t kMaxConfigSize = 64 * 1024;

// Reads "name = value" lines (a switch: its name alone; blank lines and
// "#" comments skipped) into *config.
bool ReadConfigFile(const std::string& path, Config* config, std::string* error) {
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    *error = "cannot open configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    // A signal may interrupt the read before any byte has come; that is no error, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read configuration file " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so at most one buffer beyond the limit is held in memory, and a
    // path that never comes to an end is given up as well. A file of exactly 65536 bytes is still
    // accepted.
    if (text.size() > kMaxConfigSize) {
      *error = "configuration file " + path + " is larger than 64 KiB";
      return false;
    }
  }
  // Lines, names and values below are all views into text, so it must not be changed while they
  // are in use. Setters that keep a string make their own copy.
  std::string_view rest = text;
  // The count goes up in the loop's head so that blank and comment lines, which are skipped with
  // continue, are counted too and an error shows the line's true number.
  for (int number = 1; !rest.empty(); ++number) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Only a "#" at the beginning of a line starts a comment. Later in a line it belongs to the
    // value, so "log = a#b" names the file "a#b".
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string_view name = Trim(line.substr(0, eq));
    // The first "=" divides the line, so a value may contain more of them. The test for npos is
    // needed: npos + 1 wraps to 0, and a switch on its own would get the whole line as its value.
    const std::string_view value = eq == std::string_view::npos ? "" : Trim(line.substr(eq + 1));
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const Option* o = Find(name);
    // An entry without a setter is refused here as well, so a configuration file can neither name
    // another one with "config" nor ask for the help.
    if (o == nullptr || o->set == nullptr) {
      *error = where + "unknown setting " + Printable(name);
      return false;
    }
    // Lines before a bad one have already been applied, so *config is partly filled when this
    // fails. Of two lines for the same setting, the later one counts.
    if (!Apply(*o, value, eq != std::string_view::npos, config)) {
      *error = where + "bad or missing value for " + std::string(name);
      return false;
    }
  }
  return true;
}

// One argument: "--name=value", or "--name" and, for an option that takes
// a value, the next argument. nullptr with *error set when unknown.
const Option* Split(int argc, char** argv, int* i, std::string_view* value, bool* has_value,
                    std::string* error) {
  const std::string_view arg = argv[*i];
  // An argument that does not begin with "--" gets an empty name and is reported as unknown, as is
  // a bare "--": the server takes no positional arguments.
  std::string_view name = arg.starts_with("--") ? arg.substr(2) : std::string_view();
  *has_value = false;
  if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
    *value = name.substr(eq + 1);
    name = name.substr(0, eq);
    *has_value = true;
  }
  const Option* o = name.empty() ? nullptr : Find(name);
  if (o == nullptr) {
    *error = "unknown option " + std::string(arg.substr(0, arg.find('=')));
    return nullptr;
  }
  // The next argument is taken whatever it looks like: in "--root --users f", "--users" becomes
  // the root and "f" is then an unknown option. Moving *i on keeps the caller's loop from reading
  // the value as an option. At the end of argv has_value stays false, and the caller reports the
  // missing value.
  if (!o->value.empty() && !*has_value && *i + 1 < argc) {
    *value = argv[++*i];
    *has_value = true;
  }
  return o;
}

}  // namespace

const char* HelpText() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid
  // and the caller must not free it.
  static const std::string text = MakeHelp();
  return text.c_str();
}

// Goes through argv twice: first to find --help and --config and to refuse unknown options, then,
// with the file read in between, to apply the settings. *config may be partly filled unless the
// result is kRun.
ParseResult ParseCommandLine(int argc, char** argv, Config* config, std::string* error) {
  // The file first, so that the command line overrides what it says.
  std::string config_file;
  for (int i = 1; i < argc; ++i) {
    // "-h" has no entry in the table, so it is compared before Split would refuse it. In "--root
    // -h" it is not seen here, because Split has already taken it as the value.
    if (std::string_view(argv[i]) == "-h") return ParseResult::kHelp;
    std::string_view value;
    bool has_value = false;
    const Option* o = Split(argc, argv, &i, &value, &has_value, error);
    if (o == nullptr) return ParseResult::kError;
    // No option has been applied yet, so the help is given even beside a bad value such as
    // "--queue x". An unknown option further left is still an error.
    if (o->name == "help") return ParseResult::kHelp;
    if (o->name != "config") continue;
    // A config_file that is not empty means that --config was seen before; an empty value is
    // refused, so it cannot be mistaken for that.
    if (!has_value || value.empty() || !config_file.empty()) {
      *error = config_file.empty() ? "bad or missing value for --config"
                                   : "--config is given more than once";
      return ParseResult::kError;
    }
    config_file = std::string(value);
  }
  if (!config_file.empty() && !ReadConfigFile(config_file, config, error)) {
    return ParseResult::kError;
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view value;
    bool has_value = false;
    const Option* o = Split(argc, argv, &i, &value, &has_value, error);
    // Split cannot return nullptr here: the first pass split the same arguments in the same way
    // and returned on an unknown one.
    if (o->name == "config") continue;
    // Runs from left to right, so when an option is repeated its last value counts, and each one
    // given here replaces what the file set.
    if (!Apply(*o, value, has_value, config)) {
      *error = "bad or missing value for --" + std::string(o->name);
      return ParseResult::kError;
    }
  }
  // Checked once both sources are in, so --root may come from the file and --users from the
  // command line.
  if (config->root.empty() || config->users_file.empty()) {
    *error = "--root and --users are required";
    return ParseResult::kError;
  }
  // The two differ in being empty exactly when one of them is set without the other.
  if (config->tls_cert.empty() != config->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ParseResult::kError;
  }
  // After the check above a certificate implies a key, so testing the certificate covers both.
  if (!config->tls_client_ca.empty() && config->tls_cert.empty()) {
    *error = "--tls-client-ca needs --tls-cert and --tls-key";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace plk::server
