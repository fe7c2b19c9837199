// Serving a download: the request names one file of the user's outbox;
// its packets go out, and the client's resend requests are honoured until
// it confirms the file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tokens.h"
#include "plinkard-server/conversation.h"
#include "plinkard-server/mailbox.h"
#include "transfer/packet.h"

namespace plk::server {
namespace {

// The client's resend request during a download is 12 bytes, its
// out-of-order notice 8; both come in one piece, so the four bytes of a
// field are at hand at once or not at all.
constexpr int kFieldGraceMs = 250;
// How long the server waits for the answer to a probe before it takes the
// last answer that came as the probe's, or probes again.
constexpr int kProbeGraceMs = 1000;
// A download ends when this many probes in a row bring the client no
// further.
constexpr int kMaxProbesInVain = 8;
// Packets go out in batches of up to this many, each batch in one send.
constexpr std::size_t kBatchPackets = 64;
// A poll lists the user's outbox to see whether its request can still name
// a file; beyond this many entries it waits for the whole request instead.
constexpr std::size_t kMaxOutboxEntries = 4096;

bool FieldFits(const unsigned char* field, std::uint32_t block) {
  unsigned char want[kResendRequestSize];
  BuildResendRequest(want, block);
  return std::memcmp(want + kTokenSize, field, 4) == 0;
}

// The client's field tells E only up to the first zero byte of E, and a
// blank in front may be one of E's bytes, so several blocks share one field
// (1 and 288, 256 and every multiple of 256). Returns the earliest block
// from low to high that fits, or low when none does; *unique says whether
// it was the only one there.
std::uint32_t EarliestFit(const unsigned char* field, std::uint32_t low, std::uint32_t high,
                          bool* unique) {
  std::uint64_t best = 0;
  int found = 0;
  // k: how many of the field's last bytes are E's; they are its low bytes,
  // the least significant first, and E's next byte is zero.
  for (int k = 0; k <= 4; ++k) {
    bool shape = true;
    for (int i = 0; i < 4 - k; ++i) shape = shape && field[i] == 0x20;
    std::uint64_t base = 0;
    for (int t = 0; t < k; ++t) {
      const unsigned char b = field[4 - k + t];
      shape = shape && b != 0;
      base |= std::uint64_t{b} << (8 * t);
    }
    if (!shape) continue;
    const std::uint64_t step = k == 4 ? 0 : std::uint64_t{1} << (8 * (k + 1));
    std::uint64_t first = base;
    if (first < low) {
      if (step == 0) continue;
      first = base + (low - base + step - 1) / step * step;
    }
    for (std::uint64_t e = first; e <= high && found < 2; e += step) {
      if (e != 0) {
        if (best == 0 || e < best) best = e;
        ++found;
      }
      if (step == 0) break;
    }
  }
  *unique = found == 1;
  return best == 0 ? low : static_cast<std::uint32_t>(best);
}

// Packets go out back to back, a batch in each send. What the client
// answers tells the server where it stands, by this count: the client
// answers every packet it does not take with exactly one ERRPKT (12 bytes
// for a damaged one, 8 for one with another number) and takes exactly
// blocks 1, 2, 3 and so on, one packet each. So when the Rth answer is the
// answer to the Pth packet, the client had taken P - R packets then and
// expected block P - R + 1.
//
// The 8-byte answer does not say which block the client lacks. Then the
// server probes: it sends one damaged packet and nothing after it, and the
// answer to that packet, the last one to come, is the client's 12-byte
// request, whose field must fit P - R + 1. Since nothing follows the probe,
// the client still expects that very block when the server starts again
// from it; it cannot have passed it, and it has every block before it, so
// nothing is sent twice. A block the server damages on purpose is such a
// probe too. Should the answer not fit that count (a client that answers
// otherwise, or a damaged field), the last answer that came within the
// grace time is taken, and only at the earliest block that fits it from
// the last block the client was known to expect up to the count: never a
// block beyond the one the client lacks.
class Outflow {
 public:
  Outflow(Conversation& c, Download& file, const std::string& what, std::uint32_t total)
      : c_(c),
        file_(file),
        what_(what),
        size_(file.Size()),
        total_(total),
        corrupt_every_(c.context.config->faults.corrupt_every),
        idle_ms_(c.context.config->idle_timeout_ms),
        max_requests_(4ull * total + 64) {}

