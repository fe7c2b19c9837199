// The subcommands and their table.
#include "plinkard/commands.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/connection.h"
#include "net/tls_settings.h"
#include "package/compressed.h"
#include "package/package.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "plinkard.h"
#include "plinkard/config_path.h"
#include "plinkard/credentials.h"
#include "plinkard/interrupt.h"
#include "plinkard/outcome.h"
#include "plinkard/package_list.h"
#include "plinkard/progress_line.h"
#include "plinkard/spool.h"
#include "plinkard/summary.h"
#include "state/library_state.h"
#include "status/log.h"

namespace plk::cli {
namespace {

// Runs the subcommands: kCommands ties each name to its argument limits, its option mask and a
// handler that gets the parsed Invocation and returns the exit status. Transfers go through
// RunTransfer, which opens a Session, connects, makes one library call and closes; jobs go through
// RunJob, whose single library call does all of that itself. Most library calls pass through
// Library, which leaves the result in CommandSummary() for --json and tells it under -v. The
// connection and the last error text are the library's own state, shared by the whole process, so
// the order of connecting, transferring and closing matters.
constexpr unsigned kCommon = Bit(kOptLog) | Bit(kOptQuiet) | Bit(kOptVerbose) | Bit(kOptJson);
constexpr unsigned kLoginOptions = Bit(kOptUser) | Bit(kOptPasswordFile);
constexpr unsigned kDialOptions =
    Bit(kOptDialUser) | Bit(kOptDialPasswordFile) | Bit(kOptPhoneBook) | Bit(kOptDomain);
constexpr unsigned kTlsOptions = Bit(kOptTls) | Bit(kOptCaFile) | Bit(kOptCrlFile) |
                                 Bit(kOptServerName) | Bit(kOptClientCert) | Bit(kOptClientKey) |
                                 Bit(kOptKeyPasswordFile);
// What every connecting command takes. --server and --selector are left out because each command
// adds the ones that apply to it.
constexpr unsigned kTransfer = kCommon | kLoginOptions | Bit(kOptDial) | kDialOptions |
                               Bit(kOptNoProgress) | kTlsOptions | Bit(kOptIni);
constexpr unsigned kUnpackDirs = Bit(kOptDir) | Bit(kOptAvoid);
// One less than the buffer, for the ending NUL. The option's help and recv-edi's message spell the
// limit out as 11, so they must change along with it.
constexpr std::size_t kQualifierMax = kQualifierSize - 1;

// A line on stdout about what was done, unless --quiet.
__attribute__((format(printf, 2, 3))) void Say(const Invocation& inv, const char* format, ...) {
  // Under --json the summary is the one thing on stdout.
  if (inv.Has(kOptQuiet) || inv.Has(kOptJson)) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// With --verbose: a line on stderr saying what the command does next.
__attribute__((format(printf, 2, 3))) void Step(const Invocation& inv, const char* format, ...) {
  if (!inv.Has(kOptVerbose)) return;
  // Reads the name through inv.command, so a command must have been found before any step is told.
  std::fprintf(stderr, "plinkard: %s: ", inv.command->name);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// One call into the library; with --verbose its result and the status text
// it left are told after it. A text the call did not change is not its
// own, so it is not shown as if it were.
template <typename Call>
int Library(const Invocation& inv, const char* name, Call call) {
  // The summary keeps one result, that of the latest call made through here. A later call
  // overwrites it, which is why CloseConnection puts the transfer's result back.
  Summary& summary = CommandSummary();
  summary.called = true;
  if (!inv.Has(kOptVerbose)) return summary.result = call();
  // Kept as a string of its own, so the comparison still has the old text after the call has
  // replaced it.
  const std::string before = LastStatusText();
  const int r = summary.result = call();
  const std::string after = LastStatusText();
  // Texts are compared by content: a call that leaves the very text that was there before also
  // counts as having left none.
  if (after.empty() || after == before) {
    Step(inv, "%s: result %d, no new status text", name, r);
  } else {
    Step(inv, "%s: result %d, status text: %s", name, r, after.c_str());
  }
  return r;
}

long long SizeOf(const std::string& path);

// The files a command made or sent and their bytes, for --json.
void Noted(std::vector<std::string> files, long long bytes) {
  // Handlers call this only after success. bytes is -1 where no single size applies, as for a
  // listing of unpacked files.
  Summary& summary = CommandSummary();
  summary.files = std::move(files);
  summary.bytes = bytes;
}

// -1 when the size cannot be read, which the success lines and the summary then carry as it is.
long long SizeOf(const std::string& path) {
  std::int64_t size = 0;
  return platform::FileSize(path.c_str(), &size) == 0 ? static_cast<long long>(size) : -1;
}

// Lines in a file (the unpacked files, for a listing).
int CountLines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  int lines = 0;
  // Counts line ends, so a last line without one is not counted: "a\nb" gives 1. A file that
  // cannot be opened gives 0, since the number serves a message and must not fail the command.
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  return lines;
}

// "HOST" or "HOST:PORT", the port 1 to 65535 (6600 when not given).
bool ParseServer(const std::string& text, std::string* host, std::uint16_t* port) {
  // The last colon divides host from port: "a:b:7000" gives the host "a:b" and port 7000. Without
  // a colon the whole text is the host. On false *host and *port may already have been written, so
  // callers must not use them.
  const std::size_t colon = text.rfind(':');
  *host = text.substr(0, colon);
  *port = kIniServerPort;
  if (host->empty()) return false;
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  // At most five digits keep value at 99999 or less, so the sum below cannot overflow before the
  // range is tested. "host:" fails here too, having no digits.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// PIA, PLA, TIA, TLA (any case) or 1 to 4; PIA when not given.
bool ParseSelector(const Invocation& inv, int* selector) {
  // The position gives the number: "pla" is made "PLA", matches at i = 1 and yields 2, as does the
  // text "2".
  static const char* const kKeys[] = {"PIA", "PLA", "TIA", "TLA"};
  *selector = 1;
  const auto text = inv.Value(kOptSelector);
  if (!text) return true;
  for (int i = 0; i < 4; ++i) {
    const std::string digit(1, static_cast<char>('1' + i));
    std::string upper = *text;
    // Changes ASCII letters alone, whatever the locale, so the keys compare the same everywhere.
    for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (*text == digit || upper == kKeys[i]) {
      *selector = i + 1;
      return true;
    }
  }
  return false;
}

// Returns the exit status so that a handler can end with "return Usage(...)". The Read functions
// below drop it and return false, and their callers then return kExitUsage without a second
// message.
int Usage(const char* command, const std::string& why) {
  std::fprintf(stderr, "plinkard: %s: %s\n", command, why.c_str());
  return kExitUsage;
}

// Where a connecting command's server is: an address given with --server,
// or the plinkard.ini key of --selector.
struct Server {
  // Tells which of the other fields count: host and port when true, selector when false.
  bool direct = false;
  std::string host;
  std::uint16_t port = kIniServerPort;
  int selector = 1;
};

// --server goes first: when it is given, --selector is not looked at and selector stays 1. False
// means that the user has been told why.
bool ReadServer(const Invocation& inv, Server* server) {
  if (auto text = inv.Value(kOptServer)) {
    server->direct = true;
    if (!ParseServer(*text, &server->host, &server->port)) {
      Usage(inv.command->name, "--server wants HOST or HOST:PORT with a port from 1 to 65535");
      return false;
    }
    return true;
  }
  if (!ParseSelector(inv, &server->selector)) {
    Usage(inv.command->name, "--selector wants PIA, PLA, TIA, TLA or 1 to 4");
    return false;
  }
  return true;
}

// A direct-address job needs --server.
bool ReadDirectServer(const Invocation& inv, Server* server) {
  // ParseCommandLine can only refuse options, not demand them, so the jobs that work by address
  // test for --server here.
  if (!inv.Has(kOptServer)) {
    Usage(inv.command->name, "needs --server HOST[:PORT]");
    return false;
  }
  return ReadServer(inv, server);
}

// With --tls: the TLS settings of every connection the command makes, in
// place of plinkard.ini's. false (the usage told) when an option cannot be
// used.
bool ReadTls(const Invocation& inv) {
  // Options that mean something only together with --tls. Without it they are refused rather than
  // ignored, so nobody believes a CA or CRL file is in use when it is not.
  const Option paths[] = {kOptCaFile,     kOptCrlFile,   kOptServerName,
                          kOptClientCert, kOptClientKey, kOptKeyPasswordFile};
  if (!inv.Has(kOptTls)) {
    for (const Option o : paths) {
      if (inv.Has(o)) {
        Usage(inv.command->name, std::string("--") + SpecOf(o).name + " needs --tls");
        return false;
      }
    }
    return true;
  }
  // Zeroed, so that an option not given leaves an empty string in its field.
  TlsSettings tls{};
  tls.enabled = true;
  struct Field {
    Option option;
    char* dst;
    std::size_t size;
  };
  // dst points into tls above and size is that array's own, so one loop can check and fill fields
  // of different lengths.
  const Field fields[] = {
      {kOptCaFile, tls.ca_file, sizeof tls.ca_file},
      {kOptCrlFile, tls.crl_file, sizeof tls.crl_file},
      {kOptServerName, tls.server_name, sizeof tls.server_name},
      {kOptClientCert, tls.client_cert, sizeof tls.client_cert},
      {kOptClientKey, tls.client_key, sizeof tls.client_key},
      {kOptKeyPasswordFile, tls.key_password_file, sizeof tls.key_password_file},
  };
  for (const Field& f : fields) {
    const auto value = inv.Value(f.option);
    if (!value) continue;
    // An empty value would look like an option not given, so it is refused. A value as long as the
    // field is refused as well, because the ending NUL would not fit: a field of 256 bytes takes
    // 255 characters.
    if (value->empty() || value->size() >= f.size || value->find('\0') != std::string::npos) {
      Usage(inv.command->name, std::string("--") + SpecOf(f.option).name +
                                   " wants a value of 1 to " + std::to_string(f.size - 1) +
                                   " characters");
      return false;
    }
    // The + 1 copies the ending NUL, for which the length test above left room.
    std::memcpy(f.dst, value->c_str(), value->size() + 1);
  }
  // The other way round is allowed: a certificate file may hold its key itself, as the help of
  // --client-cert says.
  if (tls.client_key[0] != '\0' && tls.client_cert[0] == '\0') {
    Usage(inv.command->name, "--client-key needs --client-cert");
    return false;
  }
  // Reached only when every option was usable, so a refused command line changes no settings.
  // Session::Begin runs this before anything connects.
  SetTlsForAllConnections(&tls);
  return true;
}

// With --dial ENTRY: dials before the work and hangs up after it.
class DialScope {
 public:
  // Keeps a reference, so the Invocation must outlive the scope.
  explicit DialScope(const Invocation& inv) : inv_(inv) {}
  // Runs when the Session ends, on whichever return that is. By then RunTransfer has closed its
  // connection, so the line is not taken from under it. A destructor has no exit status to give,
  // so a failed hang-up is only a warning.
  ~DialScope() {
    if (!dialled_) return;
    Step(inv_, "hanging up");
    if (Library(inv_, "fnHangUp", [] { return fnHangUp(); }) != 0) {
      std::fprintf(stderr, "plinkard: %s: warning: hanging up failed\n", inv_.command->name);
    }
  }
  // A copy would hang the same line up a second time.
  DialScope(const DialScope&) = delete;
  DialScope& operator=(const DialScope&) = delete;

  // 0, or the exit status of a failed dial.
  int Up() {
    const auto entry = inv_.Value(kOptDial);
    // Without --dial nothing is dialled, and dialled_ stays false so that nothing is hung up
    // either.
    if (!entry) return kExitOk;
    Login dial;
    // The dial-up login is read only when it is needed; a command without --dial does not touch
    // its password file.
    if (!ReadDialLogin(inv_, &dial)) return kExitUsage;
    const std::string book = inv_.Value(kOptPhoneBook).value_or("");
    const std::string domain = inv_.Value(kOptDomain).value_or("");
    Step(inv_, "dialling %s", Printable(*entry).c_str());
    const int r = Library(inv_, "fnDialUp", [&] {
      return fnDialUp(entry->c_str(), dial.user.c_str(), dial.password.c_str(), book.c_str(),
                      domain.c_str());
    });
    if (r != 0) return ReportFailure(inv_.command->name, "dial-up", r, 0);
    // Set only after success: a dial that failed leaves the destructor nothing to hang up.
    dialled_ = true;
    return kExitOk;
  }

 private:
  const Invocation& inv_;
  bool dialled_ = false;
};

// What a connecting command needs before it starts: the login, the dial-up
// line when asked for, the progress line, and Ctrl-C ending the connection
// rather than the process.
struct Session {
  // Members are built in the order they are declared, not the order written here. The progress
  // line gets the command's name only with -v, and its last argument is true from -vv on.
  explicit Session(const Invocation& i)
      : inv(i),
        dial(i),
        progress(stderr, !i.Has(kOptNoProgress), i.Has(kOptVerbose) ? i.command->name : nullptr,
                 i.counts[kOptVerbose] > 1) {
    // Installed before Begin, so that Ctrl-C at the password prompt or while dialling is already
    // noted and can be answered with an exit status.
    CatchInterrupts();
    // Hands out this object's address, so a Session must stay where it was made. It is a local of
    // its frame, and DialScope's deleted copy keeps it from being copied.
    progress.SetStartNote(&NoteTls, this);
  }

  // With -v: the TLS protocol and cipher, once per connection, also for the
  // connection a job makes inside its one call.
  void TellTls() {
    char described[128];
    const void* session = nullptr;
    // Connect calls this, and so does the progress line's start note, for the same connection; the
    // session remembered in told_tls makes the second call silent. The pointer is only compared,
    // not followed.
    if (!DescribeConnectionTls(described, sizeof described, &session) || session == told_tls) {
      return;
    }
    told_tls = session;
    Step(inv, "connected over %s", described);
  }
  // A plain function with a void* in the shape SetStartNote takes; self is the Session given in
  // the constructor.
  static void NoteTls(void* self) { static_cast<Session*>(self)->TellTls(); }
  const void* told_tls = nullptr;

  // 0, or the exit status that ends the command. A local file to upload is
  // checked before the dial-up and the login, so one that cannot be read
  // costs no connection; it stays open until the command ends, so a pipe's
  // writer keeps a reader meanwhile.
  int Begin(const std::string* upload = nullptr) {
    // The order goes from cheap to costly: options, then the login, then the local file, then the
    // line. Whatever fails early has dialled nothing and contacted no server.
    if (!ReadTls(inv)) return kExitUsage;
    if (!ReadLogin(inv, &login)) {
      // Ctrl-C at the password prompt.
      if (const int e = StopIfInterrupted(); e != kExitOk) return e;
      return kExitUsage;
    }
    if (upload != nullptr && !OpenUpload(*upload)) return kExitFailed;
    if (const int e = dial.Up(); e != kExitOk) return e;
    // Catches a Ctrl-C that came during the steps above without making one of them fail.
    return StopIfInterrupted();
  }

  // 0, or the exit status of an interruption that came.
  int StopIfInterrupted() const {
    const int signal_number = Interrupted();
    return signal_number == 0 ? kExitOk : ReportInterrupted(inv.command->name, signal_number);
  }

  // The members below are destroyed in reverse order: local and progress go before dial, so the
  // hang-up comes after both.
  const Invocation& inv;
  Login login;
  DialScope dial;
  ProgressLine progress;
  // Held only to test the file and keep it open; the upload itself opens the file by its path.
  platform::FileDescriptor local;

 private:
  bool OpenUpload(const std::string& path) {
    // Without waiting for a FIFO's writer, so that it can be refused.
    local.Reset(platform::OpenFile(path.c_str(), platform::kOpenRead | platform::kOpenNoWait));
    // Only a file has an end: a pipe may never bring one, a device such as
    // /dev/zero streams for ever.
    platform::OpenFileStatus status;
    // A folder passes this test on purpose and is caught by the read below, whose error gives the
    // reason. If the status cannot be had, the read decides as well.
    if (local.Valid() && platform::StatusOfOpenFile(local.Get(), &status) == 0 &&
        !status.regular_file && !status.folder) {
      std::fprintf(stderr, "plinkard: %s: refused: %s is not a regular file\n", inv.command->name,
                   Printable(path).c_str());
      return false;
    }
    // A read of nothing consumes nothing, yet fails on what opens but reads
    // as no file (a directory on POSIX).
    char none[1];
    // A missing file leaves local invalid, skips both tests and ends in "cannot read" with the
    // reason the open failed for.
    if (local.Valid() && platform::ReadFile(local.Get(), none, 0) >= 0) return true;
    // Taken before anything is printed, since printing may change errno.
    const std::string why = ErrnoReason();
    std::fprintf(stderr, "plinkard: %s: cannot read %s: %s\n", inv.command->name,
                 Printable(path).c_str(), why.c_str());
    return false;
  }
};

// Connects as send and recv do, copying the outcome into the activity log
// as the direct-address jobs do. 0, or the exit status of the failure.
int Connect(Session& s, const Server& server) {
  // The steps name the user and the server but not the password.
  if (server.direct) {
    Step(s.inv, "connecting to %s:%u and logging in as %s", Printable(server.host).c_str(),
         static_cast<unsigned>(server.port), Printable(s.login.user).c_str());
  } else {
    Step(s.inv, "connecting to the server of plinkard.ini key %d and logging in as %s",
         server.selector, Printable(s.login.user).c_str());
  }
  const int r =
      server.direct
          ? Library(s.inv, "connect and log in",
                    [&] {
                      return ConnectAndLogin(s.login.user.c_str(), s.login.password.c_str(),
                                             server.host.c_str(), server.port);
                    })
          : Library(s.inv, "fnOpenSocket", [&] {
              return fnOpenSocket(s.login.user.c_str(), s.login.password.c_str(), server.selector);
            });
  // Written on success and on failure alike, so the log holds the outcome of the login either way.
  if (g_state.ErrorText[0] != '\0') WriteLog(g_state.ErrorText);
  if (r == 0) s.TellTls();
  if (r == 0) {
    // Logged; a transfer that fails without a text of its own must not
    // seem to report this one.
    g_state.ErrorText[0] = '\0';
    return kExitOk;
  }
  // A failed login can leave the connection open; it is closed before either report below.
  CloseConnectionIfOpen();
  // Ctrl-C makes the connect fail too. Asking for it first reports the interruption instead of a
  // connection error that the user caused.
  if (const int e = s.StopIfInterrupted(); e != kExitOk) return e;
  return ReportFailure(s.inv.command->name, "connect", r, kConnects);
}

// A close that fails is a warning and leaves the exit status alone: the transfer is already
// decided by then.
void CloseConnection(const Invocation& inv) {
  Step(inv, "closing the connection");
  // The command's result is its transfer's, not the close's after it.
  const int transfer_result = CommandSummary().result;
  // Goes through Library so that -v tells it, which overwrites the summary's result; hence the
  // saving before and the restoring after.
  const int r = Library(inv, "fnCloseSocket", [] { return fnCloseSocket(); });
  CommandSummary().result = transfer_result;
  if (r != 0) {
    std::fprintf(stderr, "plinkard: %s: warning: closing the connection failed with %d\n",
                 inv.command->name, r);
  }
}

// No data is an answer and not a fault, so it has a line and an exit status of its own. more is
// appended to the sentence and may be empty.
int NoData(const Invocation& inv, const std::string& request, const char* more) {
  std::fprintf(stderr, "plinkard: %s: the server has no data for %s%s\n", inv.command->name,
               Printable(request).c_str(), more);
  return kExitNoData;
}

// --- Packages --------------------------------------------------------------

int RunPack(const Invocation& inv) {
  // Indexing args without a test is sound because ParseCommandLine has held their number against
  // the table's limits, here 2 and 2. The other handlers rely on the same.
  const std::string& info = inv.args[0];
  const std::string& package = inv.args[1];
  Step(inv, "packing the files of %s into %s", Printable(info).c_str(), Printable(package).c_str());
  const int r =
      inv.Has(kOptGzip)
          ? Library(inv, "pack compressed",
                    [&] { return PackFileCompressed(info.c_str(), package.c_str()); })
          : Library(inv, "fnPackFile", [&] { return fnPackFile(info.c_str(), package.c_str()); });
  if (r != 0) return ReportFailure("pack", "packing", r, 0);
  Noted({package}, SizeOf(package));
  Say(inv, "packed the files of %s into %s (%lld bytes)\n", info.c_str(), package.c_str(),
      SizeOf(package));
  return kExitOk;
}

struct Dirs {
  std::string target = ".";
  std::string avoid[2];
  // nullptr says that no such --avoid was given, which an empty string could not tell from an
  // empty value. The pointer is into this Dirs, so it must live until the library call is over.
  const char* Avoid(int i, const Invocation& inv) const {
    return i < static_cast<int>(inv.values[kOptAvoid].size()) ? avoid[i].c_str() : nullptr;
  }
};

Dirs ReadDirs(const Invocation& inv) {
  Dirs d;
  if (auto dir = inv.Value(kOptDir)) d.target = *dir;
  // The option table allows --avoid twice; the second bound keeps the copy inside the array should
  // that number grow.
  for (std::size_t i = 0; i < inv.values[kOptAvoid].size() && i < 2; ++i) {
    d.avoid[i] = inv.values[kOptAvoid][i];
  }
  return d;
}

int RunUnpack(const Invocation& inv) {
  const std::string& package = inv.args[0];
  const std::string& listing = inv.args[1];
  const Dirs d = ReadDirs(inv);
  Step(inv, "unpacking %s into %s", Printable(package).c_str(), Printable(d.target).c_str());
  const int r = inv.Has(kOptGzip)
                    ? Library(inv, "unpack compressed",
                              [&] {
                                return UnPackFileCompressed(package.c_str(), listing.c_str(),
                                                            d.target.c_str(), d.Avoid(0, inv),
                                                            d.Avoid(1, inv));
                              })
                    : Library(inv, "fnUnPackFile", [&] {
                        return fnUnPackFile(package.c_str(), listing.c_str(), d.target.c_str(),
                                            d.Avoid(0, inv), d.Avoid(1, inv));
                      });
  if (r != 0) return ReportFailure("unpack", "unpacking", r, kUnpacks);
  // The listing is the one file named for --json. Its own size would say nothing about what was
  // unpacked, so there is no byte count.
  Noted({listing}, -1);
  Say(inv, "unpacked %s into %s: %d files, listed in %s\n", package.c_str(), d.target.c_str(),
      CountLines(listing), listing.c_str());
  return kExitOk;
}

int RunMerge(const Invocation& inv) {
  const std::string& list = inv.args[0];
  const std::string& output = inv.args[1];
  Step(inv, "joining the files of %s into %s", Printable(list).c_str(), Printable(output).c_str());
  const int r = Library(inv, "merge", [&] { return MergeFiles(list.c_str(), output.c_str()); });
  if (r != 0) return ReportFailure("merge", "merging", r, 0);
  Noted({output}, SizeOf(output));
  Say(inv, "joined the files of %s into %s (%lld bytes)\n", list.c_str(), output.c_str(),
      SizeOf(output));
  return kExitOk;
}

// Prints by itself and does not go through Library. Its table row allows only --log, so -q, -v and
// --json cannot reach it.
int RunList(const Invocation& inv) { return ListPackage(inv.args[0].c_str(), stdout); }

// --- Transfers and jobs ----------------------------------------------------

// Success lines.
void SayReceived(const Invocation& inv, const std::string& output) {
  // Noted comes apart from Say because under --json Say prints nothing and the summary is all that
  // is left.
  Noted({output}, SizeOf(output));
  Say(inv, "received %s into %s (%lld bytes)\n", Printable(inv.args[0]).c_str(), output.c_str(),
      SizeOf(output));
}
void SayUnpacked(const Invocation& inv, const std::string& dir) {
  Noted({inv.args[1]}, -1);
  Say(inv, "received %s and unpacked it into %s: %d files, listed in %s\n",
      Printable(inv.args[0]).c_str(), dir.c_str(), CountLines(inv.args[1]), inv.args[1].c_str());
}

// Which plinkard.ini the library reads: --ini FILE; else the current
// folder's, as the library looks first; else the user's own
// (config_path.h); else the library's search goes on beside the program.
// False (a usage error) when --ini names a file that cannot be read.
bool ChooseIniFile(const Invocation& inv) {
  if (const auto named = inv.Value(kOptIni)) {
    // Opened only to learn whether it can be read, so that a mistyped --ini is reported at once
    // and by name.
    std::FILE* f = std::fopen(named->c_str(), "rb");
    if (f == nullptr) {
      const std::string why = ErrnoReason();
      std::fprintf(stderr, "plinkard: %s: cannot read --ini %s: %s\n", inv.command->name,
                   Printable(*named).c_str(), why.c_str());
      return false;
    }
    std::fclose(f);
    // The + 1 is the ending NUL: a path of kIniPathSize - 1 bytes still fits.
    if (named->size() + 1 > static_cast<std::size_t>(kIniPathSize)) {
      std::fprintf(stderr, "plinkard: %s: --ini: the path is longer than %d bytes\n",
                   inv.command->name, kIniPathSize - 1);
      return false;
    }
    UseIniFileForHost(named->c_str());
    return true;
  }
  // Nothing to set: the library finds this file by itself, and it goes before the user's own.
  if (platform::IsReadableFile(kIniFileName)) return true;
  const std::string user = UserIniFile();
  // A file of the user's that is missing, unreadable or too long in its path is passed over
  // silently, since nobody named it on the command line.
  if (!user.empty() && user.size() < static_cast<std::size_t>(kIniPathSize) &&
      platform::IsReadableFile(user.c_str())) {
    UseIniFileForHost(user.c_str());
  }
  return true;
}

// The frame of send and recv: connect (ini or --server), one transfer over
// the connection, close. The exit status.
template <typename Transfer>
int RunTransfer(const Invocation& inv, const char* step, const char* call, Transfer transfer,
                unsigned traits, const std::string* upload = nullptr) {
  // The server and the ini file are settled before the Session exists, so a usage error asks for
  // no password and dials nothing. The ini file matters with --server too, as its TLS sections
  // apply to addresses as well.
  Server server;
  if (!ReadServer(inv, &server) || !ChooseIniFile(inv)) return kExitUsage;
  Session s(inv);
  if (const int e = s.Begin(upload); e != kExitOk) return e;
  if (const int e = Connect(s, server); e != kExitOk) return e;
  const int r = Library(inv, call, transfer);
  // Only a transfer that failed counts as interrupted. If Ctrl-C comes once it has succeeded, the
  // connection is closed as usual and the command reports success.
  if (r != 0 && Interrupted() != 0) {
    // The connection is shut down already; it only needs closing.
    CloseConnectionIfOpen();
    // Between the rename and the confirmation the output is the new file.
    if ((traits & kDownloads) != 0 && ReceivedButNotConfirmed()) {
      return ReportInterruptedNotConfirmed(inv.command->name, inv.args[1]);
    }
    return s.StopIfInterrupted();
  }
  // Closed before the result is judged, so that no data and failure both leave the connection
  // closed.
  CloseConnection(inv);
  // Result 2 means no data for a download only; for an upload it goes on to ReportFailure like any
  // other failure.
  if (r == 2 && (traits & kDownloads) != 0) return NoData(inv, inv.args[0], "");
  if (r == 0) return kExitOk;
  if (g_state.ErrorText[0] != '\0') WriteLog(g_state.ErrorText);
  return ReportFailure(inv.command->name, step, r, traits);
}

// The frame of a job: its server (the ini file's or --server), the one
// library call that does the whole job, what its result says.
template <typename Job>
int RunJob(const Invocation& inv, bool direct, unsigned traits, const char* no_data_note,
           const char* call, Job job) {
  Server server;
  // direct is the kind of job, not what the user typed: true makes --server a must, false leaves
  // the choice to --selector, since those jobs take no --server at all.
  if (!(direct ? ReadDirectServer(inv, &server) : ReadServer(inv, &server)) ||
      !ChooseIniFile(inv)) {
    return kExitUsage;
  }
  Session s(inv);
  if (const int e = s.Begin(); e != kExitOk) return e;
  if (server.direct) {
    Step(inv, "the job: %s at %s:%u as %s", call, Printable(server.host).c_str(),
         static_cast<unsigned>(server.port), Printable(s.login.user).c_str());
  } else {
    Step(inv, "the job: %s at the server of plinkard.ini key %d as %s", call, server.selector,
         Printable(s.login.user).c_str());
  }
  // The call connects and closes inside itself, so there is neither Connect nor CloseConnection
  // here. Under -v the protocol is told through the progress line's start note.
  const int r = Library(
      inv, call, [&] { return job(s.login.user.c_str(), s.login.password.c_str(), server); });
  // Asked before the interruption: an answer of no data stands even if Ctrl-C came as well.
  if (r == 2 && (traits & kDownloads) != 0) return NoData(inv, inv.args[0], no_data_note);
  if (r == 0) return kExitOk;
  // A job that downloads to an output of the caller's (not into a package
  // of its own that it deletes) may have put the whole file there.
  if (Interrupted() != 0 && (traits & (kDownloads | kUnpacks)) == kDownloads &&
      ReceivedButNotConfirmed()) {
    // args[1] is the output here. For jobs that unpack it is the listing, which is why the test
    // above leaves them out.
    return ReportInterruptedNotConfirmed(inv.command->name, inv.args[1]);
  }
  // An interrupted job returns a failure as well; asking here keeps it from being reported as the
  // job's own.
  if (const int e = s.StopIfInterrupted(); e != kExitOk) return e;
  return ReportFailure(inv.command->name, "the job", r, traits);
}

// "-" as the file of send and the output of recv is standard input and
// output; it cannot also be where a password is read from.
bool StandardStreamFree(const Invocation& inv, const char* stream) {
  // An option not given compares unequal to "-", so it passes.
  if (inv.Value(kOptPasswordFile) != "-" && inv.Value(kOptDialPasswordFile) != "-") return true;
  std::fprintf(stderr, "plinkard: %s: - is standard %s here, so no password can be read from it\n",
               inv.command->name, stream);
  return false;
}

int RunSend(const Invocation& inv) {
  const bool from_stdin = inv.args[0] == "-";
  // Standard input goes to a file of the spool first: an upload sends a
  // file whose end is known, and a pipe's is not until it closes.
  Spool spool;
  std::string file = inv.args[0];
  if (from_stdin) {
    // Before the first byte is read, since reading the file would use up the input that the
    // password was to come from.
    if (!StandardStreamFree(inv, "input")) return kExitUsage;
    std::string why;
    if (!spool.Make(&why)) {
      std::fprintf(stderr, "plinkard: send: no room for standard input: %s\n", why.c_str());
      return kExitFailed;
    }
    file = spool.File("stdin");
    // Set before copying, so that no line end is changed on the way into the spool.
    BinaryStandardStreams();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    const bool copied = f != nullptr && CopyStream(stdin, f, &why);
    if (f == nullptr) why = ErrnoReason();
    // fclose runs in both cases but its failure counts only after a good copy: buffered bytes may
    // reach the disk only then, and a full disk shows up here. After a failed copy, why already
    // holds the first reason and is kept.
    if ((f != nullptr && std::fclose(f) != 0 && copied) || !copied) {
      if (why.empty()) why = ErrnoReason();
      std::fprintf(stderr, "plinkard: send: cannot take standard input: %s\n", why.c_str());
      return kExitFailed;
    }
  }
  // The lambda runs after the login, so its step is told when the upload really starts. &file lets
  // Begin test the file before anything is dialled.
  const int e = RunTransfer(
      inv, "upload", "fnSendFile",
      [&] {
        Step(inv, "uploading %s", from_stdin ? "standard input" : Printable(file).c_str());
        return fnSendFile(file.c_str());
      },
      kUploads, &file);
  if (e == kExitOk) {
    // Names "-" and not the spool's path, which means nothing to the user. The size is that of the
    // spooled copy, so spool must still be alive here.
    Noted({from_stdin ? std::string("-") : file}, SizeOf(file));
    Say(inv, "sent %s (%lld bytes)\n", from_stdin ? "standard input" : file.c_str(), SizeOf(file));
  }
  return e;
}

int RunRecv(const Invocation& inv) {
  const bool to_stdout = inv.args[1] == "-";
  // To standard output by way of a file of the spool: the library
  // confirms a document once it is stored, and a pipe stores nothing. The
  // server is told once the file is whole there; a document that then cannot
  // be written out stays in the spool, named, never lost.
  Spool spool;
  std::string output = inv.args[1];
  if (to_stdout) {
    if (!StandardStreamFree(inv, "output")) return kExitUsage;
    // The document and the JSON object would both go to standard output, and a reader could not
    // tell them apart.
    if (inv.Has(kOptJson)) {
      std::fprintf(stderr, "plinkard: recv: - is standard output here, so --json cannot be\n");
      return kExitUsage;
    }
    std::string why;
    if (!spool.Make(&why)) {
      std::fprintf(stderr, "plinkard: recv: no room for the download: %s\n", why.c_str());
      return kExitFailed;
    }
    output = spool.File("download");
  }
  const int e = RunTransfer(
      inv, "download", "fnRecvFile",
      [&] {
        Step(inv, "downloading %s into %s", Printable(inv.args[0]).c_str(),
             to_stdout ? "standard output" : Printable(output).c_str());
        return fnRecvFile(inv.args[0].c_str(), output.c_str());
      },
      kDownloads);
  // Returns before standard output is touched, so a failed download writes no part of a document
  // there.
  if (e != kExitOk) return e;
  if (!to_stdout) {
    SayReceived(inv, output);
    return e;
  }
  Noted({"-"}, SizeOf(output));
  BinaryStandardStreams();
  std::string why;
  std::FILE* f = std::fopen(output.c_str(), "rb");
  if (f == nullptr || !CopyStream(f, stdout, &why)) {
    // The reason is taken before fclose, which may change errno. When the copy failed, CopyStream
    // has already set it.
    if (f == nullptr) why = ErrnoReason();
    if (f != nullptr) std::fclose(f);
    // Has to come before the return, which ends the spool: the server counts the document as
    // delivered, so this may be the only copy.
    spool.Keep();
    std::fprintf(stderr,
                 "plinkard: recv: writing standard output failed: %s; the server was told %s "
                 "is delivered, and it is kept in %s\n",
                 why.c_str(), Printable(inv.args[0]).c_str(), Printable(output).c_str());
    return kExitFailed;
  }
  std::fclose(f);
  return e;
}

// Works by selector alone, so the Server passed in has no address to use.
int RunPackSend(const Invocation& inv) {
  const int e = RunJob(inv, false, kUploads, "", "fnPackSendFile",
                       [&](const char* user, const char* pw, const Server& server) {
                         return fnPackSendFile(user, pw, server.selector, inv.args[0].c_str());
                       });
  if (e == kExitOk) Say(inv, "packed the files of %s and sent them\n", inv.args[0].c_str());
  return e;
}

int RunRecvUnpack(const Invocation& inv) {
  // Lives in this function because the job's lambda passes pointers into it to the library.
  const Dirs d = ReadDirs(inv);
  const int e = RunJob(inv, false, kDownloads | kUnpacks, "", "fnRecvUnPackFile",
                       [&](const char* user, const char* pw, const Server& server) {
                         return fnRecvUnPackFile(user, pw, server.selector, inv.args[0].c_str(),
                                                 inv.args[1].c_str(), d.target.c_str(),
                                                 d.Avoid(0, inv), d.Avoid(1, inv));
                       });
  if (e == kExitOk) SayUnpacked(inv, d.target);
  return e;
}

int RunSendAll(const Invocation& inv) {
  // --sftp is short for --mode SFTP, so both together could contradict each other; refused before
  // any password is asked for.
  if (inv.Has(kOptSftp) && inv.Has(kOptMode)) {
    return Usage("send-all", "--sftp or --mode, not both");
  }
  // Compared letter for letter: "--mode sftp" is some other text and merges. An empty mode stands
  // for none given.
  const std::string mode = inv.Has(kOptSftp) ? "SFTP" : inv.Value(kOptMode).value_or("");
  const int e = RunJob(inv, true, kUploads, "", "fnPackSendFileForAll",
                       [&](const char* user, const char* pw, const Server& server) {
                         return fnPackSendFileForAll(user, pw, server.host.c_str(), server.port,
                                                     mode.c_str(), inv.args[0].c_str());
                       });
  if (e == kExitOk) {
    Say(inv, "%s the files of %s and sent them\n",
        mode == "SFTP" ? "packed (compressed)" : "joined", inv.args[0].c_str());
  }
  return e;
}

int RunRecvEdi(const Invocation& inv) {
  const std::string qualifier = inv.Value(kOptQualifier).value_or("");
  // 11 characters pass, 12 are refused. Tested ahead of RunJob, so a qualifier too long costs no
  // connection.
  if (qualifier.size() > kQualifierMax) {
    return Usage("recv-edi", "a --qualifier holds at most 11 characters");
  }
  const int e =
      RunJob(inv, true, kDownloads, " (the output holds the no-data record)", "fnRecvFileForEDI",
             [&](const char* user, const char* pw, const Server& server) {
               return fnRecvFileForEDI(user, pw, server.host.c_str(), server.port,
                                       inv.args[0].c_str(), qualifier.c_str(), inv.args[1].c_str());
             });
  // Not reached when there is no data, so the 80-byte record in the output is not announced as
  // something received.
  if (e == kExitOk) SayReceived(inv, inv.args[1]);
  return e;
}

int RunRecvSftp(const Invocation& inv) {
  // The table gives this command --dir but not --avoid, so only d.target is used.
  const Dirs d = ReadDirs(inv);
  const int e = RunJob(inv, true, kDownloads | kUnpacks, "", "fnRecvUnpackFileForSFTP",
                       [&](const char* user, const char* pw, const Server& server) {
                         return fnRecvUnpackFileForSFTP(user, pw, server.host.c_str(), server.port,
                                                        inv.args[0].c_str(), inv.args[1].c_str(),
                                                        d.target.c_str());
                       });
  if (e == kExitOk) SayUnpacked(inv, d.target);
  return e;
}

// --- Dial-up ---------------------------------------------------------------

int RunDial(const Invocation& inv) {
  // Uses no DialScope, as that would hang up on return; here the line is meant to stay up.
  Login dial;
  if (!ReadDialLogin(inv, &dial)) return kExitUsage;
  const std::string book = inv.Value(kOptPhoneBook).value_or("");
  const std::string domain = inv.Value(kOptDomain).value_or("");
  Step(inv, "dialling %s", Printable(inv.args[0]).c_str());
  const int r = Library(inv, "fnDialUp", [&] {
    return fnDialUp(inv.args[0].c_str(), dial.user.c_str(), dial.password.c_str(), book.c_str(),
                    domain.c_str());
  });
  if (r != 0) return ReportFailure("dial", "dial-up", r, 0);
  Say(inv, "%s is connected\n", inv.args[0].c_str());
  return kExitOk;
}

int RunHangUp(const Invocation& inv) {
  Step(inv, "hanging up");
  const int r = Library(inv, "fnHangUp", [] { return fnHangUp(); });
  if (r != 0) return ReportFailure("hangup", "hang-up", r, 0);
  Say(inv, "nothing dialled by this process is up any more\n");
  return kExitOk;
}

// --- The table -------------------------------------------------------------

constexpr char kIniServer[] =
    "The server is the one that plinkard.ini names (section [main], key PIA\n"
    "unless --selector says otherwise, port 6600): --ini FILE, else the\n"
    "current directory's, else the user's own (see FILES in plinkard(1)),\n"
    "else the one beside the plinkard program.";
// Shared by send and recv, the two commands that take both --server and --selector.
constexpr char kEitherServer[] =
    "The server is given with --server HOST[:PORT], or else taken from\n"
    "plinkard.ini (section [main], key PIA unless --selector says otherwise,\n"
    "port 6600; the file is --ini FILE, else the current directory's, else\n"
    "the user's own, else the one beside the plinkard program). The outcome\n"
    "of the login, and any failure, also go to the activity log.";
constexpr char kJobFiles[] =
    "The job leaves completion flag files (MDCLOG.flg, MDCXMIT.flg, MDCRCV.flg,\n"
    "MDUPCK.flg) and its temporary file in the current directory, and copies\n"
    "the status of each step into the activity log.";

// Starts from a std::string because two character arrays cannot be joined with +. These texts must
// stay above kCommands, which stores their c_str(): within one file such objects are made from top
// to bottom, and a row made earlier would point into a string that does not exist yet.
const std::string kSendDetails =
    std::string(
        "Uploads FILE as it stands over one connection: connect and log in, send,\n"
        "close. A FILE that cannot be read ends the command (exit 1) before\n"
        "anything is dialled, logged in or sent. FILE - is standard input, read\n"
        "to its end into a private temporary folder before the login.\n\n") +
    kEitherServer;
const std::string kRecvDetails =
    std::string(
        "Downloads what the server has for REQUEST into OUTPUT over one\n"
        "connection. The file arrives beside OUTPUT under a temporary name and\n"
        "takes OUTPUT's place only when it is whole; a failed or interrupted\n"
        "download leaves OUTPUT as it was. Exit status 3 when the server has no\n"
        "data. OUTPUT - is standard output: the file is received whole into a\n"
        "private temporary folder, the server is told, then it is written out;\n"
        "if that fails (exit 1) it stays there and the message names it.\n\n") +
    kEitherServer;
const std::string kPackSendDetails =
    std::string(
        "Packs the files that INFOFILE lists into a temporary package, uploads\n"
        "it and deletes it, in one library call.\n\n") +
    kIniServer;
const std::string kRecvUnpackDetails =
    std::string(
        "Downloads what the server has for REQUEST into a temporary package and\n"
        "unpacks it under unique names into --dir (the current directory when not\n"
        "given), keeping clear of the names in the --avoid directories; LISTING\n"
        "gets one line per file written. A package that fails to unpack stays in\n"
        "the current directory under its temporary name.\n\n") +
    kIniServer;
const std::string kSendAllDetails =
    std::string(
        "Joins the files that LIST names (a merge list: one path a line, each\n"
        "followed by a line starting with \"*\") into a temporary file, or with\n"
        "--sftp packs the files that the InfoFile LIST names with each one\n"
        "compressed, and uploads it to the server at --server.\n\n") +
    kJobFiles;
const std::string kRecvEdiDetails =
    std::string(
        "Downloads what the server at --server has for REQUEST (and --qualifier)\n"
        "straight into OUTPUT. When the server has no data, OUTPUT holds the\n"
        "80-byte no-data record and the exit status is 3.\n\n") +
    kJobFiles;
const std::string kRecvSftpDetails =
    std::string(
        "Downloads a package of compressed entries from the server at --server\n"
        "and unpacks it into --dir (the current directory when not given);\n"
        "LISTING gets one line per file written.\n\n") +
    kJobFiles;

// One row per command, in the order the help lists them. The limits and the mask are all that
// ParseCommandLine checks, so a handler may index args up to its minimum and should look only at
// options its mask allows. A new option needs its bit here before a command accepts it.
const Command kCommands[] = {
    {"pack", "INFOFILE PACKAGE", 2, 2, kCommon | Bit(kOptGzip),
     "pack the files an InfoFile lists into a package",
     "Packs every file that INFOFILE lists into PACKAGE: each entry line's 128\n"
     "characters of header data, its extra lines and the file's bytes. With\n"
     "--gzip each file is compressed first with the gzip program (beside the\n"
     "plinkard program, or else found through PATH). The InfoFile's lines end\n"
     "in CR LF; docs/formats.md, installed with the documentation, describes\n"
     "the InfoFile, the package and the listing with a worked example.",
     &RunPack},
    {"unpack", "PACKAGE LISTING", 2, 2, kCommon | kUnpackDirs | Bit(kOptGzip),
     "unpack a package into files and a listing",
     "Unpacks PACKAGE into one file per entry, named after its EntryName and\n"
     "made unique (NAME, NAME.001, ...) in --dir (the current directory when not\n"
     "given) and the --avoid directories; LISTING gets each entry's header data\n"
     "and the path written. With --gzip the entries are decompressed.",
     &RunUnpack},
    {"merge", "LIST OUTPUT", 2, 2, kCommon, "join the files a merge list names",
     "Joins the files that LIST names into OUTPUT, nothing between them. LIST\n"
     "holds one path a line, each followed by a line starting with \"*\".",
     &RunMerge},
    {"list", "PACKAGE", 1, 1, Bit(kOptLog), "print a package's entries (read-only)",
     "Prints each entry of PACKAGE: its offset, its seven header fields and its\n"
     "data size, read by the rules unpacking uses and without writing anything.\n"
     "Exit status 4 when the package is not one that unpacking accepts (the\n"
     "entries before the fault are printed, the fault on stderr).",
     &RunList},
    {"send", "FILE", 1, 1, kTransfer | Bit(kOptServer) | Bit(kOptSelector), "upload one file",
     kSendDetails.c_str(), &RunSend},
    {"recv", "REQUEST OUTPUT", 2, 2, kTransfer | Bit(kOptServer) | Bit(kOptSelector),
     "download one file", kRecvDetails.c_str(), &RunRecv},
    {"pack-send", "INFOFILE", 1, 1, kTransfer | Bit(kOptSelector),
     "pack and upload in one call (plinkard.ini server)", kPackSendDetails.c_str(), &RunPackSend},
    {"recv-unpack", "REQUEST LISTING", 2, 2, kTransfer | Bit(kOptSelector) | kUnpackDirs,
     "download and unpack in one call (plinkard.ini server)", kRecvUnpackDetails.c_str(),
     &RunRecvUnpack},
    {"send-all", "LIST", 1, 1, kTransfer | Bit(kOptServer) | Bit(kOptMode) | Bit(kOptSftp),
     "merge, or pack compressed, and upload (--server)", kSendAllDetails.c_str(), &RunSendAll},
    {"recv-edi", "REQUEST OUTPUT", 2, 2, kTransfer | Bit(kOptServer) | Bit(kOptQualifier),
     "download with a qualifier (--server)", kRecvEdiDetails.c_str(), &RunRecvEdi},
    {"recv-sftp", "REQUEST LISTING", 2, 2, kTransfer | Bit(kOptServer) | Bit(kOptDir),
     "download a compressed package and unpack it (--server)", kRecvSftpDetails.c_str(),
     &RunRecvSftp},
    {"dial", "ENTRY", 1, 1, kCommon | kDialOptions, "bring up a dial-up connection",
     "Makes sure a dial-up connection is up, dialling the phone-book ENTRY when\n"
     "none is connected; the line stays up when plinkard ends. To dial only for\n"
     "the length of one transfer, give that command --dial ENTRY instead.",
     &RunDial},
    {"hangup", "", 0, 0, kCommon, "hang up what this process dialled",
     "Calls the library's hang-up. The library hangs up only a connection that\n"
     "it dialled in the same process, so on its own this command leaves every\n"
     "line as it is; to hang up after a transfer, give the transfer --dial ENTRY.",
     &RunHangUp},
};

}  // namespace

const Command* Commands() { return kCommands; }
// Taken from the array itself, so a new row needs no count to be changed.
int CommandCount() { return static_cast<int>(std::size(kCommands)); }

// Without --log this does nothing and succeeds. It goes through Library, so -v tells the call and
// its result stands in the summary until the next call replaces it.
int OpenActivityLog(const Invocation& inv) {
  const auto path = inv.Value(kOptLog);
  if (!path) return kExitOk;
  Step(inv, "opening the activity log %s", Printable(*path).c_str());
  if (Library(inv, "fnLogFileDesc", [&] { return fnLogFileDesc(path->c_str()); }) == 0) {
    return kExitOk;
  }
  std::fprintf(stderr, "plinkard: cannot open the activity log %s\n", path->c_str());
  return kExitFailed;
}

}  // namespace plk::cli
