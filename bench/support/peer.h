// The benchmarks' fast peers: loopback sockets, byte-exact reads and
// writes, and the server's side of the conversation with the library (the
// login, an upload taken in, a download served from prebuilt packets), each
// step on a connected socket. A peer knows the conversation in advance and
// does nothing else, so that it is never what limits the figure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/tokens.h"

namespace plk::bench {

// The size of the peers' reads and writes of bulk data.
inline constexpr std::size_t kChunk = 64 * 1024;

// A listening socket on 127.0.0.1: on *port, or on a free port when *port is
// 0 (then *port is set to it). A failure ends the process after a message
// that starts with what.
int Listen(std::uint16_t* port, int backlog, const char* what = "listen");
// A socket connected to 127.0.0.1:port; a failure ends the process.
int Connect(std::uint16_t port);
void SetNoDelay(int fd);

// Each is false when the connection ends or fails before all n bytes.
bool ReadExact(int fd, unsigned char* p, std::size_t n);
bool WriteAll(int fd, const unsigned char* p, std::size_t n);
// bytes in writes of at most kChunk.
bool WriteChunked(int fd, std::span<const unsigned char> bytes);
bool SendToken(int fd, Token token);
// Reads and drops everything until the other side closes.
void Drain(int fd);

// file as the packets of a download, numbered from 1, the last one LASTXX
// (an empty file is one empty LASTXX packet).
std::vector<unsigned char> PacketStream(std::span<const unsigned char> file);
// bytes of a fixed pseudo-random sequence: the same seed, the same bytes.
std::vector<unsigned char> PseudoRandomBytes(std::size_t bytes, std::uint32_t seed = 12345);

// The server's side. AcceptLogin reads the whole login request and accepts
// it (false unless it is one). The others start after the request's token:
// TakeUpload reads the rest of the request, answers ready, takes packets in
// reads of up to kChunk until the LASTXX one and confirms; ServeDownload
// reads the name (name_length bytes, or with kNameInOnePiece one read of
// what the host sent), writes stream in chunks and reads the host's
// confirmation.
inline constexpr std::size_t kNameInOnePiece = 0;
bool AcceptLogin(int fd);
bool TakeUpload(int fd);
bool ServeDownload(int fd, std::span<const unsigned char> stream, std::size_t name_length);
// One whole conversation: the login, then an upload taken in or a download
// of stream served, whichever the host asks for. False when the host leaves
// early or asks for anything else.
bool ServeSession(int fd, std::span<const unsigned char> stream, std::size_t name_length);

}  // namespace plk::bench
