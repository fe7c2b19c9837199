// One client connection from its login to its end: the login exchange,
// then any number of uploads and downloads, each checked packet by packet.
#pragma once

#include <memory>
#include <string>

#include "platform/files.h"
#include "plinkard-server/log.h"
#include "plinkard-server/mailbox.h"
#include "plinkard-server/options.h"
#include "plinkard-server/throttle.h"
#include "plinkard-server/tls.h"
#include "plinkard-server/users.h"

namespace plk::server {

// Where the answer to a wrong login goes when it is due later: the accept
// loop gives it, so that the delay holds no slot and no thread.
class DelayedRefusals {
 public:
  // Sends ERRPKT on the connection (through its TLS session, if any) once
  // delay_ms have passed, then closes it.
  virtual void AnswerLater(platform::FileDescriptor fd, std::unique_ptr<TlsStream> tls, unsigned id,
                           int delay_ms) = 0;

 protected:
  ~DelayedRefusals() = default;
};

struct SessionContext {
  const Config* config;
  const Users* users;
  const Mailbox* mailbox;
  Log* log;
  int stop_fd;           // readable once the server stops
  const TlsServer* tls;  // nullptr: plain connections
  LoginThrottle* throttle;
  DelayedRefusals* delayed;
};

// Serves the accepted socket fd until the client leaves, falls silent, breaks
// the protocol or the server stops; closes fd.
void ServeConnection(const SessionContext& context, int fd, unsigned id, const std::string& peer);

// Answers a connection beyond the limit with ERRPKT in place of a login
// answer and closes it; closes fd.
void RefuseConnection(const SessionContext& context, int fd);

}  // namespace plk::server
