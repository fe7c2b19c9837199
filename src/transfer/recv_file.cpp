// Downloading one file: the request, then packets read one by one; a block
// that arrives whole and in order is appended, a damaged or out-of-order one
// is asked for again, and the LASTXX packet ends the file.
//
// Reads go into a 64 KiB inbox and packets are cut out of it, and the file is
// written in 64 KiB pieces; the conversation is the same as reading each
// token and packet body on its own. Every wait still means silence on the
// connection: each ends after the read time-out without a new byte.
//
// The file is written under a temporary name beside the output path and
// takes the output's place only when it is whole, before the server is told
// so: a host that watches the folder never sees part of a file under the
// output's name, and a download that fails leaves the output as it was.
#include "transfer/recv_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/socket_io.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "status/status.h"
#include "status/text.h"
#include "transfer/packet.h"
#include "transfer/progress.h"

namespace plk {
namespace {

constexpr std::size_t kInboxSize = 64 * 1024;
constexpr std::size_t kOutboxSize = 64 * kBlockSize;
// A name of this process's that is taken is a leftover of an earlier
// process with the same id; a few more numbers get past it.
constexpr int kTempNameTries = 16;
constexpr char kTempSuffix[] = ".part";

// Bytes received but not yet taken apart. One download runs at a time.
struct Inbox {
  unsigned char data[kInboxSize];
  std::size_t begin;
  std::size_t end;

  std::size_t Available() const { return end - begin; }

  // Makes n bytes (at most a packet) available, waiting as RecvWait does.
  // Returns how many are available up to n, or the negative result of the
  // receive (ErrorCode and ErrorText set by it).
  int Need(std::size_t n) {
    if (Available() >= n) return static_cast<int>(n);
    if (begin > 0) {
      std::memmove(data, data + begin, Available());
      end -= begin;
      begin = 0;
    }
    const int r = RecvWaitAtLeast({data + end, kInboxSize - end}, n - Available());
    if (r < 0) return r;
    end += static_cast<std::size_t>(r);
    return static_cast<int>(Available() < n ? Available() : n);
  }

  const unsigned char* Peek() const { return data + begin; }

  const unsigned char* Take(std::size_t n) {
    const unsigned char* p = data + begin;
    begin += n;
    return p;
  }
};

Inbox g_inbox;

// File data waiting to be written, so the file sees large writes.
struct Outbox {
  unsigned char data[kOutboxSize];
  std::size_t used;
};

Outbox g_outbox;

bool Flush(int fd) {
  if (g_outbox.used == 0) return true;
  const bool ok = platform::WriteFile(fd, g_outbox.data, g_outbox.used) ==
                  static_cast<std::int64_t>(g_outbox.used);
  g_outbox.used = 0;
  return ok;
}

bool Append(int fd, const unsigned char* bytes, std::size_t n) {
  if (g_outbox.used + n > kOutboxSize && !Flush(fd)) return false;
  std::memcpy(g_outbox.data + g_outbox.used, bytes, n);
  g_outbox.used += n;
  return true;
}

unsigned long g_temp_sequence = 0;

// The file being received. Under a temporary name it goes again on every
// way out unless it took the output's place. An output that is no regular
// file (a device such as /dev/null or NUL) cannot be replaced and has no
// half file to hide: it is written directly, as it comes, and never removed.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { Discard(); }

