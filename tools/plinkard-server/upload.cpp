// Taking an upload in: every packet checked, the first block missing or
// damaged asked for again, the file stored whole or not at all.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "net/tokens.h"
#include "plinkard-server/conversation.h"
#include "plinkard-server/mailbox.h"
#include "transfer/packet.h"

namespace plk::server {
namespace {

// An upload gives up when its client keeps failing to send the block it was
// asked for.
constexpr int kMaxAsksWithoutProgress = 8;
// Resend requests whose restart has not been seen yet; beyond this many the
// oldest is forgotten, which only makes the server ask once more.
constexpr std::size_t kMaxOpenAsks = 32;
// While an upload goes on, the free space is looked at again after every
// this many blocks (about a MiB).
constexpr std::uint32_t kSpaceCheckBlocks = 1024;

// Below the reserve: logs why, with what as the upload's word for it.
bool ShortOfSpace(Conversation& c, const std::string& stamp, const char* what) {
  const std::uint64_t reserve = c.context.config->min_free_space;
  if (reserve == 0) return false;
  const std::uint64_t free = c.context.mailbox->FreeForUploads();
  if (free >= reserve) return false;
  c.Say("upload %s %s: %llu bytes free for tmp/, below the reserve of %llu (--min-free-space)",
        stamp.c_str(), what, static_cast<unsigned long long>(free),
        static_cast<unsigned long long>(reserve));
  return true;
}

bool AllDigits(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

// The upload's resend request: from block n on, big-endian.
bool AskFrom(Conversation& c, std::uint32_t n) {
  unsigned char b[kResendRequestSize];
  PutToken(b, Token::kError);
  PutBigEndian32(b + kTokenSize, n);
  return c.conn.Send(b, sizeof b) == Io::kOk;
}

// The resend requests sent whose restart has not come yet, oldest first. A
// client takes them in the order they come; of several that wait at once it
// serves only the last, so a restart at one of them settles every request
// before it.
class OpenAsks {
 public:
  void Add(std::uint32_t block) {
    if (count_ == kMaxOpenAsks) Drop(1);
    blocks_[count_++] = block;
  }
  // A run that starts at block answers the oldest open request for it.
  bool Take(std::uint32_t block) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (blocks_[i] == block) {
        Drop(i + 1);
        return true;
      }
    }
    return false;
  }
  bool Has(std::uint32_t block) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (blocks_[i] == block) return true;
    }
    return false;
  }
  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  std::uint32_t At(std::size_t i) const { return blocks_[i]; }

 private:
  void Drop(std::size_t n) {
    std::memmove(blocks_, blocks_ + n, (count_ - n) * sizeof blocks_[0]);
    count_ -= n;
  }
  std::uint32_t blocks_[kMaxOpenAsks];
  std::size_t count_ = 0;
};

// One upload after the server said it is ready: packets taken until the
// file is stored or the upload is discarded.
//
// The client sends its file in runs: block 1 upward, or upward from a block
// the server asked for, each run cut short by the next request it takes or
// ended by a LASTXX packet, after which it waits. So a DATAXX number is
// believed only when it goes on from the packet before (one damaged number
// cannot do that) or starts a run at a block asked for; any other number may
// be any block with a damaged number, the expected one included, and is
// answered with a request for the expected block. Where a LASTXX packet
// stands is worked out the same way, and the file is stored only when that
// place is the expected block for certain; otherwise the packet is dropped,
// and the server asks again whenever the client may be left waiting.
class Intake {
 public:
  Intake(Conversation& c, Upload& file, const std::string& stamp)
      : c_(c), f_(c.context.config->faults), file_(file), stamp_(stamp) {}

  Next Run();

 private:
  // How the upload ends, or nothing while packets go on coming.
  using Step = std::optional<Next>;

  bool Ask(std::uint32_t block);
  Step AskForExpected() { return Ask(expected_) ? Step() : Next::kEnd; }
  Step DamagedLast();
  Step Data(const unsigned char* packet, std::uint32_t number, bool place_known);
  Step Lost(std::uint32_t number, bool damaged, bool goes_on, bool place_known);
  Step Last(const unsigned char* packet, std::uint32_t number);
  bool ResendFault(bool last, Step* step);
  // Whether the upload may grow to end bytes; ends it with ERRPKT if not.
  bool MayGrowTo(std::uint64_t end);

  Conversation& c_;
  const Faults& f_;
  Upload& file_;
  const std::string& stamp_;
  std::uint32_t expected_ = 1;  // the next block that belongs in the file
  // The number the client's next packet carries if its run goes on, as far
  // as believed numbers tell (0: not known); and the number one above the
  // last packet that was not believed, which the next one may go on from.
  std::uint32_t next_ = 1;
  std::uint32_t hint_ = 0;
  // The client sent a LASTXX packet: what comes next starts a run.
  bool idle_ = false;
  // The highest block known to be a full one: no LASTXX packet stands at or
  // before it.
  std::uint32_t full_up_to_ = 0;
  OpenAsks open_;
  bool fault_done_ = f_.resend_from == 0;
  int asks_ = 0;
};

