// Uploading one file: the request, the server's ready answer, then packets
// streamed back to back while the acknowledgement listener reads the
// server's resend requests and its final confirmation.
//
// Packets are coalesced: up to 1024 of them (1 MiB) are built around one
// scattered file read and handed to the socket in one send. The bytes on the
// wire are the same as one packet per send; a resend request takes effect at
// the next coalesced send instead of the next packet.
#include "transfer/send_file.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "net/socket_io.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "state/timeouts.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "transfer/packet.h"
#include "transfer/progress.h"

namespace plk {
namespace {

// As many as one scattered read takes (IOV_MAX on Linux).
constexpr std::size_t kPacketsPerSend = 1024;
constexpr std::size_t kBatchBytes = kPacketsPerSend * kPacketSizeBytes;
constexpr std::size_t kBatchData = kPacketsPerSend * kBlockSize;

// The sender sets AbortFlag to this after a failure of its own, so that the
// listener stops within one poll instead of waiting for the server.
constexpr int32_t kSenderStopped = -1;

// Resend requests served in a row that ask for no block beyond the furthest
// one asked for before. A working line repeats a request only when the same
// block is damaged again on its way, and requests that arrive while one
// coalesced send goes out count once, so a line that still works never
// comes near this; a server that asks for the same block for ever ends here.
constexpr int kMaxResendsWithoutProgress = 32;

// What a server may say after a LASTXX packet that neither confirms the file
// nor asks for a block it can be given (requests numbered 0 or past the end,
// unknown tokens). A working server says 8 or 12 bytes there; one that keeps
// talking would otherwise hold the host for ever, since talk is no silence.
constexpr std::uint32_t kMaxTalkAfterLast = 64 * 1024;

// The listener's stack. It reads tokens into a packet-sized buffer and calls
// nothing deeper than a receive on the connection (a TLS record's
// decryption included), which needs a few KiB; the system's default, 8 MiB
// on Linux, is mapped and set up for every upload.
constexpr std::size_t kListenerStackBytes = 256 * 1024;

// One upload runs at a time (the host calls one function at a time), so the
// batch buffer and its read's slices are process-wide rather than on the
// host's stack.
unsigned char g_batch[kBatchBytes];
platform::IoSlice g_slices[kPacketsPerSend];

// What the listener tells the sender beside the three flags; only the
// listener writes them. g_heard counts the bytes the listener read (the
// sender watches it during the final wait); g_number_missing says that the
// listener stopped the upload because a resend request's number did not
// follow, and is read once the listener has ended.
std::atomic<std::uint32_t> g_heard{0};
std::atomic<bool> g_number_missing{false};

// Reads the next batch of file data straight into the data fields of the
// batch's packets; -1 on a failed read.
std::int64_t ReadBatch(int fd) {
  for (std::size_t i = 0; i < kPacketsPerSend; ++i) {
    g_slices[i] = {g_batch + i * kPacketSizeBytes + kDataOffset, kBlockSize};
  }
  return platform::ReadScatter(fd, g_slices, kPacketsPerSend);
}

// Completes the packets for blocks first_block.. around data_len bytes of
// file data; the last packet is LASTXX when the data ran short of a batch.
std::size_t BuildBatch(std::uint32_t first_block, std::size_t data_len, bool* last) {
  const std::size_t full = data_len / kBlockSize;
  std::size_t packets = 0;
  for (; packets < full; ++packets) {
    FinishPacket(g_batch + packets * kPacketSizeBytes,
                 first_block + static_cast<std::uint32_t>(packets), kBlockSize);
  }
  *last = data_len < kBatchData;
  if (*last) {
    FinishPacket(g_batch + packets * kPacketSizeBytes, 0, data_len - full * kBlockSize);
    ++packets;
  }
  return packets;
}

enum class FinalWait { kAbort, kComplete, kResend, kSilent, kChatter, kStopped };

// After the LASTXX packet: the listener ends the wait by setting a flag. A
// server that stays silent (and connected) for a whole read time-out ends it
// too, so a host is never held forever. Only true silence counts: the count
// starts again whenever the server says anything, and whenever some of our
// bytes that were still on their way are seen to have arrived, so a slow
// line that needs long to drain the socket's buffers is not taken for a
// silent server. Where the platform cannot tell what is still on its way,
// the count starts when the last send completed.
// heard_at_last is g_heard when the LASTXX packet went out.
FinalWait AwaitFinalAnswer(const Connection& c, platform::Thread& listener,
                           platform::Wakeup& wakeup, std::uint32_t heard_at_last) {
  LibraryState& s = g_state;
  listener.SetPriority(platform::ThreadPriority::kHighest);
  std::int64_t quiet_since = platform::MonotonicMilliseconds();
  std::uint32_t heard = g_heard.load();
  int unsent = platform::UnsentBytes(c.Socket);
  for (;;) {
    if (s.AbortFlag.load() != 0) return FinalWait::kAbort;
    if (s.CompleteFlag.load() != 0) return FinalWait::kComplete;
    if (s.ResendBlock.load() != 0) return FinalWait::kResend;
    // Where a shutdown does not end the listener's read (wine), the stop is
    // seen here.
    if (CancelTaken()) return FinalWait::kStopped;
    const std::int64_t now = platform::MonotonicMilliseconds();
    const std::uint32_t heard_now = g_heard.load();
    const int unsent_now = platform::UnsentBytes(c.Socket);
    if (heard_now != heard || (unsent_now >= 0 && unsent_now < unsent)) quiet_since = now;
    heard = heard_now;
    unsent = unsent_now;
    if (now - quiet_since >= TimeoutMs(Timeout::kRecvWait)) return FinalWait::kSilent;
    if (heard_now - heard_at_last > kMaxTalkAfterLast) return FinalWait::kChatter;
    // The flags are checked at least once a tick; the listener's wake-up
    // answers a confirmation at once instead of adding up to a tick to
    // every upload.
    wakeup.Wait(TimeoutMs(Timeout::kFinalWaitTick));
  }
}

// The status text for an upload that the listener stopped with this
// AbortFlag value; ErrorCode is 1 afterwards.
void ReportListenerStop(int32_t stop) {
  LibraryState& s = g_state;
  if (g_number_missing.load()) {
    SetErrorText<Msg::kResendNumberMissing>();
  } else if (stop == 1) {
    SetErrorText<Msg::kReadPeerClosed>();
  } else {
    s.ErrorCode = stop;
    SetErrorText<Msg::kReadRecvFailed>(WinsockErrorText(s.ErrorCode));
  }
  s.ErrorCode = 1;
}

}  // namespace

int AwaitServerReady(const Connection& c, unsigned char* buffer) {
  LibraryState& s = g_state;
  s.ErrorCode = 0;
  const int r = RecvWait(c, {buffer, kTokenSize});
  if (s.ErrorCode != 0) return r;
  if (r < static_cast<int>(kTokenSize)) {
    s.ErrorCode = 1;
    SetErrorText<Msg::kReadyTooShort>();
    return AsInt(Result::kReadFailed);
  }
  if (IsToken(buffer, Token::kServerReady)) return 0;
  s.ErrorCode = 1;
  SetErrorText<Msg::kRejectedFromServer>();
  return AsInt(Result::kReadFailed);
}

namespace {

// Notifies the sender's wake-up on every way out of the listener.
class NotifyOnExit {
 public:
  explicit NotifyOnExit(platform::Wakeup* wakeup) : wakeup_(wakeup) {}
  NotifyOnExit(const NotifyOnExit&) = delete;
  NotifyOnExit& operator=(const NotifyOnExit&) = delete;
  ~NotifyOnExit() { Notify(); }
  void Notify() {
    if (wakeup_ != nullptr) wakeup_->Notify();
  }