  // Opens the file for path: 0, or -1 with errno set and nothing made.
  int Open(const char* path) {
    namespace pf = platform;
    const pf::PathKind kind = pf::KindOf(path);
    if (kind == pf::PathKind::kOther) {
      fd_.Reset(
          pf::OpenFile(path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
      return fd_.Valid() ? 0 : -1;
    }
    // A file that could not be written in place (read-only, say) is not
    // replaced either.
    if (kind == pf::PathKind::kRegularFile && pf::CheckWritable(path) != 0) return -1;
    for (int i = 0; i < kTempNameTries; ++i) {
      if (!MakeDownloadTempName(temp_, path, g_temp_sequence++)) {
        pf::SetLastErrno(ENAMETOOLONG);
        return -1;
      }
      fd_.Reset(pf::OpenFile(temp_, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                        pf::kOpenExclusive | pf::kOpenNoFollow));
      if (fd_.Valid()) return 0;
      if (pf::LastErrno() != EEXIST) break;
    }
    temp_[0] = '\0';
    return -1;
  }

  int Fd() const { return fd_.Get(); }

  // Closes the file: 0, or -1 with errno set (written data may be lost).
  int Close() { return fd_.Close(); }

  // Puts the closed file at path: 0, or -1 with errno set, path holding
  // what it held and the temporary file left for Discard.
  int PutInPlace(const char* path) {
    if (temp_[0] == '\0') return 0;
    if (platform::RenameReplacing(temp_, path) != 0) return -1;
    temp_[0] = '\0';
    return 0;
  }

  // Closes and, under a temporary name, removes the file; errno is kept.
  void Discard() {
    const int e = platform::LastErrno();
    fd_.Reset();
    if (temp_[0] != '\0') platform::RemoveFile(temp_);
    temp_[0] = '\0';
    platform::SetLastErrno(e);
  }

 private:
  platform::FileDescriptor fd_;
  char temp_[platform::kMaxPathLength + 1] = {};
};

// The server goes back for each 12-byte resend request, to the block asked
// for or, where the request's field fits several blocks, to an earlier one,
// and numbers on from there. So each request not yet answered explains one
// packet that goes back in the stream to a block no later than the one
// asked for. Requests come in the order of their blocks; one whose block lies
// before such a packet was answered together with a later one and goes.
class Requests {
 public:
  void Clear() { first_ = count_ = 0; }

  void Add(std::uint32_t block) {
    if (count_ == kKept) Drop();  // the oldest is the likeliest to be stale
    blocks_[(first_ + count_) % kKept] = block;
    ++count_;
  }

  // Whether a packet numbered n that goes back in the stream answers one of
  // the requests (which is then done with).
  bool Answer(std::uint32_t n) {
    while (count_ > 0 && blocks_[first_] < n) Drop();
    if (count_ == 0) return false;
    Drop();
    return true;
  }

 private:
  static constexpr std::size_t kKept = 64;
  void Drop() {
    first_ = (first_ + 1) % kKept;
    --count_;
  }
  std::uint32_t blocks_[kKept];
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

Requests g_requests;

}  // namespace

bool MakeDownloadTempName(std::span<char> temp, const char* path, unsigned long sequence) {
  if (temp.empty()) return false;
  temp[0] = '\0';
  if (path == nullptr) return false;
  const std::size_t length = std::strlen(path);
  if (length == 0 || platform::EndsFolderPart(path[length - 1])) return false;
  char suffix[48];
  const std::size_t suffix_length =
      FormatText(suffix, ".%lu-%lu%s", platform::CurrentProcessId(), sequence, kTempSuffix);
  std::size_t folder = length;  // the folder part with its separator
  while (folder > 0 && !platform::EndsFolderPart(path[folder - 1])) --folder;
  std::size_t keep = length;  // what of path comes before the suffix
  if (length + suffix_length > platform::kMaxPathLength ||
      length - folder + suffix_length > platform::kMaxNameLength) {
    keep = folder;
  }
  if (keep + suffix_length > platform::kMaxPathLength || keep + suffix_length >= temp.size()) {
    return false;
  }
  std::memcpy(temp.data(), path, keep);
  std::memcpy(temp.data() + keep, suffix, suffix_length + 1);
  return true;
}

}  // namespace plk

using namespace plk;

extern "C" int PLINKARD_CALL fnRecvFile(const char* request_name, const char* path) {
  LibraryState& s = g_state;
  if (request_name == nullptr || path == nullptr) {
    SetErrorText(Msg::kRecvNoArgument);
    return -1;
  }
  char why[128];

  // The request must fit the packet buffer with a NUL behind it; a longer
  // name would be cut and fetch the wrong data, so nothing is sent.
  const std::size_t name_len = std::strlen(request_name);
  const std::size_t qual_len = s.GetQualifier[0] != '\0' ? std::strlen(s.GetQualifier) : 0;
  const std::size_t request_len = kTokenSize + name_len + (qual_len > 0 ? 1 + qual_len : 0);
  if (request_len > kMaxGetRequestSize) {
    SetErrorText(Msg::kRequestTooLong, request_name);
    return -1;
  }

  IncomingFile file;
  if (file.Open(path) != 0) {
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText(Msg::kRecvCreateFailed, path, why);
    return -1;
  }
  const int fd = file.Fd();

  unsigned char* pb = s.PacketBuffer;
  std::memset(pb, 0, kPacketSize);
  PutToken(pb, Token::kGet);
  std::memcpy(pb + kTokenSize, request_name, name_len);
  if (qual_len > 0) {
    pb[kTokenSize + name_len] = ';';
    std::memcpy(pb + kTokenSize + name_len + 1, s.GetQualifier, qual_len);
  }
  int result = SendAll({pb, request_len});
  if (s.ErrorCode != 0) {
    SetErrorText(Msg::kRecvSendFailed, WinsockErrorText(s.ErrorCode));
    return result;
  }

  g_inbox.begin = g_inbox.end = 0;
  g_outbox.used = 0;
  g_requests.Clear();
  ProgressStart(ProgressDirection::kDownload);
  std::uint32_t expected = 1;
  // Block E is known lost and has not come again yet: a LASTXX packet in
  // that time was sent before the server saw our request, and taking it
  // would end the file short and report success.
  bool missing = false;
  // The number that continues the run of packets now arriving (the last
  // whole DATAXX packet's plus one, a damaged packet counted in); 0 when
  // the run is broken.
  std::uint32_t run_next = 0;
  int setbacks = 0;  // packets since the last new block that brought none

  auto fail = [&](int r) {
    ProgressEnd();
    file.Discard();
    return r;
  };
  auto send_failed = [&]() {
    SetErrorText(Msg::kRecvSendFailed, WinsockErrorText(s.ErrorCode));
    return fail(result);
  };
  auto write_failed = [&]() {
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText(Msg::kRecvWriteFailed, path, why);
    return fail(-1);
  };
  // Asks for block E again with the 12-byte request: false when it cannot
  // be sent.
  auto ask_again = [&]() {
    std::memset(pb, 0, kPacketSize);
    BuildResendRequest(pb, expected);
    ProgressResend(expected);
    result = SendAll({pb, kResendRequestSize});
    if (s.ErrorCode != 0) return false;
    g_requests.Add(expected);
    return true;
  };
  // Tells the server that a packet was out of order with the 8-byte notice.
  auto refuse = [&]() {
    std::memset(pb, 0, kPacketSize);
    PutToken(pb, Token::kError);
    ProgressResend(expected);
    result = SendAll({pb, kTokenSize});
    return s.ErrorCode == 0;
  };

  for (;;) {
    if (setbacks >= kMaxSetbacks) {
      s.ErrorCode = 1;
      SetErrorText(Msg::kRecvNoProgress, static_cast<unsigned long>(expected), setbacks);
      return fail(-21);
    }
    const int got_token = g_inbox.Need(kTokenSize);
    if (got_token < 0) return fail(got_token);
    if (got_token < static_cast<int>(kTokenSize)) {
      s.ErrorCode = 1;
      SetErrorText(Msg::kRecvTokenShort);
      return fail(-21);
    }
    const unsigned char* token = g_inbox.Peek();
    const bool is_data = IsToken(token, Token::kData);
    const bool is_last = IsToken(token, Token::kLast);
    if (!is_data && !is_last) {
      g_inbox.Take(kTokenSize);
      if (IsToken(token, Token::kError)) {
        s.ErrorCode = 1;
        SetErrorText(Msg::kRecvRejected);
        return fail(-1);
      }
      if (IsToken(token, Token::kNoData)) return fail(2);
      SetErrorText(Msg::kRecvUnknownToken);
      s.ErrorCode = 1;
      return fail(-1);
    }

    // The token stays in the inbox until the whole packet is there, so the
    // packet's offsets hold. The wait for the rest is the one wait that
    // silence is allowed: a packet cut short by it ends the download.
    const int got = g_inbox.Need(kPacketSizeBytes);
    if (got < 0) {
      s.ErrorCode = 1;
      return fail(-21);
    }
    if (got < static_cast<int>(kPacketSizeBytes)) {
      s.ErrorCode = 1;
      SetErrorText(Msg::kRecvPacketCut, got, static_cast<int>(kPacketSizeBytes));
      return fail(-21);
    }
    const unsigned char* packet = g_inbox.Take(kPacketSizeBytes);
    const std::uint32_t number = GetBigEndian32(packet + kNumberOffset);

    // A count beyond the data field cannot be honoured without reading past
    // it: such a packet is damaged and asked for again.
    if (!HasMarker(packet) || (is_last && number > kBlockSize)) {
      // Its number may be as damaged as the rest: where the run tells the
      // packet's place, the place decides whether block E is lost.
      const std::uint32_t place = run_next != 0 ? run_next : number;
      if (is_data && place >= expected) missing = true;
      ++setbacks;
      if (run_next != 0) ++run_next;
      if (!ask_again()) return send_failed();
      continue;
    }

    if (is_last) {
      run_next = 0;
      if (missing) {
        ++setbacks;
        if (!refuse()) return send_failed();
        continue;
      }
      if (!Append(fd, packet + kDataOffset, number) || !Flush(fd) || file.Close() != 0) {
        return write_failed();
      }
      ProgressBytes(number);
      ProgressEnd();
      if (file.PutInPlace(path) != 0) {
        platform::ErrnoText(platform::LastErrno(), why, sizeof why);
        SetErrorText(Msg::kRecvPlaceFailed, path, why);
        file.Discard();
        return -1;
      }
      std::memset(pb, 0, kPacketSize);
      PutToken(pb, Token::kComplete);
      result = SendAll({pb, kTokenSize});
      // The file is whole where the host wants it; only the server does not
      // know. It stays: the data may come again, but is never lost.
      if (s.ErrorCode != 0) {
        SetErrorText(Msg::kRecvConfirmFailed, path, WinsockErrorText(s.ErrorCode));
        return result;
      }
      return 0;
    }

    const bool continues_run = run_next != 0 && number == run_next;
    // A packet that breaks the run and lies at or before E goes back in the
    // stream: the answer to one of our requests, or else block E itself
    // with a damaged number.
    const bool answers_request = !continues_run && number <= expected && g_requests.Answer(number);
    run_next = number + 1;
    if (number == expected) {
      if (!Append(fd, packet + kDataOffset, kBlockSize)) return write_failed();
      ProgressBytes(kBlockSize);
      ++expected;
      missing = false;
      setbacks = 0;
      continue;
    }
    if (!continues_run) ++setbacks;
    if (number > expected || continues_run || answers_request) {
      if (number > expected) missing = true;
      if (!refuse()) return send_failed();
      continue;
    }
    // Lower than E with no request of ours to explain it: in an unbroken
    // stream the packet in this place is block E, so it is treated as a
    // damaged one.
    missing = true;
    if (!ask_again()) return send_failed();
  }
}
