// Parsing the server's command line.
#include "plinkard-server/options.h"

#include <string_view>

namespace plk::server {
namespace {

constexpr char kHelp[] =
    "usage: plinkard-server --root DIR --users FILE [options]\n"
    "\n"
    "A transfer server for testing hosts of the plinkard library: it speaks\n"
    "the server's side of the login and of uploads and downloads.\n"
    "\n"
    "  --listen ADDR:PORT   dotted IPv4 address and port to listen on\n"
    "                       (default 127.0.0.1:6600; port 0 picks a free one)\n"
    "  --root DIR           the server's folders (made when missing):\n"
    "                         DIR/inbox/USER/   uploads, named by the request's\n"
    "                                           stamp MMDDhhmmss (-1, -2, ... when\n"
    "                                           taken; nothing is ever replaced)\n"
    "                         DIR/outbox/USER/  files to fetch: a request NAME\n"
    "                                           gets outbox/USER/NAME, NAME;QUAL\n"
    "                                           gets outbox/USER/QUAL/NAME\n"
    "                         DIR/sent/USER/    fetched files, moved here when\n"
    "                                           the client has confirmed them\n"
    "                         DIR/tmp/          uploads on their way in, each\n"
    "                                           locked by its server; at start\n"
    "                                           and each minute those no running\n"
    "                                           server holds (a killed one's)\n"
    "                                           are removed\n"
    "  --users FILE         one user:password per line (# comments); the file\n"
    "                       must not be readable by others (chmod 600)\n"
    "  --log FILE           append the log here instead of stderr\n"
    "  --idle-timeout SEC   drop a client silent this long (default 300)\n"
    "  --login-timeout SEC  drop a client whose TLS handshake and login request\n"
    "                       have not both come this long after it was served\n"
    "                       (default 20; keep it below --queue-wait)\n"
    "  --login-delay MS     answer a wrong login from an address that failed\n"
    "                       before this much later, each further one twice as late\n"
    "                       (default 250; 0: never); a right login is never\n"
    "                       delayed, and an address is forgotten after 15 quiet\n"
    "                       minutes\n"
    "  --login-delay-max MS the bound of those delays (default 4000)\n"
    "  --max-clients N      connections served at once (default 16)\n"
    "  --max-per-address N  connections from one client address, served and\n"
    "                       waiting together (default 8): one beyond them is\n"
    "                       refused as busy, so that one address cannot crowd\n"
    "                       out the others; raise it for many partners behind\n"
    "                       one NAT gateway\n"
    "  --queue N            how many more wait for a free slot, their login\n"
    "                       answered once one frees (default 16; 0: none);\n"
    "                       one beyond those, or one that waited too long,\n"
    "                       is answered ERRPKT instead of a login answer\n"
    "                       (for the library a rejected login, -9)\n"
    "  --queue-wait SEC     how long a connection waits for a slot\n"
    "                       (default 30)\n"
    "  --max-upload-size N  end an upload that grows beyond N bytes with ERRPKT\n"
    "                       (default 2G; a K, M or G suffix counts 1024s)\n"
    "  --min-free-space N   refuse an upload with ERRPKT, or end it, while the\n"
    "                       file system of DIR/tmp/ has less than N bytes free\n"
    "                       (default 64M)\n"
    "  --outbox-settle MS   offer a file of the outbox only once its size and\n"
    "                       modification time have stayed unchanged this long\n"
    "                       (default 1000; 0: at once); a request waits out\n"
    "                       the rest of that time, and a file still changing\n"
    "                       is answered NODATA. Writers should put files in\n"
    "                       by rename\n"
    "  --request-grace MS   a download request (which has no terminator) ends\n"
    "                       where nothing more comes for this long (default 5):\n"
    "                       each download whose name could still grow into\n"
    "                       another file's waits it out. Lower it on a fast\n"
    "                       local link, raise it where a request's pieces may\n"
    "                       come further apart\n"
    "  --tls-cert FILE      speak TLS (1.2 or 1.3) on the port, with this\n"
    "                       certificate (PEM; its chain may follow it)\n"
    "  --tls-key FILE       the certificate's private key (PEM, unencrypted)\n"
    "  --tls-client-ca FILE require a client certificate issued by a CA in\n"
    "                       this PEM file\n"
    "                       A plain client reaching a TLS port gets a TLS\n"
    "                       alert and the close; every fault works over TLS\n"
    "  --help               this text\n"
    "  --version            print the version and exit\n"
    "\n"
    "Faults, off by default:\n"
    "  --resend-from N[@M]  in each upload, once packet M has arrived in order\n"
    "                       (M defaults to N; the LASTXX packet counts), ask\n"
    "                       for the file again from block N (N <= M)\n"
    "  --corrupt-every K    in downloads, send every Kth new packet with a\n"
    "                       broken marker; the copy sent again is whole\n"
    "  --drop-after K       close a connection once K packets went either way\n"
    "  --reject-put         refuse every upload (ERRPKT)\n"
    "  --no-data            answer every download NODATA\n"
    "\n"
    "A request name or qualifier must be one plain name: no '/', '\\', control\n"
    "characters or leading '.'; anything else is refused with ERRPKT.\n"
    "On start the server prints \"listening on ADDR:PORT\" on stdout. SIGINT or\n"
    "SIGTERM stops it; uploads not yet complete are discarded. SIGHUP reopens\n"
    "the log file (after log rotation has moved it away). Each signal gets a\n"
    "line in the log.\n"
    "Exit status: 0 stopped by a signal; 1 could not start for a cause a\n"
    "restart may cure (the address cannot be bound yet, a folder cannot be\n"
    "made); 2 a bad command line, users file, certificate or key, which no\n"
    "restart cures. The private key must not be readable by others (chmod\n"
    "600, or 640 for a group). Over TLS 1.2 the server offers only ECDHE\n"
    "suites, AES-GCM and ChaCha20-Poly1305 first, then ECDHE-RSA-AES256-SHA384\n"
    "for older Windows; TLS 1.3 with its own (all AEAD) suites.\n";

// A whole decimal number within [low, high].
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high,
                 unsigned long* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// Four decimal numbers from 0 to 255 with dots between: a host name is
// never looked up.
bool IsDottedIPv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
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

// A count of bytes: a whole number, optionally followed by K, M or G.
bool ParseBytes(std::string_view text, std::uint64_t* value) {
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
    if (shift != 0) text.remove_suffix(1);
  }
  unsigned long n = 0;
  if (!ParseNumber(text, 0, 0xFFFFFFFFul, &n)) return false;
  *value = std::uint64_t{n} << shift;
  return true;
}

bool ParseListen(std::string_view text, Config* config) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !IsDottedIPv4(text.substr(0, colon))) return false;
  unsigned long port = 0;
  if (!ParseNumber(text.substr(colon + 1), 0, 65535, &port)) return false;
  config->address = std::string(text.substr(0, colon));
  config->port = static_cast<std::uint16_t>(port);
  return true;
}