  Next Run();

 private:
  using Clock = std::chrono::steady_clock;
  // How the download ends, or nothing while it goes on.
  using Step = std::optional<Next>;
  enum class Turn { kAnswers, kAgain, kEnd };

  Next Exchange();
  Turn Wait();
  Step TakeAnswers();
  Step TakeAnswer();
  bool SendNext();
  bool ReadBlock(std::uint32_t block);
  bool Send(std::uint32_t block);
  bool Flush();
  // Where the next packet is made: the batch's first free place.
  unsigned char* Packet() { return batch_ + queued_ * kPacketSizeBytes; }
  void AwaitAnswer();
  void StartFrom(std::uint32_t block, bool certain);
  std::uint32_t Fit(const unsigned char* field, std::uint64_t count, bool* unique) const;
  bool SendProbe();
  const char* What() const { return what_printable_.c_str(); }

  Conversation& c_;
  Download& file_;
  const std::string& what_;
  const std::string what_printable_ = Printable(what_);
  const std::uint64_t size_;
  const std::uint32_t total_;  // the LASTXX packet is the last
  const std::uint32_t corrupt_every_;
  const int idle_ms_;
  const std::uint64_t max_requests_;
  std::uint32_t next_ = 1, highest_ = 0, fresh_ = 0;
  // A block the client has certainly reached, and the furthest it has been
  // seen to expect.
  std::uint32_t known_ = 1, furthest_ = 0;
  std::uint64_t sent_ = 0, answers_ = 0, requests_ = 0;
  // The probe's place among the packets sent (0: none out), and the last
  // answer since it.
  std::uint64_t probe_ = 0, answers_at_probe_ = 0;
  bool last_had_field_ = false;
  unsigned char last_field_[4] = {};
  int probes_in_vain_ = 0;
  bool want_probe_ = false;
  bool changed_ = false;  // the file changed under the download
  Clock::time_point quiet_since_ = Clock::now();
  // Packets made and not sent yet, the first and the last of their blocks.
  std::size_t queued_ = 0;
  std::uint32_t batch_first_ = 0, batch_last_ = 0;
  unsigned char batch_[kBatchPackets * kPacketSizeBytes];
};

bool Outflow::ReadBlock(std::uint32_t block) {
  unsigned char* packet = Packet();
  std::memset(packet, 0, kPacketSizeBytes);
  const std::uint64_t offset = std::uint64_t{block - 1} * kBlockSize;
  const std::size_t n = block < total_ ? kBlockSize : static_cast<std::size_t>(size_ - offset);
  if (file_.Read(offset, packet + kDataOffset, n) != static_cast<long>(n)) {
    c_.Say("download of %s ended: the file shrank or cannot be read", What());
    return false;
  }
  // The client keeps the file once its LASTXX packet comes: every byte
  // sent must by then be of the snapshot that was offered.
  if (block == total_ && !file_.Unchanged()) {
    c_.Say("download of %s ended: the file changed while it was sent; it stays in the outbox",
           What());
    changed_ = true;
    return false;
  }
  FinishPacket(packet, block, n);
  return true;
}

// Takes the packet just made into the batch; a full batch goes out.
bool Outflow::Send(std::uint32_t block) {
  if (queued_ == 0) batch_first_ = block;
  batch_last_ = block;
  ++queued_;
  ++sent_;
  return queued_ < kBatchPackets || Flush();
}

bool Outflow::Flush() {
  const std::size_t n = queued_;
  queued_ = 0;
  if (n == 0 || c_.conn.Send(batch_, n * kPacketSizeBytes) == Io::kOk) return true;
  if (n == 1) {
    c_.Say("download of %s ended: cannot send block %u", What(), batch_first_);
  } else {
    c_.Say("download of %s ended: cannot send blocks %u to %u", What(), batch_first_, batch_last_);
  }
  return false;
}

void Outflow::AwaitAnswer() {
  probe_ = sent_;
  answers_at_probe_ = answers_;
  last_had_field_ = false;
  quiet_since_ = Clock::now();
}

void Outflow::StartFrom(std::uint32_t block, bool certain) {
  next_ = block;
  probe_ = 0;
  if (certain && block > known_) known_ = block;
  if (block > furthest_) {
    furthest_ = block;
    probes_in_vain_ = 0;
  }
  c_.Say("client asks again for block %u%s", block, block == total_ ? " (the LASTXX packet)" : "");
}

// The earliest block that fits a field, from the known one up to what the
// count of answers allows.
std::uint32_t Outflow::Fit(const unsigned char* field, std::uint64_t count, bool* unique) const {
  std::uint32_t high = static_cast<std::uint32_t>(count < total_ ? count : total_);
  if (high < known_) high = known_;
  return EarliestFit(field, known_, high, unique);
}

bool Outflow::SendProbe() {
  if (++probes_in_vain_ > kMaxProbesInVain) {
    c_.Say("download of %s ended: the client got no further in %d probes", What(),
           kMaxProbesInVain);
    return false;
  }
  const std::uint32_t block = known_ < total_ ? known_ : total_;
  if (!ReadBlock(block)) return false;
  Packet()[kMarkerOffset] = 0;
  Packet()[kMarkerOffset + 1] = 0;
  if (!Send(block)) return false;
  AwaitAnswer();
  return true;
}

Next Outflow::Run() {
  const Next next = Exchange();
  // Packets made before the end still go out: the client sees the same
  // stream as if each had been sent at once.
  Flush();
  // ERRPKT ends the client's download without a file.
  if (changed_) c_.SendToken(Token::kError);
  return next;
}

Next Outflow::Exchange() {
  for (;;) {
    const Turn turn = Wait();
    if (turn == Turn::kEnd) return Next::kEnd;
    if (turn == Turn::kAgain) continue;
    if (const Step end = TakeAnswers()) return *end;
    if (want_probe_ && probe_ == 0) {
      want_probe_ = false;
      c_.Say("the client did not take a packet: probing for the block it expects");
      if (!SendProbe()) return Next::kEnd;
      continue;
    }
    want_probe_ = false;
    if (probe_ != 0 || next_ > total_) continue;
    if (!SendNext()) return Next::kEnd;
  }
}

// Takes in what the client said: without waiting, once a batch is out,
// while there are blocks to send; for the probe's grace time while a probe
// is out; else for the next answer. Whatever is still in the batch goes out
// first, so that every answer read is to a packet sent. A probe whose grace
// time passed is settled here.
Outflow::Turn Outflow::Wait() {
  const bool can_send = probe_ == 0 && next_ <= total_;
  if (can_send && queued_ != 0) return Turn::kAnswers;
  if (!Flush()) return Turn::kEnd;
  Io r;
  if (can_send) {
    r = c_.conn.Poll();
  } else if (probe_ != 0) {
    r = c_.conn.NeedWithin(kTokenSize, kProbeGraceMs);
    if (r == Io::kTimedOut) {
      if (answers_ == answers_at_probe_) {
        // Nothing at all yet: a silent client is dropped after the idle
        // time-out, as anywhere else.
        const auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - quiet_since_)
                .count();
        if (quiet < idle_ms_) return Turn::kAgain;
      } else if (last_had_field_) {
        bool unique = false;
        StartFrom(Fit(last_field_, probe_ - answers_ + 1, &unique), false);
        return Turn::kAgain;
      } else {
        return SendProbe() ? Turn::kAgain : Turn::kEnd;
      }
    }
  } else {
    r = c_.conn.Need(kTokenSize);
  }
  if (r != Io::kOk) {
    c_.Say("download of %s ended after block %u: %s", What(), highest_, IoName(r));
    return Turn::kEnd;
  }
  return Turn::kAnswers;
}

Outflow::Step Outflow::TakeAnswers() {
  while (c_.conn.Buffered() >= kTokenSize) {
    if (const Step end = TakeAnswer()) return end;
  }
  return std::nullopt;
}

// One message of the client's at the head of the input: its confirmation
// once every block went out, or an answer to a packet.
Outflow::Step Outflow::TakeAnswer() {
  const unsigned char* p = c_.conn.Data();
  if (IsToken(p, Token::kComplete) && highest_ == total_) {
    c_.conn.Consume(kTokenSize);
    return Next::kGoOn;
  }
  if (!IsToken(p, Token::kError)) {
    c_.Say("download of %s ended: unexpected message \"%s\"", What(),
           Printable(TokenText(p)).c_str());
    return Next::kEnd;
  }
  if (++requests_ > max_requests_) {
    c_.Say("download of %s ended: too many resend requests", What());
    return Next::kEnd;
  }
  if (c_.conn.Buffered() < kResendRequestSize) {
    const Io r = c_.conn.NeedWithin(kResendRequestSize, kFieldGraceMs);
    if (r != Io::kOk && r != Io::kTimedOut) return Next::kEnd;
  }
  p = c_.conn.Data();
  const bool has_field = c_.conn.Buffered() >= kResendRequestSize && p[kTokenSize] != kTokenLead;
  unsigned char field[4] = {};
  if (has_field) std::memcpy(field, p + kTokenSize, sizeof field);
  c_.conn.Consume(has_field ? kResendRequestSize : kTokenSize);
  if (++answers_ > sent_) {
    c_.Say("download of %s ended: more answers than packets sent", What());
    return Next::kEnd;
  }
  quiet_since_ = Clock::now();
  if (probe_ != 0) {
    const std::uint64_t count = probe_ - answers_ + 1;
    if (has_field && count <= total_ && FieldFits(field, static_cast<std::uint32_t>(count))) {
      StartFrom(static_cast<std::uint32_t>(count), true);
    } else {
      // An answer to a packet sent before the probe.
      last_had_field_ = has_field;
      std::memcpy(last_field_, field, sizeof field);
    }
    return std::nullopt;
  }
  if (has_field) {
    // A packet damaged on the way: the client expected then a block that
    // fits the field, no further than the count allows.
    bool unique = false;
    const std::uint32_t block = Fit(field, sent_ - answers_ + 1, &unique);
    StartFrom(block, unique);
  } else {
    // A packet the client got whole and did not take: which block it lacks
    // is not said, so the server asks it.
    want_probe_ = true;
  }
  return std::nullopt;
}

// Sends block N, damaged on purpose where --corrupt-every says so: false
// when the download ends.
bool Outflow::SendNext() {
  if (!ReadBlock(next_)) return false;
  bool damage = false;
  if (next_ > highest_) {
    highest_ = next_;
    if (corrupt_every_ != 0 && ++fresh_ % corrupt_every_ == 0) {
      Packet()[kMarkerOffset] = 0;
      Packet()[kMarkerOffset + 1] = 0;
      damage = true;
      c_.Say("sending block %u with a broken marker (--corrupt-every)", next_);
    }
  }
  if (!Send(next_)) return false;
  // Nothing follows a block damaged on purpose until it is asked for: a
  // LASTXX packet behind it would end the client's file without it.
  if (damage) AwaitAnswer();
  if (c_.DropNow()) return false;
  ++next_;
  return true;
}

Next Stream(Conversation& c, Download& file, const std::string& what) {
  const std::uint64_t blocks = file.Size() / kBlockSize;
  if (blocks + 1 > kMaxBlock) {
    c.Say("%s is too large to number its blocks: not sent", Printable(what).c_str());
    return Next::kEnd;
  }
  return Outflow(c, file, what, static_cast<std::uint32_t>(blocks + 1)).Run();
}

// A request's text as NAME or NAME;QUALIFIER: whether each is one plain
// name.
struct Request {
  std::string name, qualifier;
  bool has_qualifier = false;
  bool Valid() const { return IsPlainName(name) && (!has_qualifier || IsPlainName(qualifier)); }
  std::string What() const { return has_qualifier ? qualifier + "/" + name : name; }
};

Request ParseRequest(std::string_view text) {
  Request r;
  const std::size_t semicolon = text.find(';');
  r.name = std::string(text.substr(0, semicolon));
  if (semicolon != std::string_view::npos) {
    r.has_qualifier = true;
    r.qualifier = std::string(text.substr(semicolon + 1));
  }
  return r;
}

// Whether the text read so far can still grow into a request that names a
// file of the user's outbox. The outbox is listed once per request, and
// one too large to list leaves every text possible.
class Candidates {
 public:
  explicit Candidates(Conversation& c) : c_(c) {}

