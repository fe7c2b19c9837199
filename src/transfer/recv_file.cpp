// Downloading one file: the request, then packets read one by one; a block
// that arrives whole and in order is appended, a damaged or out-of-order one
// is asked for again, and the LASTXX packet ends the file.
//
// Reads go into a 64 KiB inbox and packets are cut out of it, and the file is
// written in 64 KiB pieces; the conversation is the same as reading each
// token and packet body on its own. Every wait still means silence on the
// connection: each ends after the read time-out without a new byte.
#include "transfer/recv_file.h"

#include <cstring>

#include "net/socket_io.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "plinkard.h"
#include "state/library_state.h"
#include "status/status.h"
#include "transfer/packet.h"
#include "transfer/progress.h"

namespace plk {
namespace {

constexpr std::size_t kInboxSize = 64 * 1024;
constexpr std::size_t kOutboxSize = 64 * kBlockSize;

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

}  // namespace

void CloseAndDelete(int fd, const char* path) {
  platform::CloseFile(fd);
  platform::RemoveFile(path);
}

}  // namespace plk

using namespace plk;

extern "C" int PLINKARD_CALL fnRecvFile(const char* request_name, const char* path) {
  LibraryState& s = g_state;
  if (request_name == nullptr || path == nullptr) return -1;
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

  const int fd = platform::OpenFile(
      path,
      platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate,
      platform::kUserReadWrite);
  if (fd < 0) {
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText(Msg::kRecvCreateFailed, path, why);
    return -1;
  }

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
    CloseAndDelete(fd, path);
    return result;
  }

  g_inbox.begin = g_inbox.end = 0;
  g_outbox.used = 0;
  ProgressStart(ProgressDirection::kDownload);
  std::uint32_t expected = 1;
  bool missing = false;  // block E is known lost and has not come again yet
  auto fail = [&](int r) {
    ProgressEnd();
    CloseAndDelete(fd, path);
    return r;
  };
  auto write_failed = [&]() {
    platform::ErrnoText(platform::LastErrno(), why, sizeof why);
    SetErrorText(Msg::kRecvWriteFailed, path, why);
    return fail(-1);
  };

  for (;;) {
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
    // packet's offsets hold.
    const int got = g_inbox.Need(kPacketSizeBytes);
    if (got <= static_cast<int>(kTokenSize)) {
      s.ErrorCode = 1;
      return fail(-21);
    }
    const unsigned char* packet = g_inbox.Take(static_cast<std::size_t>(got));
    const bool whole = got == static_cast<int>(kPacketSizeBytes);
    const bool has_number = got >= static_cast<int>(kDataOffset);
    const std::uint32_t number = has_number ? GetBigEndian32(packet + kNumberOffset) : 0;
    // A count beyond the data field cannot be honoured without reading past
    // it: such a packet is damaged and asked for again.
    const bool damaged = !whole || !HasMarker(packet) || (is_last && number > kBlockSize);
    // A damaged DATAXX block that is not a repeat, or a gap, means blocks
    // are missing until block E arrives. A LASTXX packet in that time was
    // sent before the server saw the request: taking it would end the file
    // short and report success, so it is refused like an out-of-order block.
    if (is_data &&
        ((damaged && !(has_number && number < expected)) || (!damaged && number > expected))) {
      missing = true;
    }
    if (damaged) {
      std::memset(pb, 0, kPacketSize);
      BuildResendRequest(pb, expected);
      ProgressResend(expected);
      result = SendAll({pb, kResendRequestSize});
      if (s.ErrorCode != 0) return fail(result);
      continue;
    }

    if (is_last && !missing) {
      if (!Append(fd, packet + kDataOffset, number) || !Flush(fd)) return write_failed();
      ProgressBytes(number);
      std::memset(pb, 0, kPacketSize);
      PutToken(pb, Token::kComplete);
      result = SendAll({pb, kTokenSize});
      ProgressEnd();
      // The file holds all the data even when the confirmation cannot go out.
      if (platform::CloseFile(fd) != 0 && s.ErrorCode == 0) {
        platform::ErrnoText(platform::LastErrno(), why, sizeof why);
        SetErrorText(Msg::kRecvWriteFailed, path, why);
        platform::RemoveFile(path);
        return -1;
      }
      return s.ErrorCode != 0 ? result : 0;
    }

    if (is_last || number != expected) {
      std::memset(pb, 0, kPacketSize);
      PutToken(pb, Token::kError);
      ProgressResend(expected);
      result = SendAll({pb, kTokenSize});
      if (s.ErrorCode != 0) return fail(result);
      continue;
    }
    if (!Append(fd, packet + kDataOffset, kBlockSize)) return write_failed();
    ProgressBytes(kBlockSize);
    ++expected;
    missing = false;
  }
}