bool Intake::Ask(std::uint32_t block) {
  if (++asks_ > kMaxAsksWithoutProgress) {
    c_.Say("upload %s discarded: block %u asked for %d times in vain", stamp_.c_str(), block,
           kMaxAsksWithoutProgress);
    return false;
  }
  open_.Add(block);
  return AskFrom(c_, block);
}

// The --resend-from fault: once block resend_after is in (its packet the
// last one or not), the client is asked for block resend_from again.
// Whether it took this packet's turn, with the way on in *step.
bool Intake::ResendFault(bool last, Step* step) {
  if (fault_done_ || expected_ != f_.resend_after) return false;
  fault_done_ = true;
  c_.Say("asking for block %u again after packet %u%s (--resend-from)", f_.resend_from,
         f_.resend_after, last ? ", the last" : "");
  expected_ = f_.resend_from;
  *step = AskForExpected();
  return true;
}

bool Intake::MayGrowTo(std::uint64_t end) {
  const std::uint64_t max = c_.context.config->max_upload_size;
  if (end > max) {
    c_.Say("upload %s ended, nothing stored: larger than %llu bytes (--max-upload-size)",
           stamp_.c_str(), static_cast<unsigned long long>(max));
  } else if (expected_ % kSpaceCheckBlocks != 0 ||
             !ShortOfSpace(c_, stamp_, "ended, nothing stored")) {
    return true;
  }
  c_.SendToken(Token::kError);
  return false;
}

Next Intake::Run() {
  unsigned char packet[kPacketSizeBytes];
  for (;;) {
    const Io r = c_.conn.Need(kPacketSizeBytes);
    if (r != Io::kOk) {
      c_.Say("upload %s discarded, nothing stored: %s", stamp_.c_str(), IoName(r));
      return Next::kEnd;
    }
    std::memcpy(packet, c_.conn.Data(), sizeof packet);
    c_.conn.Consume(sizeof packet);
    if (c_.DropNow()) {
      c_.Say("upload %s discarded, nothing stored", stamp_.c_str());
      return Next::kEnd;
    }
    const bool is_data = IsToken(packet, Token::kData);
    const bool is_last = IsToken(packet, Token::kLast);
    if (!is_data && !is_last) {
      c_.Say("upload %s discarded: expected a packet, got \"%s\"", stamp_.c_str(),
             Printable(TokenText(packet)).c_str());
      c_.SendToken(Token::kError);
      return Next::kEnd;
    }
    const std::uint32_t number = GetBigEndian32(packet + kNumberOffset);
    // With no request open the client cannot have started a new run, so a
    // packet stands where its run goes on, whatever its number says.
    const bool place_known = !idle_ && next_ != 0 && open_.Empty();
    Step step;
    if (is_last && (number >= kBlockSize || !HasMarker(packet))) {
      step = DamagedLast();
    } else if (is_data) {
      step = Data(packet, number, place_known);
    } else {
      step = Last(packet, number);
    }
    if (step) return *step;
  }
}

Intake::Step Intake::DamagedLast() {
  c_.Say("LASTXX packet damaged where block %u was due: asking again from block %u", expected_,
         expected_);
  idle_ = true;
  next_ = 0;
  hint_ = 0;
  return AskForExpected();
}

Intake::Step Intake::Data(const unsigned char* packet, std::uint32_t number, bool place_known) {
  const bool damaged = !HasMarker(packet);
  const bool goes_on = number != 0 && (number == next_ || number == hint_);
  const bool restart = !damaged && !goes_on && open_.Take(number);
  if (damaged || (!goes_on && !restart)) return Lost(number, damaged, goes_on, place_known);
  next_ = number + 1;
  hint_ = 0;
  idle_ = false;
  if (number > full_up_to_) full_up_to_ = number;
  if (number != expected_) {
    if (number > expected_ && !open_.Has(expected_)) {
      c_.Say("block %u missing (block %u came): asking again from block %u", expected_, number,
             expected_);
      return AskForExpected();
    }
    return std::nullopt;  // a repeat the client was asked for, or still in flight
  }
  asks_ = 0;
  if (expected_ == kMaxBlock) {
    c_.Say("upload %s discarded: more blocks than a resend request can name", stamp_.c_str());
    c_.SendToken(Token::kError);
    return Next::kEnd;
  }
  if (!MayGrowTo(std::uint64_t{expected_} * kBlockSize)) return Next::kEnd;
  if (!file_.Write(std::uint64_t{expected_ - 1} * kBlockSize, packet + kDataOffset, kBlockSize)) {
    c_.Say("upload %s discarded: cannot write the temporary file: %s", stamp_.c_str(),
           std::strerror(errno));
    c_.SendToken(Token::kError);
    return Next::kEnd;
  }
  Step step;
  if (ResendFault(false, &step)) return step;
  ++expected_;
  return std::nullopt;
}