 private:
  platform::Wakeup* const wakeup_;
};

}  // namespace

int AckListener(void* args) {
  LibraryState& s = g_state;
  const AckListenerArgs& a = *static_cast<const AckListenerArgs*>(args);
  const Connection& c = *a.connection;
  NotifyOnExit sender(a.wakeup);
  // AbortFlag was cleared by the sender before this thread started; clearing
  // it again here could lose a stop the sender set in the meantime.
  unsigned char buf[kPacketSizeBytes] = {};
  std::size_t have = 0;
  while (s.AbortFlag.load() == 0) {
    // A token that arrives in pieces is completed before it is compared.
    const int n = RecvPoll(c, {buf + have, kTokenSize - have});
    if (n > 0) g_heard.fetch_add(static_cast<std::uint32_t>(n));
    if (s.AbortFlag.load() != 0) break;
    if (n <= 0) continue;
    have += static_cast<std::size_t>(n);
    if (have < kTokenSize) continue;
    have = 0;
    if (IsToken(buf, Token::kError)) {
      const int m = RecvPoll(c, {buf + kTokenSize, 4});
      if (m > 0) g_heard.fetch_add(static_cast<std::uint32_t>(m));
      if (m < 4) {
        // RecvPoll has set AbortFlag when the read failed; a number that
        // merely did not come stops the upload too. Either way the server
        // said ERRPKT without a block: a server that refuses to store the
        // upload says so and closes, and that is what the text must tell,
        // not the close that followed.
        int32_t expected = 0;
        s.AbortFlag.compare_exchange_strong(expected, 1);
        g_number_missing.store(true);
        break;
      }
      const auto block = static_cast<int32_t>(GetBigEndian32(buf + kTokenSize));
      if (block > 0) {
        s.ResendBlock.exchange(block);
        sender.Notify();
      }
    } else if (IsToken(buf, Token::kComplete)) {
      s.CompleteFlag.exchange(1);
      break;
    }
  }
  return 0;
}

namespace {

// Sends the PUTXXX request with the stamp's MMDDhhmmss and waits for the
// server's ready answer: 0, or the failure's result with its text set.
int RequestUpload(const Connection& c) {
  LibraryState& s = g_state;
  unsigned char* pb = s.PacketBuffer;
  std::memset(pb, 0, kPacketSize);
  PutToken(pb, Token::kPut);
  MakeStamp(s.StampText, 0);
  std::memcpy(pb + kTokenSize, s.StampText + 2, 10);  // MMDDhhmmss
  const int result = SendAll(c, {pb, kPutRequestSize});
  if (s.ErrorCode != 0) {
    SetErrorText<Msg::kPutSendFailed>(WinsockErrorText(s.ErrorCode));
    return result;
  }
  std::memset(pb, 0, kPacketSize);
  return AwaitServerReady(c, pb);
}

// The packets of one upload going out while the listener runs, from the
// first batch (read before the request) to the server's final answer or a
// failure.
class Sending {
 public:
  Sending(const Connection& c, const char* path, int fd, std::int64_t first_batch,
          platform::Thread& listener, platform::Wakeup& wakeup)
      : c_(c),
        path_(path),
        fd_(fd),
        first_batch_(first_batch),
        listener_(listener),
        wakeup_(wakeup) {}

