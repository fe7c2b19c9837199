// The OpenSSL BIO that carries a TLS session over a socket on POSIX: recv
// and send on the descriptor, MSG_NOSIGNAL on every send, so a peer that
// went away cannot end the process (a host, a server, or a test that runs
// one) with SIGPIPE, as OpenSSL's own socket BIO, which writes with write(),
// would. BIO_CTRL_EOF tells OpenSSL whether the peer closed.
//
// Only OpenSSL code on POSIX includes this: the client sessions beside it
// and the reference server.
#pragma once

#include <openssl/bio.h>

namespace plk::platform {

// A BIO over fd, which it does not own (freeing the BIO leaves fd open);
// nullptr when OpenSSL has no memory for it.
BIO* NewSocketBio(int fd);

}  // namespace plk::platform