// A DATAXX packet that is not believed: it may have been the expected block.
Intake::Step Intake::Lost(std::uint32_t number, bool damaged, bool goes_on, bool place_known) {
  if (goes_on) {
    // Only the marker is damaged: one fault cannot also give the number
    // that goes on.
    next_ = number + 1;
    hint_ = 0;
    if (number > full_up_to_) full_up_to_ = number;
  } else if (place_known) {
    if (next_ > full_up_to_) full_up_to_ = next_;
    ++next_;
    hint_ = number + 1;
  } else {
    next_ = 0;
    hint_ = number + 1;
  }
  idle_ = false;
  if (damaged) {
    c_.Say("DATAXX packet damaged where block %u was due: asking again from block %u", expected_,
           expected_);
  } else {
    c_.Say("block %u came unasked where block %u was due: asking again from block %u", number,
           expected_, expected_);
  }
  return AskForExpected();
}

// A whole LASTXX packet: it stands where its run goes on, or it starts a
// run at a block asked for. A place at or before a known full block is
// none.
Intake::Step Intake::Last(const unsigned char* packet, std::uint32_t number) {
  bool at_expected = false, elsewhere = false, unknown = false;
  auto consider = [&](std::uint32_t place) {
    if (place <= full_up_to_) return;
    (place == expected_ ? at_expected : elsewhere) = true;
  };
  if (!idle_) {
    if (next_ != 0) {
      consider(next_);
    } else {
      unknown = true;
    }
  }
  for (std::size_t i = 0; i < open_.Count(); ++i) consider(open_.At(i));
  idle_ = true;
  next_ = 0;
  hint_ = 0;
  if (!at_expected || elsewhere || unknown) {
    // An old end still on its way from before a restart, or one whose
    // place is in doubt. The client now waits; unless this was certainly
    // an old end, it may be waiting for nothing but a request.
    if (at_expected || unknown || !elsewhere) {
      c_.Say(
          "LASTXX packet whose place is in doubt where block %u was due: asking again from "
          "block %u",
          expected_, expected_);
      return AskForExpected();
    }
    return std::nullopt;
  }
  open_.Take(expected_);
  Step step;
  if (ResendFault(true, &step)) return step;
  const std::uint64_t offset = std::uint64_t{expected_ - 1} * kBlockSize;
  if (!MayGrowTo(offset + number)) return Next::kEnd;
  std::string stored, error;
  if (!file_.Write(offset, packet + kDataOffset, number) ||
      !file_.Commit(offset + number, stamp_, &stored, &error)) {
    c_.Say("upload %s not stored: %s", stamp_.c_str(),
           error.empty() ? (std::string("write failed: ") + std::strerror(errno)).c_str()
                         : error.c_str());
    // The client waits for its answer: it learns that nothing was stored.
    c_.SendToken(Token::kError);
    return Next::kEnd;
  }
  c_.Say("upload %s stored whole as inbox/%s/%s (%llu bytes)", stamp_.c_str(), c_.user.c_str(),
         stored.c_str(), static_cast<unsigned long long>(offset + number));
  return c_.SendToken(Token::kComplete) ? Next::kGoOn : Next::kEnd;
}

}  // namespace

Next ServeUpload(Conversation& c) {
  const Io r = c.conn.Need(kPutRequestSize);
  if (r != Io::kOk) {
    c.Say("upload request cut short: %s", IoName(r));
    return Next::kEnd;
  }
  const unsigned char* digits = c.conn.Data() + kTokenSize;
  const std::string stamp(reinterpret_cast<const char*>(digits), kPutRequestSize - kTokenSize);
  const bool stamp_ok = AllDigits(digits, stamp.size());
  c.conn.Consume(kPutRequestSize);
  if (!stamp_ok) {
    c.Say("upload request with a stamp that is not ten digits (\"%s\"): refused",
          Printable(stamp).c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (c.context.config->faults.reject_put) {
    c.Say("upload %s refused (--reject-put)", stamp.c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (ShortOfSpace(c, stamp, "refused")) {
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  Upload file;
  std::string error;
  if (!file.Begin(*c.context.mailbox, c.user, &error)) {
    c.Say("upload %s refused: %s", stamp.c_str(), error.c_str());
    return c.SendToken(Token::kError) ? Next::kGoOn : Next::kEnd;
  }
  if (!c.SendToken(Token::kServerReady)) return Next::kEnd;
  c.Say("upload %s started", stamp.c_str());
  return Intake(c, file, stamp).Run();
}

}  // namespace plk::server
