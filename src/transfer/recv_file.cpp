// Downloading one file: the request, then packets read one by one; a block
// that arrives whole and in order is appended, a damaged or out-of-order one
// is asked for again, and the LASTXX packet ends the file.
//
// Reads go into a 256 KiB inbox and packets are cut out of it, and the file
// is written in whole pages, about 1 MiB at a time; the conversation is the
// same as reading each token and packet body on its own. Every wait still
// means silence on the connection: each ends after the read time-out
// without a new byte.
//
// The file is written under a temporary name beside the output path and
// takes the output's place only when it is whole, before the server is told
// so: a host that watches the folder never sees part of a file under the
// output's name, and a download that fails leaves the output as it was.
// The file is flushed to the device before the rename and its folder after
// it, so that nothing the server is told is delivered can be lost to a
// power cut.
#include "transfer/recv_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "net/socket_io.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "state/cancel.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"
#include "transfer/packet.h"
#include "transfer/progress.h"

namespace plk {
namespace {

constexpr std::size_t kInboxSize = 256 * 1024;
// A write that ends inside a page leaves that page to be locked and written
// into again by the next one; on ext4, writes of whole pages from a page's
// start cost about half as much. The file is written in pieces of kWriteSize
// or a few pages more, and what is left of a page waits for the next one.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kWriteSize = 1024 * 1024;
constexpr std::size_t kOutboxSize = kWriteSize + kPageSize;
static_assert(kWriteSize % kPageSize == 0 && kPageSize > kBlockSize);
// Each time this much more is written, its writeback is started, so that the
// flush before the rename finds most of the file on its way to the device
// already rather than all of it waiting.
constexpr std::int64_t kWritebackEvery = 8 * 1024 * 1024;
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
  int Need(const Connection& c, std::size_t n) {
    if (Available() >= n) return static_cast<int>(n);
    if (begin > 0) {
      std::memmove(data, data + begin, Available());
      end -= begin;
      begin = 0;
    }
    const int r = RecvWaitAtLeast(c, {data + end, kInboxSize - end}, n - Available());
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

// File data waiting to be written, so the file sees large writes of whole
// pages.
struct Outbox {
  unsigned char data[kOutboxSize];
  std::size_t used;
  bool to_pipe;                 // the output is no regular file: a pipe's reader may go
  std::int64_t written;         // bytes of the file written so far
  std::int64_t writeback_from;  // where the writeback not yet started begins

  void Start(bool pipe) {
    used = 0;
    to_pipe = pipe;
    written = writeback_from = 0;
  }
};

Outbox g_outbox;

// Writes the first n bytes of the outbox and moves the rest to its start.
bool WriteOut(int fd, std::size_t n) {
  Outbox& o = g_outbox;
  const std::int64_t done =
      o.to_pipe ? platform::WritePipe(fd, o.data, n) : platform::WriteFile(fd, o.data, n);
  if (done != static_cast<std::int64_t>(n)) {
    o.used = 0;
    return false;
  }
  std::memmove(o.data, o.data + n, o.used - n);
  o.used -= n;
  o.written += done;
  // Only a help to the flush that follows: whether it could be started or
  // not, the flush decides what is kept.
  if (!o.to_pipe && o.written - o.writeback_from >= kWritebackEvery) {
    platform::StartWriteback(fd, o.writeback_from, o.written - o.writeback_from);
    o.writeback_from = o.written;
  }
  return true;
}

// Writes everything waiting: at the file's end.
bool Flush(int fd) { return g_outbox.used == 0 || WriteOut(fd, g_outbox.used); }

bool Append(int fd, const unsigned char* bytes, std::size_t n) {
  Outbox& o = g_outbox;
  if (o.used + n > kOutboxSize && !WriteOut(fd, o.used - o.used % kPageSize)) return false;
  std::memcpy(o.data + o.used, bytes, n);
  o.used += n;
  return true;
}

unsigned long g_temp_sequence = 0;

// The file being received. Under a temporary name it goes again on every
// way out unless it took the output's place. An output that is no regular
// file (a device such as /dev/null or NUL, a FIFO) cannot be replaced and
// has no half file to hide: it is written directly, as it comes, and never
// removed. The name itself decides: a symbolic link there is replaced like
// a file, whatever it points to, and never written through.
class IncomingFile {
 public:
  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile() { Discard(); }

  // What Open returns for a FIFO that nobody reads (errno ENXIO).
  static constexpr int kNoReader = -2;

  // Opens the file for path: 0, or -1 (kNoReader) with errno set and
  // nothing made.
  int Open(const char* path) {
    namespace pf = platform;
    const pf::PathKind kind = pf::KindOf(path);
    g_outbox.Start(kind == pf::PathKind::kOther);
    if (kind == pf::PathKind::kOther) {
      // Write-only, and an open that cannot wait: a FIFO without a reader
      // fails at once rather than hold the download for ever, and one whose
      // reader goes away fails the next write.
      fd_.Reset(pf::OpenFile(
          path, pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate | pf::kOpenNoWait));
      if (fd_.Valid()) return 0;
      return pf::LastErrno() == ENXIO ? kNoReader : AsInt(Result::kFailed);
    }
    // A file that could not be written in place (read-only, say) is not
    // replaced either.
    if (kind == pf::PathKind::kRegularFile && pf::CheckWritable(path) != 0)
      return AsInt(Result::kFailed);
    for (int i = 0; i < kTempNameTries; ++i) {
      if (!MakeDownloadTempName(temp_, path, g_temp_sequence++)) {
        pf::SetLastErrno(ENAMETOOLONG);
        temp_[0] = '\0';
        return AsInt(Result::kFailed);
      }
      // The name is held by a lock on the file itself, which keeps its
      // inode until it is renamed into place: so a process with our id
      // that comes later can tell it from what a killed one left.
      constexpr unsigned kFlags = pf::kOpenRead | pf::kOpenWrite | pf::kOpenNoFollow;
      fd_.Reset(pf::OpenLocked(temp_, kFlags | pf::kOpenCreate | pf::kOpenExclusive));
      const int e = fd_.Valid() ? 0 : pf::LastErrno();
      if (fd_.Valid() || (e == EEXIST && TakeOverLeftover(kFlags))) {
        // A file that replaces another is read by the same users as the
        // old one was (a pipeline's next step may be another user or
        // group); a new one stays the owner's alone. Where the old file's
        // access cannot be taken the new one keeps the owner's alone.
        if (kind == pf::PathKind::kRegularFile) (void)pf::TakeAccessOf(path, fd_.Get());
        return 0;
      }
      if (e != EEXIST && e != EAGAIN) {
        temp_[0] = '\0';
        pf::SetLastErrno(e);
        return AsInt(Result::kFailed);
      }
    }
    CopyText(taken_, temp_);
    temp_[0] = '\0';
    return kNameTaken;
  }

  // What Open returns when every name it tried was held by another run
  // (errno EEXIST); NameTried says the last.
  static constexpr int kNameTaken = -3;
  const char* NameTried() const { return taken_; }

  // temp_ is there: when nobody holds it, it is what a killed run with our
  // process id left (never an output: the server was not told), and goes;
  // the name is then made anew and held. True when it is ours.
  bool TakeOverLeftover(unsigned flags) {
    namespace pf = platform;
    pf::FileDescriptor leftover(pf::OpenLocked(temp_, flags));
    if (!leftover.Valid()) {
      pf::SetLastErrno(EEXIST);
      return false;
    }
    if (pf::RemoveFile(temp_) != 0) {
      pf::SetLastErrno(EEXIST);
      return false;
    }
    SetMessageText<Msg::kTempLeftoverRemoved>(temp_);
    WriteLog(g_state.MessageText);
    leftover.Reset();
    fd_.Reset(pf::OpenLocked(temp_, flags | pf::kOpenCreate | pf::kOpenExclusive));
    if (fd_.Valid()) return true;
    pf::SetLastErrno(EEXIST);
    return false;
  }

  int Fd() const { return fd_.Get(); }

  // Writes the whole file through to the device and closes it, so that
  // what the server is told is whole survives a power cut: 0, or -1 with
  // errno set (written data may be lost). An output that is no regular
  // file holds nothing to keep.
  // A temporary file stays open, its lock held, until it is in place.
  int Close() {
    if (temp_[0] == '\0') return fd_.Close();
    return platform::FlushFile(fd_.Get()) == 0 ? 0 : AsInt(Result::kFailed);
  }

  // What PutInPlace returns when the file took the output's place but its
  // folder could not be flushed: after a power cut path may hold the old
  // file again, or none.
  static constexpr int kNotDurable = -2;

  // Puts the closed file at path and flushes the folder's names: 0; -1 with
  // errno set, path holding what it held and the temporary file left for
  // Discard; or kNotDurable with errno set, the file at path.
  int PutInPlace(const char* path) {
    if (temp_[0] == '\0') return 0;
    if (platform::RenameReplacing(temp_, path) != 0) return AsInt(Result::kFailed);
    temp_[0] = '\0';
    fd_.Reset();
    return platform::FlushFolderOf(path) == 0 ? 0 : kNotDurable;
  }

  // Closes and, under a temporary name, removes the file; errno is kept.
  void Discard() {
    const int e = platform::LastErrno();
    // Removed while its lock is still held, so that nobody takes it for a
    // leftover of its own in between.
    if (temp_[0] != '\0') platform::RemoveFile(temp_);
    fd_.Reset();
    temp_[0] = '\0';
    platform::SetLastErrno(e);
  }

 private:
  platform::FileDescriptor fd_;
  char temp_[platform::kMaxPathLength + 1] = {};
  char taken_[platform::kMaxPathLength + 1] = {};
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

// One download once its request went out: packets read one by one until
// the file is whole, a step fails or the server ends it. Every way out that
// is not success closes the progress report and discards the file.
class Receipt {
 public:
  Receipt(const Connection& c, const char* path, IncomingFile& file)
      : c_(c), path_(path), file_(file) {}

  // fnRecvFile's result.
  int Run();

 private:
  // The result that ends the download, or nothing while it goes on.
  using Step = std::optional<int>;

  Step NextPacket(const unsigned char** packet, bool* is_last);
  Step Damaged(bool is_data, std::uint32_t number);
  Step Last(const unsigned char* packet, std::uint32_t number);
  Step Data(const unsigned char* packet, std::uint32_t number);
  bool AskAgain();
  bool Refuse();
  int Fail(int r);
  int SendFailed();
  int WriteFailed();

  LibraryState& s_ = g_state;
  unsigned char* const pb_ = g_state.PacketBuffer;
  const Connection& c_;
  const char* const path_;
  IncomingFile& file_;
  char why_[128] = {};
  int result_ = 0;  // the last send's
  std::uint32_t expected_ = 1;
  // Block E is known lost and has not come again yet: a LASTXX packet in
  // that time was sent before the server saw our request, and taking it
  // would end the file short and report success.
  bool missing_ = false;
  // The number that continues the run of packets now arriving (the last
  // whole DATAXX packet's plus one, a damaged packet counted in); 0 when
  // the run is broken.
  std::uint32_t run_next_ = 0;
  int setbacks_ = 0;  // packets since the last new block that brought none
};

int Receipt::Fail(int r) {
  ProgressEnd();
  file_.Discard();
  return r;
}

int Receipt::SendFailed() {
  SetErrorText<Msg::kRecvSendFailed>(WinsockErrorText(s_.ErrorCode));
  return Fail(result_);
}

int Receipt::WriteFailed() {
  platform::ErrnoText(platform::LastErrno(), why_, sizeof why_);
  SetErrorText<Msg::kRecvWriteFailed>(path_, why_);
  return Fail(AsInt(Result::kFailed));
}

// Asks for block E again with the 12-byte request: false when it cannot be
// sent.
bool Receipt::AskAgain() {
  std::memset(pb_, 0, kPacketSize);
  BuildResendRequest(pb_, expected_);
  ProgressResend(expected_);
  result_ = SendAll(c_, {pb_, kResendRequestSize});
  if (s_.ErrorCode != 0) return false;
  g_requests.Add(expected_);
  return true;
}

// Tells the server that a packet was out of order with the 8-byte notice.
bool Receipt::Refuse() {
  std::memset(pb_, 0, kPacketSize);
  PutToken(pb_, Token::kError);
  ProgressResend(expected_);
  result_ = SendAll(c_, {pb_, kTokenSize});
  return s_.ErrorCode == 0;
}

int Receipt::Run() {
  g_inbox.begin = g_inbox.end = 0;
  g_requests.Clear();
  ProgressStart(ProgressDirection::kDownload);
  for (;;) {
    if (setbacks_ >= kMaxSetbacks) {
      s_.ErrorCode = 1;
      SetErrorText<Msg::kRecvNoProgress>(static_cast<unsigned long>(expected_), setbacks_);
      return Fail(AsInt(Result::kReadFailed));
    }
    const unsigned char* packet = nullptr;
    bool is_last = false;
    if (const Step end = NextPacket(&packet, &is_last)) return *end;
    const std::uint32_t number = GetBigEndian32(packet + kNumberOffset);
    // A count beyond the data field cannot be honoured without reading past
    // it: such a packet is damaged and asked for again.
    Step end;
    if (!HasMarker(packet) || (is_last && number > kBlockSize)) {
      end = Damaged(!is_last, number);
    } else if (is_last) {
      end = Last(packet, number);
    } else {
      end = Data(packet, number);
    }
    if (end) return *end;
  }
}

// Takes the next whole DATAXX or LASTXX packet out of the inbox; any other
// token ends the download.
Receipt::Step Receipt::NextPacket(const unsigned char** packet, bool* is_last) {
  const int got_token = g_inbox.Need(c_, kTokenSize);
  if (got_token < 0) return Fail(got_token);
  if (got_token < static_cast<int>(kTokenSize)) {
    s_.ErrorCode = 1;
    SetErrorText<Msg::kRecvTokenShort>();
    return Fail(AsInt(Result::kReadFailed));
  }
  const unsigned char* token = g_inbox.Peek();
  const bool is_data = IsToken(token, Token::kData);
  *is_last = IsToken(token, Token::kLast);
  if (!is_data && !*is_last) {
    g_inbox.Take(kTokenSize);
    if (IsToken(token, Token::kError)) {
      s_.ErrorCode = 1;
      SetErrorText<Msg::kRecvRejected>();
      return Fail(AsInt(Result::kFailed));
    }
    if (IsToken(token, Token::kNoData)) return Fail(2);
    SetErrorText<Msg::kRecvUnknownToken>();
    s_.ErrorCode = 1;
    return Fail(AsInt(Result::kFailed));
  }

  // The token stays in the inbox until the whole packet is there, so the
  // packet's offsets hold. The wait for the rest is the one wait that
  // silence is allowed: a packet cut short by it ends the download.
  const int got = g_inbox.Need(c_, kPacketSizeBytes);
  if (got < 0) {
    s_.ErrorCode = 1;
    return Fail(AsInt(Result::kReadFailed));
  }
  if (got < static_cast<int>(kPacketSizeBytes)) {
    s_.ErrorCode = 1;
    SetErrorText<Msg::kRecvPacketCut>(got, static_cast<int>(kPacketSizeBytes));
    return Fail(AsInt(Result::kReadFailed));
  }
  *packet = g_inbox.Take(kPacketSizeBytes);
  return std::nullopt;
}

Receipt::Step Receipt::Damaged(bool is_data, std::uint32_t number) {
  // Its number may be as damaged as the rest: where the run tells the
  // packet's place, the place decides whether block E is lost.
  const std::uint32_t place = run_next_ != 0 ? run_next_ : number;
  if (is_data && place >= expected_) missing_ = true;
  ++setbacks_;
  if (run_next_ != 0) ++run_next_;
  if (!AskAgain()) return SendFailed();
  return std::nullopt;
}

// A whole LASTXX packet ends the file, unless block E is still missing.
Receipt::Step Receipt::Last(const unsigned char* packet, std::uint32_t number) {
  run_next_ = 0;
  if (missing_) {
    ++setbacks_;
    if (!Refuse()) return SendFailed();
    return std::nullopt;
  }
  const int fd = file_.Fd();
  if (!Append(fd, packet + kDataOffset, number) || !Flush(fd) || file_.Close() != 0) {
    return WriteFailed();
  }
  ProgressBytes(number);
  ProgressWhole();
  ProgressEnd();
  // From here the file is put in place and confirmed, or neither: a stop
  // that came before is taken now, one that comes later after the end.
  if (!EnterUncuttable()) {
    file_.Discard();
    return AsInt(Result::kFailed);
  }
  if (const int placed = file_.PutInPlace(path_); placed != 0) {
    platform::ErrnoText(platform::LastErrno(), why_, sizeof why_);
    // Not confirmed either way: the server keeps the document and gives it
    // again, where a confirmed one might be lost with the folder's names.
    if (placed == IncomingFile::kNotDurable) {
      SetErrorText<Msg::kRecvNotDurable>(path_, why_);
    } else {
      SetErrorText<Msg::kRecvPlaceFailed>(path_, why_);
    }
    file_.Discard();
    return AsInt(Result::kFailed);
  }
  std::memset(pb_, 0, kPacketSize);
  PutToken(pb_, Token::kComplete);
  const int result = SendAll(c_, {pb_, kTokenSize});
  // The file is whole where the host wants it; only the server does not
  // know. It stays: the data may come again, but is never lost.
  if (s_.ErrorCode != 0) {
    SetErrorText<Msg::kRecvConfirmFailed>(path_, WinsockErrorText(s_.ErrorCode));
    return result;
  }
  return 0;
}

// A whole DATAXX packet: block E is appended, anything else is answered.
Receipt::Step Receipt::Data(const unsigned char* packet, std::uint32_t number) {
  const bool continues_run = run_next_ != 0 && number == run_next_;
  // A packet that breaks the run and lies at or before E goes back in the
  // stream: the answer to one of our requests, or else block E itself with
  // a damaged number.
  const bool answers_request = !continues_run && number <= expected_ && g_requests.Answer(number);
  run_next_ = number + 1;
  if (number == expected_) {
    if (!Append(file_.Fd(), packet + kDataOffset, kBlockSize)) return WriteFailed();
    ProgressBytes(kBlockSize);
    ++expected_;
    missing_ = false;
    setbacks_ = 0;
    return std::nullopt;
  }
  if (!continues_run) ++setbacks_;
  if (number > expected_ || continues_run || answers_request) {
    if (number > expected_) missing_ = true;
    if (!Refuse()) return SendFailed();
    return std::nullopt;
  }
  // Lower than E with no request of ours to explain it: in an unbroken
  // stream the packet in this place is block E, so it is treated as a
  // damaged one.
  missing_ = true;
  if (!AskAgain()) return SendFailed();
  return std::nullopt;
}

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

namespace {

// The request must fit the packet buffer with a NUL behind it; a longer
// name would be cut and fetch the wrong data, so nothing is sent. Its
// length, or 0 when it is too long.
std::size_t RequestLength(const char* request_name) {
  const LibraryState& s = g_state;
  const std::size_t name_len = std::strlen(request_name);
  const std::size_t qual_len = s.GetQualifier[0] != '\0' ? std::strlen(s.GetQualifier) : 0;
  const std::size_t request_len = kTokenSize + name_len + (qual_len > 0 ? 1 + qual_len : 0);
  return request_len > kMaxGetRequestSize ? 0 : request_len;
}

// Sends the GETXXX request: the name, then ";" and the qualifier when one
// is set. SendAll's result.
int SendRequest(const Connection& c, const char* request_name, std::size_t request_len) {
  LibraryState& s = g_state;
  const std::size_t name_len = std::strlen(request_name);
  unsigned char* pb = s.PacketBuffer;
  std::memset(pb, 0, kPacketSize);
  PutToken(pb, Token::kGet);
  std::memcpy(pb + kTokenSize, request_name, name_len);
  if (request_len > kTokenSize + name_len) {
    pb[kTokenSize + name_len] = ';';
    std::memcpy(pb + kTokenSize + name_len + 1, s.GetQualifier,
                request_len - kTokenSize - name_len - 1);
  }
  return SendAll(c, {pb, request_len});
}

}  // namespace

int RecvFile(Connection& c, const char* request_name, const char* path) {
  LibraryState& s = g_state;
  if (request_name == nullptr || path == nullptr) {
    SetErrorText<Msg::kRecvNoArgument>();
    return AsInt(Result::kFailed);
  }
  // The system's own text for an empty name is no help (Linux calls it too
  // long); nothing is sent.
  if (path[0] == '\0') {
    SetErrorText<Msg::kRecvEmptyPath>();
    return AsInt(Result::kFailed);
  }
  const std::size_t request_len = RequestLength(request_name);
  if (request_len == 0) {
    SetErrorText<Msg::kRequestTooLong>(request_name);
    return AsInt(Result::kFailed);
  }

  IncomingFile file;
  if (const int opened = file.Open(path); opened != 0) {
    if (opened == IncomingFile::kNoReader) {
      SetErrorText<Msg::kRecvNoReader>(path);
      return AsInt(Result::kFailed);
    }
    char why[128];
    if (opened == IncomingFile::kNameTaken) {
      // The text names the name that is taken, not the output.
      platform::ErrnoText(EEXIST, why, sizeof why);
      SetErrorText<Msg::kRecvCreateFailed>(file.NameTried(), why);
      return AsInt(Result::kFailed);
    }
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText<Msg::kRecvCreateFailed>(path, why);
    return AsInt(Result::kFailed);
  }
  const int result = SendRequest(c, request_name, request_len);
  if (s.ErrorCode != 0) {
    SetErrorText<Msg::kRecvSendFailed>(WinsockErrorText(s.ErrorCode));
    return result;
  }
  return Receipt(c, path, file).Run();
}

}  // namespace plk
