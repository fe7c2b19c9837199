// One client connection from its login to its end: the login exchange,
// then any number of uploads and downloads, each checked packet by packet.
#pragma once

#include <string>

#include "plinkard-server/log.h"
#include "plinkard-server/mailbox.h"
#include "plinkard-server/options.h"
#include "plinkard-server/throttle.h"
#include "plinkard-server/tls.h"
#include "plinkard-server/users.h"

namespace plk::server {

struct SessionContext {
  const Config* config;
  const Users* users;
  const Mailbox* mailbox;
  Log* log;
  int stop_fd;           // readable once the server stops
  const TlsServer* tls;  // nullptr: plain connections
  LoginThrottle* throttle;
};

// Serves the accepted socket fd until the client leaves, falls silent, breaks
// the protocol or the server stops; closes fd.
void ServeConnection(const SessionContext& context, int fd, unsigned id, const std::string& peer);

// Answers a connection beyond the limit with ERRPKT in place of a login
// answer and closes it; closes fd.
void RefuseConnection(const SessionContext& context, int fd);

}  // namespace plk::server
