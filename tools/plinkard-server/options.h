// The server's settings and their command line.
#pragma once

#include <cstdint>
#include <string>

#include "plinkard-server/log.h"

namespace plk::server {

// Faults a host developer can switch on to see the client recover. All off
// by default; each applies to every connection.
struct Faults {
  // Once per upload: when the upload's packet number resend_after has
  // arrived in order (its LASTXX packet counts too), ask for the file
  // again from block resend_from. 0: off.
  std::uint32_t resend_from = 0;
  std::uint32_t resend_after = 0;
  // In a download, every Kth new packet goes out with a broken marker; the
  // copy sent again on the client's request is always whole. 0: off.
  std::uint32_t corrupt_every = 0;
  // Close the connection once K packets have gone either way. 0: off.
  std::uint32_t drop_after = 0;
  bool reject_put = false;  // answer every upload request with ERRPKT
  bool no_data = false;     // answer every download request with NODATA
};

struct Config {
  std::string address = "127.0.0.1";
  std::uint16_t port = 6600;
  std::string root;
  std::string users_file;
  std::string log_file;  // empty: stderr
  LogLevel log_level = LogLevel::kInfo;
  int idle_timeout_ms = 300 * 1000;
  // From the moment a connection is served (its accept, or the moment a
  // slot freed for one that waited), the TLS handshake and the login
  // request together get this long, however the bytes trickle in. Kept
  // below wait_ms, a slot held by a slow login frees before a connection
  // waiting for it is refused.
  int login_timeout_ms = 20 * 1000;
  // A wrong login from an address that failed before is answered this
  // much later, doubled for each further failure up to login_delay_max_ms
  // (LoginThrottle). 0: no delays.
  int login_delay_ms = 250;
  int login_delay_max_ms = 4000;
  int max_clients = 16;
  // Connections from one client address, served and waiting together;
  // beyond them one is refused as busy (--max-per-address).
  int max_per_address = 8;
  // Connections beyond max_clients wait for a free slot, at most this many
  // at once and each at most this long, before they are refused.
  int max_waiting = 16;
  int wait_ms = 30 * 1000;
  // A download request has no length field and no terminator, and the
  // client sends it in one piece and says nothing more until it is
  // answered: it ends where nothing more comes for this long. The grace
  // only has to bridge the gap between the pieces of one write that were
  // cut up on the way, and a client pays it on a download whose request
  // could still grow into another file's name (--request-grace).
  int request_grace_ms = 5;
  // A file of the outbox is offered once its size and times have stayed
  // unchanged this long (--outbox-settle), so that one still being written
  // is never sent cut short.
  int settle_ms = 1000;
  // tmp/ is swept this often while the server runs, so that what a server
  // killed on the same folder left goes without a restart of this one. No
  // option sets it; tests shorten it.
  int tmp_sweep_ms = 60 * 1000;
  // No upload grows beyond max_upload_size bytes, and none starts or goes
  // on while the file system of tmp/ has less than min_free_space bytes
  // free for it.
  std::uint64_t max_upload_size = std::uint64_t{2} << 30;
  std::uint64_t min_free_space = std::uint64_t{64} << 20;
  // TLS on the listening port when tls_cert is set: the certificate (PEM,
  // its chain after it), its key, and the CA whose client certificates are
  // required (empty: none asked for).
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  Faults faults;
};

enum class ParseResult { kRun, kHelp, kError };

// Reads argv into *config. kError with *error set on a bad command line.
ParseResult ParseCommandLine(int argc, char** argv, Config* config, std::string* error);

// The --help text.
const char* HelpText();

}  // namespace plk::server