  // Sends until the upload ends. Whether the sender itself failed (its text
  // set), and the result so far.
  bool Run();
  int Result() const { return result_; }

 private:
  bool CanServe(int32_t block) const;
  bool TakeResend(int32_t* resend);
  bool SendNext(int32_t resend, bool* last);
  bool FinalAnswerEnds();

  LibraryState& s_ = g_state;
  const Connection& c_;
  const char* const path_;
  const int fd_;
  const std::int64_t first_batch_;
  platform::Thread& listener_;
  platform::Wakeup& wakeup_;
  int result_ = 0;
  bool failed_ = false;  // the sender's own failure: the listener is told to stop
  bool first_ = true;
  std::uint32_t next_block_ = 1;
  // A server that follows the stream only asks for blocks it could have
  // been sent: one past the highest sent, or past the LASTXX packet's block
  // once that went out, would read nothing and go out as an empty LASTXX
  // packet, which ends the server's file at the block it really wanted. Such
  // a request is ignored like one numbered 0.
  std::uint32_t highest_sent_ = 0;
  std::uint32_t last_block_ = 0;  // the LASTXX packet's block, once sent
  std::uint32_t heard_at_last_ = 0;
  int32_t furthest_asked_ = 0;
  int repeats_ = 0;
};

bool Sending::CanServe(int32_t block) const {
  const auto b = static_cast<std::uint32_t>(block);
  return block > 0 && b <= highest_sent_ + 1 && (last_block_ == 0 || b <= last_block_);
}

// Takes the resend request waiting, if any and servable, into *resend (0:
// none): false when the server asks without progress for too long.
bool Sending::TakeResend(int32_t* resend) {
  const int32_t asked = s_.ResendBlock.exchange(0);
  *resend = CanServe(asked) ? asked : 0;
  if (*resend == 0) return true;
  if (*resend > furthest_asked_) {
    furthest_asked_ = *resend;
    repeats_ = 0;
  } else if (++repeats_ > kMaxResendsWithoutProgress) {
    s_.ErrorCode = 1;
    SetErrorText<Msg::kResendWithoutProgress>(static_cast<unsigned>(*resend), repeats_);
    result_ = AsInt(Result::kReadFailed);
    return false;
  }
  next_block_ = static_cast<std::uint32_t>(*resend);
  ProgressResend(next_block_);
  return true;
}

// Reads and sends the next batch, from block resend when one is asked for:
// false on a failed read or send. *last when it ended with the LASTXX packet.
bool Sending::SendNext(int32_t resend, bool* last) {
  // A block past the end reads nothing and goes out as an empty LASTXX.
  std::int64_t got = first_batch_;
  if (resend != 0) {
    got = platform::SeekFile(fd_, static_cast<std::int64_t>(next_block_ - 1) *
                                      static_cast<std::int64_t>(kBlockSize)) < 0
              ? -1
              : ReadBatch(fd_);
  } else if (!first_) {
    got = ReadBatch(fd_);
  }
  first_ = false;
  if (got < 0) {
    char why[128];
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    s_.ErrorCode = 1;
    SetErrorText<Msg::kSendReadFailed>(path_, why);
    result_ = AsInt(Result::kFailed);
    return false;
  }
  const std::size_t packets = BuildBatch(next_block_, static_cast<std::size_t>(got), last);
  next_block_ += static_cast<std::uint32_t>(packets - (*last ? 1 : 0));
  // Counted from before the batch with the LASTXX packet goes out: the
  // listener may read the server's first answers to it before this thread
  // runs again, and those belong to the talk after the last packet.
  if (*last) {
    // A stop that came before the last packet leaves the server without
    // it, so that it stores nothing.
    if (CancelTaken()) {
      s_.ErrorCode = platform::wsa::kInterrupted;
      result_ = AsInt(Result::kFailed);
      return false;
    }
    MarkLastPacketGoing();
    heard_at_last_ = g_heard.load();
  }
  result_ = SendAll(c_, {g_batch, packets * kPacketSizeBytes});
  if (s_.ErrorCode != 0) {
    SetErrorText<Msg::kPacketSendFailed>(WinsockErrorText(s_.ErrorCode));
    return false;
  }
  ProgressBytes(static_cast<std::uint64_t>(got));
  if (*last) last_block_ = next_block_;
  const std::uint32_t sent_up_to = next_block_ - (*last ? 0 : 1);
  if (sent_up_to > highest_sent_) highest_sent_ = sent_up_to;
  return true;
}

// After the LASTXX packet: whether the upload ends (failed_ set where the
// server fell silent or kept talking) or a resend request goes on with it.
bool Sending::FinalAnswerEnds() {
  FinalWait answer = AwaitFinalAnswer(c_, listener_, wakeup_, heard_at_last_);
  for (int32_t asked = 0;
       answer == FinalWait::kResend && !CanServe(asked = s_.ResendBlock.load());) {
    s_.ResendBlock.compare_exchange_strong(asked, 0);
    answer = AwaitFinalAnswer(c_, listener_, wakeup_, heard_at_last_);
  }
  if (answer == FinalWait::kAbort || answer == FinalWait::kComplete) return true;
  if (answer == FinalWait::kStopped) {
    s_.ErrorCode = platform::wsa::kInterrupted;
    result_ = AsInt(Result::kReadFailed);
    failed_ = true;
    return true;
  }
  if (answer == FinalWait::kSilent || answer == FinalWait::kChatter) {
    s_.ErrorCode = 1;
    if (answer == FinalWait::kSilent) {
      SetErrorText<Msg::kNoFinalAnswer>();
    } else {
      SetErrorText<Msg::kTalkAfterLast>(static_cast<unsigned>(kMaxTalkAfterLast));
    }
    result_ = AsInt(Result::kReadFailed);
    failed_ = true;
    return true;
  }
  listener_.SetPriority(platform::ThreadPriority::kLowest);
  return false;
}

bool Sending::Run() {
  for (;;) {
    if (s_.AbortFlag.load() != 0) return failed_;
    // A stop ends the upload before its next batch, also where the shutdown
    // left the socket taking more (wine).
    if (CancelTaken()) {
      s_.ErrorCode = platform::wsa::kInterrupted;
      result_ = AsInt(Result::kSendFailed);
      return true;
    }
    int32_t resend = 0;
    bool last = false;
    if (!TakeResend(&resend) || !SendNext(resend, &last)) return true;
    if (last && FinalAnswerEnds()) return failed_;
  }
}

}  // namespace

int SendFile(Connection& c, const char* path) {
  LibraryState& s = g_state;
  s.AbortFlag.store(0);
  s.ResendBlock.store(0);
  s.CompleteFlag.store(0);

  char why[128];
  // A FIFO opens without waiting for a writer, so that it can be refused.
  platform::FileDescriptor file(
      path != nullptr ? platform::OpenFile(path, platform::kOpenRead | platform::kOpenNoWait) : -1);
  if (!file.Valid()) {
    platform::ErrnoText(path != nullptr ? platform::LastErrno() : 22, why, sizeof why);
    SetErrorText<Msg::kSendOpenFailed>(path != nullptr ? path : "(null)", why);
    return AsInt(Result::kFailed);
  }
  // Only a file has an end: a pipe may never bring one, a device such as
  // /dev/zero streams for ever. A folder fails below as one that cannot be
  // read.
  platform::OpenFileStatus status;
  const bool status_known = platform::StatusOfOpenFile(file.Get(), &status) == 0;
  if (status_known ? !status.regular_file && !status.folder
                   : platform::KindOf(path) == platform::PathKind::kOther) {
    SetErrorText<Msg::kSendNotAFile>(path);
    return AsInt(Result::kFailed);
  }
  // The first batch is read before anything is sent: a path that opens but
  // cannot be read as a file (a directory on POSIX) fails here as one that
  // cannot be opened, and the server never sees a request for it.
  const std::int64_t first_batch = ReadBatch(file.Get());
  if (first_batch < 0) {
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText<Msg::kSendOpenFailed>(path, why);
    return AsInt(Result::kFailed);
  }
  int result = RequestUpload(c);
  if (result != 0) return result;

  g_number_missing.store(false);
  // Declared before the listener, so that it outlives the thread.
  platform::Wakeup wakeup;
  AckListenerArgs listener_args{&c, &wakeup};
  platform::Thread listener;
  if (!listener.Start(AckListener, &listener_args, kListenerStackBytes)) {
    s.ErrorCode = platform::LastSystemError();
    SetErrorText<Msg::kListenerStartFailed>(SystemErrorText());
    return AsInt(Result::kFailed);
  }
  listener.SetPriority(platform::ThreadPriority::kLowest);

  std::int64_t total = -1;
  if (ProgressObserved() && platform::FileSize(path, &total) != 0) total = -1;
  ProgressStart(ProgressDirection::kUpload, total);
  Sending sending(c, path, file.Get(), first_batch, listener, wakeup);
  const bool failed = sending.Run();
  result = sending.Result();
  ProgressEnd();

  file.Reset();
  if (failed) {
    int32_t expected = 0;
    s.AbortFlag.compare_exchange_strong(expected, kSenderStopped);
  }
  listener.SetPriority(platform::ThreadPriority::kHighest);
  if (!listener.Join()) {
    s.ErrorCode = platform::LastSystemError();
    SetErrorText<Msg::kListenerWaitFailed>(SystemErrorText());
    return AsInt(Result::kFailed);
  }
  if (failed) return result;
  if (s.ErrorCode == 0 && s.AbortFlag.load() != 0) {
    result = s.AbortFlag.load();
    ReportListenerStop(result);
  }
  return result;
}

}  // namespace plk