bool ParseResend(std::string_view text, Faults* faults) {
  const std::size_t at = text.find('@');
  unsigned long n = 0, m = 0;
  if (!ParseNumber(text.substr(0, at), 1, 0x7FFFFFFF, &n)) return false;
  m = n;
  if (at != std::string_view::npos && !ParseNumber(text.substr(at + 1), 1, 0x7FFFFFFF, &m)) {
    return false;
  }
  if (n > m) return false;
  faults->resend_from = static_cast<std::uint32_t>(n);
  faults->resend_after = static_cast<std::uint32_t>(m);
  return true;
}

bool IsValueOption(std::string_view arg) {
  for (const char* known : {"--listen",          "--root",
                            "--users",           "--log",
                            "--idle-timeout",    "--login-timeout",
                            "--login-delay",     "--login-delay-max",
                            "--max-clients",     "--max-per-address",
                            "--queue",           "--queue-wait",
                            "--outbox-settle",   "--request-grace",
                            "--max-upload-size", "--min-free-space",
                            "--resend-from",     "--corrupt-every",
                            "--drop-after",      "--tls-cert",
                            "--tls-key",         "--tls-client-ca"}) {
    if (arg == known) return true;
  }
  return false;
}

}  // namespace

const char* HelpText() { return kHelp; }