  bool CouldBeMeant(std::string_view text, const Request& request) {
    if (c_.context.mailbox->InOutbox(c_.user, request.qualifier, request.name)) return true;
    if (!listed_) {
      listed_ = true;
      requests_ = c_.context.mailbox->CachedOutboxRequests(c_.user, kMaxOutboxEntries);
    }
    if (!requests_) return true;
    return std::any_of(requests_->begin(), requests_->end(),
                       [&](const std::string& r) { return r.starts_with(text); });
  }

 private:
  Conversation& c_;
  bool listed_ = false;
  Mailbox::Requests requests_;  // nullptr: every text possible
};

// Reads the request's text, which ends where nothing more comes for the
// grace time, or at once where what came is a whole request that no later
// byte can make name a file: most polls find nothing, and pay no wait.
// false when the connection ended.
bool ReadRequest(Conversation& c) {
  constexpr std::size_t kMaxText = kMaxGetRequestSize - kTokenSize;
  Candidates candidates(c);
  for (;;) {
    const std::size_t have = c.conn.Buffered();
    if (have > kMaxText) return true;
    const std::string_view text(reinterpret_cast<const char*>(c.conn.Data()), have);
    const Request request = ParseRequest(text);
    if (request.Valid() && !candidates.CouldBeMeant(text, request)) return true;
    const Io r = c.conn.NeedWithin(have + 1, c.context.config->request_grace_ms);
    if (r == Io::kTimedOut) return true;
    if (r != Io::kOk) {
      c.Say("download request cut short: %s", IoName(r));
      return false;
    }
  }
}

}  // namespace

