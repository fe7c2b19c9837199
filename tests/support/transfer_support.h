// The server's side of the transfer phase for the fake server: packets built
// here on their own (not with the library's code), and a step that takes an
// upload apart block by block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace plk::test {

inline constexpr std::size_t kBlock = 1010;
inline constexpr std::size_t kPacket = 1024;

// A client's download request for a name (with ";QUALIFIER" when it has
// one) and its upload request with the 10-byte stamp.
inline Bytes GetRequest(const std::string& name) { return TokenBytes("GETXXX") + name; }
inline Bytes PutRequest(const std::string& stamp) { return TokenBytes("PUTXXX") + stamp; }

// Four bytes, most significant first.
Bytes BigEndian(std::uint32_t v);

// A DATAXX packet for block with exactly 1010 data bytes.
Bytes DataPacket(std::uint32_t block, const Bytes& data);
// A LASTXX packet with 0 to 1009 valid bytes (count may be forced to lie).
Bytes LastPacket(const Bytes& data, std::int64_t count = -1);
// The server's 12-byte resend request for block n during an upload.
Bytes ServerResend(std::uint32_t n);

// Every packet of a file, as a well-behaved sender sends them.
std::vector<Bytes> PacketsOf(const Bytes& file);

// Deterministic file contents.
Bytes Pattern(std::size_t size, unsigned seed = 1);

struct ReceivedPacket {
  std::string token;     // "DATAXX", "LASTXX", or the raw eight bytes otherwise
  std::uint32_t number;  // block number or count
  Bytes raw;             // all 1024 bytes
};

// What the server took in during an upload.
struct UploadLog {
  Bytes request;                        // the 18-byte upload request
  std::vector<ReceivedPacket> packets;  // in arrival order
  Bytes file;                           // reassembled from the blocks
  int lasts = 0;                        // LASTXX packets seen
};

// Called after each packet (already added to the log). Return false to end
// the step; the default sends "RCVCPL" after a LASTXX packet and ends.
using PacketHook = std::function<bool(Session&, UploadLog&, const ReceivedPacket&)>;

bool ConfirmAfterLast(Session& s, UploadLog& log, const ReceivedPacket& p);

// Reads the upload request, answers ready_answer, then takes packets.
Conversation ServeUpload(std::shared_ptr<UploadLog> log, PacketHook hook = ConfirmAfterLast,
                         const Bytes& ready_answer = TokenBytes("SVRRDY"));

// Takes packets only (after a custom handshake).
Step CollectPackets(std::shared_ptr<UploadLog> log, PacketHook hook);

// The four bytes a downloading client puts after "ERRPKT" to ask for block
// e again: e's bytes from the least significant up to the first zero byte,
// right-aligned behind blanks.
Bytes ClientResendField(std::uint32_t e);

// A download served by a server that reacts to what the client says. After
// the request it sends the packets of `first`, then reads the client's
// messages: a 12-byte request for block E is answered by on_request(E), an
// 8-byte notice by on_notice(), and RCVCPL ends the step. The step also ends
// when the client closes, stays silent for silence_ms, or once it has been
// answered max_answers times (the server then stops answering).
struct DownloadPlay {
  Bytes file;
  std::vector<Bytes> first;
  std::function<Bytes(std::uint32_t e)> on_request;  // unset: the packets from E to the end
  std::function<Bytes()> on_notice;                  // unset: nothing
  int max_answers = 2000;
  int silence_ms = 10000;
};

struct DownloadLog {
  std::vector<std::string> heard;  // "R<E>" for a 12-byte request, "N" a notice, "C" RCVCPL
  int answers = 0;                 // requests and notices answered
  bool confirmed = false;
  std::string other;  // the first message that was none of these
};

// The packets from block e on, LASTXX last, as one run of bytes.
Bytes PacketsFrom(const Bytes& file, std::uint32_t e);

Step PlayDownload(DownloadPlay play, std::shared_ptr<DownloadLog> log);

}  // namespace plk::test