ParseResult ParseCommandLine(int argc, char** argv, Config* config, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto flag = [&](bool* target) {
      if (has_value) return false;
      *target = true;
      return true;
    };
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    unsigned long n = 0;
    bool ok = false;
    if (arg == "--help" || arg == "-h") {
      return ParseResult::kHelp;
    } else if (arg == "--reject-put") {
      ok = flag(&config->faults.reject_put);
    } else if (arg == "--no-data") {
      ok = flag(&config->faults.no_data);
    } else if (!IsValueOption(arg)) {
      *error = "unknown option " + std::string(arg);
      return ParseResult::kError;
    } else if (!take()) {
      ok = false;
    } else if (arg == "--listen") {
      ok = ParseListen(value, config);
    } else if (arg == "--root") {
      config->root = std::string(value);
      ok = !value.empty();
    } else if (arg == "--users") {
      config->users_file = std::string(value);
      ok = !value.empty();
    } else if (arg == "--log") {
      config->log_file = std::string(value);
      ok = !value.empty();
    } else if (arg == "--tls-cert") {
      config->tls_cert = std::string(value);
      ok = !value.empty();
    } else if (arg == "--tls-key") {
      config->tls_key = std::string(value);
      ok = !value.empty();
    } else if (arg == "--tls-client-ca") {
      config->tls_client_ca = std::string(value);
      ok = !value.empty();
    } else if (arg == "--idle-timeout") {
      ok = ParseNumber(value, 1, 86400, &n);
      config->idle_timeout_ms = static_cast<int>(n * 1000);
    } else if (arg == "--login-timeout") {
      ok = ParseNumber(value, 1, 3600, &n);
      config->login_timeout_ms = static_cast<int>(n * 1000);
    } else if (arg == "--login-delay") {
      ok = ParseNumber(value, 0, 60 * 1000, &n);
      config->login_delay_ms = static_cast<int>(n);
    } else if (arg == "--login-delay-max") {
      ok = ParseNumber(value, 0, 600 * 1000, &n);
      config->login_delay_max_ms = static_cast<int>(n);
    } else if (arg == "--max-clients") {
      ok = ParseNumber(value, 1, 1000, &n);
      config->max_clients = static_cast<int>(n);
    } else if (arg == "--max-per-address") {
      ok = ParseNumber(value, 1, 1000, &n);
      config->max_per_address = static_cast<int>(n);
    } else if (arg == "--queue") {
      ok = ParseNumber(value, 0, 1000, &n);
      config->max_waiting = static_cast<int>(n);
    } else if (arg == "--queue-wait") {
      ok = ParseNumber(value, 1, 3600, &n);
      config->wait_ms = static_cast<int>(n * 1000);
    } else if (arg == "--max-upload-size") {
      ok = ParseBytes(value, &config->max_upload_size);
    } else if (arg == "--min-free-space") {
      ok = ParseBytes(value, &config->min_free_space);
    } else if (arg == "--outbox-settle") {
      ok = ParseNumber(value, 0, 600 * 1000, &n);
      config->settle_ms = static_cast<int>(n);
    } else if (arg == "--request-grace") {
      ok = ParseNumber(value, 1, 60 * 1000, &n);
      config->request_grace_ms = static_cast<int>(n);
    } else if (arg == "--resend-from") {
      ok = ParseResend(value, &config->faults);
    } else if (arg == "--corrupt-every") {
      ok = ParseNumber(value, 1, 0xFFFFFFFF, &n);
      config->faults.corrupt_every = static_cast<std::uint32_t>(n);
    } else if (arg == "--drop-after") {
      ok = ParseNumber(value, 1, 0xFFFFFFFF, &n);
      config->faults.drop_after = static_cast<std::uint32_t>(n);
    }
    if (!ok) {
      *error = "bad or missing value for " + std::string(arg);
      return ParseResult::kError;
    }
  }
  if (config->root.empty() || config->users_file.empty()) {
    *error = "--root and --users are required";
    return ParseResult::kError;
  }
  if (config->tls_cert.empty() != config->tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ParseResult::kError;
  }
  if (!config->tls_client_ca.empty() && config->tls_cert.empty()) {
    *error = "--tls-client-ca needs --tls-cert and --tls-key";
    return ParseResult::kError;
  }
  return ParseResult::kRun;
}

}  // namespace plk::server
