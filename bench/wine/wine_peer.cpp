// wine_peer: the native fast peer of the wine benchmark, so that the peer is
// never what limits the Windows side.
//
//   wine_peer FILE
//
// On 127.0.0.1:6600 it speaks the server side of one transfer per
// connection: after the login, an upload is taken in 64 KiB reads and
// confirmed, a download is served from a prebuilt packet stream of FILE in
// 64 KiB writes. On 127.0.0.1:6601 the raw anchor's connections: after "S"
// everything is read until the close, after "R" FILE's bytes are written in
// 64 KiB writes and the connection closed. Runs until it is killed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/peer.h"

namespace {

namespace bench = plk::bench;

void Raw(int fd, const std::vector<unsigned char>& file) {
  unsigned char what = 0;
  if (!bench::ReadExact(fd, &what, 1)) return;
  if (what == 'R') {
    bench::WriteChunked(fd, file);
    shutdown(fd, SHUT_WR);  // the end of the data: the host closes then
  }
}

int ListenOn(std::uint16_t port) { return bench::Listen(&port, 16, "wine_peer: listen"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wine_peer FILE\n");
    return 2;
  }
  std::vector<unsigned char> file;
  {
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
      std::perror(argv[1]);
      return 1;
    }
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      file.insert(file.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    std::fclose(f);
  }
  const std::vector<unsigned char> stream = bench::PacketStream(file);
  int listeners[2] = {ListenOn(6600), ListenOn(6601)};
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd p[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      int fd = accept(listeners[i], nullptr, nullptr);
      if (fd < 0) continue;
      if (i == 0) {
        // The request has no terminator; the host sends it in one piece.
        bench::ServeSession(fd, stream, bench::kNameInOnePiece);
      } else {
        Raw(fd, file);
      }
      bench::Drain(fd);
      close(fd);
    }
  }
}