Next ServeDownload(Conversation& c) {
  c.conn.Consume(kTokenSize);
  if (!ReadRequest(c)) return Next::kEnd;
  constexpr std::size_t kMaxText = kMaxGetRequestSize - kTokenSize;
  const std::string text(reinterpret_cast<const char*>(c.conn.Data()), c.conn.Buffered());
  c.conn.Consume(text.size());
  if (text.size() > kMaxText) {
    c.Say("download request longer than %zu bytes: refused", kMaxText);
    c.SendToken(Token::kError);
    return Next::kEnd;
  }
  const Request request = ParseRequest(text);
  const std::string& name = request.name;
  const std::string& qualifier = request.qualifier;
  const std::string what = request.What();
  if (!request.Valid()) {
    c.Say("download of \"%s\" refused: a name and a qualifier are each one plain name",
          Printable(text).c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (c.context.config->faults.no_data) {
    c.Say("download of %s answered NODATA (--no-data)", Printable(what).c_str());
    return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
  }
  Download file;
  switch (file.Open(*c.context.mailbox, c.user, qualifier, name)) {
    case Download::Found::kNo:
      c.Say("nothing to send for %s: NODATA", Printable(what).c_str());
      return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
    case Download::Found::kClaimed:
      c.Say("outbox/%s/%s is being sent on another connection: NODATA", c.user.c_str(),
            Printable(what).c_str());
      return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
    case Download::Found::kFailed: {
      const int e = errno;
      c.Say("cannot open outbox/%s/%s: %s", c.user.c_str(), Printable(what).c_str(),
            std::strerror(e));
      return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
    }
    case Download::Found::kYes:
      break;
  }
  switch (file.Settle(c.context.config->settle_ms, c.context.stop_fd)) {
    case Download::Settled::kStopped:
      c.Say("download of %s ended: %s", Printable(what).c_str(), IoName(Io::kStopped));
      return Next::kEnd;
    case Download::Settled::kChanging:
      c.Say("outbox/%s/%s is still changing: not offered yet, NODATA", c.user.c_str(),
            Printable(what).c_str());
      return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
    case Download::Settled::kStable:
      break;
  }
  // A writer that keeps the file open may pause for longer than any settle
  // time between its writes.
  if (file.WriterHolds() == Download::Writer::kHeld) {
    c.Say("outbox/%s/%s is held open for writing: not offered yet, NODATA", c.user.c_str(),
          Printable(what).c_str());
    return c.SendToken(Token::kNoData) ? Next::kGoOn : Next::kEnd;
  }
  c.Say("sending outbox/%s/%s (%llu bytes)", c.user.c_str(), Printable(what).c_str(),
        static_cast<unsigned long long>(file.Size()));
  if (Stream(c, file, what) == Next::kEnd) return Next::kEnd;
  std::string where, error;
  if (file.MarkSent(&where, &error)) {
    c.Say("%s delivered, moved to %s", Printable(what).c_str(), Printable(where).c_str());
  } else {
    c.Say("%s delivered; %s", Printable(what).c_str(), error.c_str());
  }
  return Next::kGoOn;
}

}  // namespace plk::server
