#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace plk::test {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait, and so roughly the time a stop request can go unnoticed.
constexpr int kSliceMs = 20;
// Winsock numbers, compared directly with LastSocketError; the comparisons hold only while the
// platform layer reports errors in that numbering.
constexpr int kWouldBlock = 10035;
constexpr int kReset = 10054;
constexpr int kAddressInUse = 10048;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// Gives the next wait in milliseconds: 50 left gives 20, 7 left gives 7, and a passed deadline
// gives 0, which polls once and never becomes a negative timeout.
int SliceUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, kSliceMs));
}

}  // namespace

Bytes TokenBytes(const char* letters) {
  Bytes t = "\x8A\x8A";
  t += letters;
  EXPECT_EQ(t.size(), 8u) << "a token has six letters: " << letters;
  return t;
}

// Both fields are padded with blanks to fixed widths, so the request is 8 + 15 + 10 = 33 bytes,
// the number Login waits for.
Bytes LoginRequestBytes(const std::string& user_id_field, const std::string& password_field) {
  EXPECT_LE(user_id_field.size(), 15u);
  EXPECT_LE(password_field.size(), 10u);
  Bytes r = TokenBytes("IDPSWD");
  // The minimum keeps the unsigned subtraction from wrapping: a field of 20 characters gets no
  // padding and a failed expectation, not a gigantic string.
  r += user_id_field + std::string(15 - std::min<std::size_t>(15, user_id_field.size()), ' ');
  r += password_field + std::string(10 - std::min<std::size_t>(10, password_field.size()), ' ');
  return r;
}

// ---------------------------------------------------------------- Session

bool Session::Stopping() const {
  // The mutex is not recursive, so this must not be called by code that already holds it, such as
  // a change passed to Note.
  std::lock_guard<std::mutex> lock(server_->mutex_);
  return server_->stop_;
}

void Session::Note(const std::function<void(ConnectionRecord&)>& change) {
  server_->Change(index_, change);
}

// Keeps only the first reason, since later failures are usually its consequences. The constant
// false lets a step end with "return Fail(...)".
bool Session::Fail(const std::string& why) {
  Note([&](ConnectionRecord& r) {
    if (r.failure.empty()) r.failure = why;
  });
  return false;
}

// Succeeds only with exactly n bytes. The time limit starts anew for each piece, so it bounds
// silence and not the whole transfer: a slow client that keeps sending is not cut off.
bool Session::Read(std::size_t n, Bytes* out, int limit_ms) {
  std::size_t got = 0;
  unsigned char buf[16384];
  while (got < n) {
    if (!Open()) return Fail("read on a closed connection");
    const auto deadline = After(limit_ms);
    for (;;) {
      if (Stopping()) return Fail("stopped while reading");
      platform::SocketWait w = platform::WaitReadable(socket_.Get(), SliceUntil(deadline));
      if (w == platform::SocketWait::kReady) break;
      if (w == platform::SocketWait::kFailed) return Fail("wait failed while reading");
      if (Clock::now() >= deadline) {
        return Fail("silence: " + std::to_string(got) + " of " + std::to_string(n) + " bytes");
      }
    }
    // Never asks for more than is missing, so the start of a following message stays in the socket
    // for the next step.
    int want = static_cast<int>(std::min(n - got, sizeof buf));
    int k = platform::RecvBytes(socket_.Get(), buf, want);
    if (k > 0) {
      Bytes piece(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
      if (out != nullptr) *out += piece;
      // Recorded piece by piece, so that the bytes of a read that later fails can still be
      // inspected.
      Note([&](ConnectionRecord& r) { r.received += piece; });
      got += static_cast<std::size_t>(k);
    } else if (k == 0) {
      Note([](ConnectionRecord& r) { r.client_closed = true; });
      return Fail("client closed after " + std::to_string(got) + " of " + std::to_string(n) +
                  " bytes");
    } else {
      int e = platform::LastSocketError();
      // Readiness can be reported with nothing left to read; the wait then simply begins again.
      if (e == kWouldBlock) continue;
      if (e == kReset) Note([](ConnectionRecord& r) { r.client_reset = true; });
      return Fail("receive failed: " + std::to_string(e));
    }
  }
  return true;
}

// Reads and records whatever comes until the total time is over, the client is gone or the server
// stops. Unlike Read, it has one deadline for everything and enters no failure.
void Session::Listen(int ms) {
  const auto deadline = After(ms);
  unsigned char buf[16384];
  while (Open() && !Stopping() && Clock::now() < deadline) {
    platform::SocketWait w = platform::WaitReadable(socket_.Get(), SliceUntil(deadline));
    if (w == platform::SocketWait::kFailed) return;
    if (w != platform::SocketWait::kReady) continue;
    if (ReceiveOnce(buf, sizeof buf, nullptr) < 0) return;
  }
}

// Returns the number of bytes, 0 when nothing was there after all, and -1 when the connection is
// over. A receive of 0, which means an orderly close, is therefore turned into -1.
int Session::ReceiveOnce(unsigned char* buf, std::size_t size, Bytes* out) {
  const int k = platform::RecvBytes(socket_.Get(), buf, static_cast<int>(size));
  if (k > 0) {
    Bytes piece(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
    if (out != nullptr) *out += piece;
    Note([&](ConnectionRecord& r) { r.received += piece; });
    return k;
  }
  if (k == 0) {
    Note([](ConnectionRecord& r) { r.client_closed = true; });
    return -1;
  }
  const int e = platform::LastSocketError();
  if (e == kWouldBlock) return 0;
  if (e == kReset) Note([](ConnectionRecord& r) { r.client_reset = true; });
  return -1;
}

// The tolerant form of Read: silence, a close or a stop ends it with the count so far and without
// a recorded failure.
std::size_t Session::ReadUpTo(std::size_t n, Bytes* out, int limit_ms) {
  std::size_t got = 0;
  unsigned char buf[16384];
  while (got < n && Open() && !Stopping()) {
    const auto deadline = After(limit_ms);
    // The starting value counts as silence, so the loop is left if a stop keeps the wait below
    // from running at all.
    platform::SocketWait w = platform::SocketWait::kTimedOut;
    while (!Stopping() && Clock::now() < deadline) {
      w = platform::WaitReadable(socket_.Get(), SliceUntil(deadline));
      if (w != platform::SocketWait::kTimedOut) break;
    }
    if (w != platform::SocketWait::kReady) break;
    const int k = ReceiveOnce(buf, std::min(n - got, sizeof buf), out);
    if (k < 0) break;
    got += static_cast<std::size_t>(k);
  }
  return got;
}

// Tries to send first and waits only when the socket takes nothing. The limit therefore measures
// how long the client accepts no data, not the length of the whole send.
bool Session::Send(const Bytes& bytes, int limit_ms) {
  std::size_t sent = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  while (sent < bytes.size()) {
    if (!Open()) return Fail("send on a closed connection");
    // The cap keeps the size within int however large the reply is.
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20));
    int k = platform::SendSome(socket_.Get(), data + sent, chunk);
    if (k > 0) {
      sent += static_cast<std::size_t>(k);
      continue;
    }
    int e = platform::LastSocketError();
    if (k < 0 && e != kWouldBlock) return Fail("send failed: " + std::to_string(e));
    const auto deadline = After(limit_ms);
    for (;;) {
      if (Stopping()) return Fail("stopped while sending");
      platform::SocketWait w = platform::WaitWritableOrError(socket_.Get(), SliceUntil(deadline));
      if (w == platform::SocketWait::kReady) break;
      if (w == platform::SocketWait::kFailed) return Fail("wait failed while sending");
      if (Clock::now() >= deadline) return Fail("the client took nothing");
    }
  }
  return true;
}

void Session::Close() { socket_.Reset(); }

void Session::Reset() {
  if (!Open()) return;
  // Must be set before the handle is closed, because it decides whether that close sends a reset
  // or an orderly end.
  platform::SetResetOnClose(socket_.Get());
  socket_.Reset();
}

void Session::Sleep(int ms) {
  const auto deadline = After(ms);
  while (!Stopping() && Clock::now() < deadline) {
    std::unique_lock<std::mutex> lock(server_->mutex_);
    // Waiting on the condition variable lets Stop end the pause early. Other changes wake it too,
    // hence the loop. A stop that falls between the check and this wait is missed by the
    // notification but found after one slice.
    server_->changed_.wait_until(lock, std::min(deadline, After(kSliceMs)));
  }
}

bool Session::AwaitGoAhead(int limit_ms) {
  const auto deadline = After(limit_ms);
  unsigned char buf[16384];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(server_->mutex_);
      if (server_->go_aheads_ > 0) {
        --server_->go_aheads_;
        return true;
      }
      if (server_->stop_) return Fail("stopped while waiting for the go-ahead");
    }
    if (Clock::now() >= deadline) return Fail("no go-ahead came");
    if (!Open()) {
      Sleep(kSliceMs);
      continue;
    }
    // Whatever the client sends meanwhile is taken, so none is left unread.
    const platform::SocketWait w = platform::WaitReadable(socket_.Get(), SliceUntil(deadline));
    if (w == platform::SocketWait::kFailed) return Fail("wait failed before the go-ahead");
    if (w == platform::SocketWait::kReady && ReceiveOnce(buf, sizeof buf, nullptr) < 0) Close();
  }
}

// ------------------------------------------------------------------ Steps

Step Expect(std::size_t n) {
  return [n](Session& s) { return s.Read(n); };
}

Step ExpectBytes(const Bytes& exact) {
  // Captured by value, as in the other steps: they run later on the server thread, when the
  // caller's argument may be gone.
  return [exact](Session& s) {
    Bytes got;
    if (!s.Read(exact.size(), &got)) return false;
    return got == exact || s.Fail("unexpected bytes");
  };
}

Step Reply(const Bytes& bytes) {
  return [bytes](Session& s) { return s.Send(bytes); };
}

Step ReplyToken(const char* letters) { return Reply(TokenBytes(letters)); }

// The gap comes between pieces, not before the first: 10 bytes in pieces of 4 go out as 4, 4 and 2
// with two gaps. The piece size must be at least 1, or the loop makes no progress.
Step ReplyInPieces(const Bytes& bytes, std::size_t piece, int gap_ms) {
  return [=](Session& s) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      if (at > 0) s.Sleep(gap_ms);
      if (!s.Send(bytes.substr(at, piece))) return false;
    }
    return true;
  };
}

// Reads nothing meanwhile, so client data stays in the socket; Hold reads and records it for the
// same time.
Step Pause(int ms) {
  return [ms](Session& s) {
    s.Sleep(ms);
    return true;
  };
}

Step Hold(int ms) {
  return [ms](Session& s) {
    s.Listen(ms);
    return true;
  };
}

// A later step that reads or sends on this session fails, and the lingering at the end of the
// script is skipped.
Step CloseConnection() {
  return [](Session& s) {
    s.Close();
    return true;
  };
}

Step ResetConnection() {
  return [](Session& s) {
    s.Reset();
    return true;
  };
}

Step AwaitGoAhead(int limit_ms) {
  return [limit_ms](Session& s) { return s.AwaitGoAhead(limit_ms); };
}

// Ends well when on_message returns false, and the next step follows. A message that does not
// arrive whole ends the conversation through Read.
Step ForEachMessage(std::size_t size,
                    std::function<bool(Session&, const Bytes& message)> on_message) {
  return [size, on_message](Session& s) {
    for (;;) {
      Bytes message;
      if (!s.Read(size, &message)) return false;
      if (!on_message(s, message)) return true;
    }
  };
}

Conversation Login(const Bytes& answer) { return {Expect(33), Reply(answer)}; }

Conversation operator+(Conversation a, const Conversation& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ------------------------------------------------------------- FakeServer

FakeServer::FakeServer(std::vector<Conversation> script, Options options)
    : script_(std::move(script)), options_(std::move(options)) {
  StartSocketsForTests();
  // Another run of the same test may still hold the fixed address a moment.
  const auto deadline = After(5000);
  for (;;) {
    listener_.Reset(
        platform::ListenIPv4(options_.address.c_str(), options_.port, options_.backlog));
    // Only an address in use is worth another try; other errors end the loop at once.
    if (listener_.Valid() || platform::LastSocketError() != kAddressInUse ||
        Clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!listener_.Valid()) {
    ADD_FAILURE() << "cannot listen on " << options_.address << ":" << options_.port << ": "
                  << platform::LastSocketError();
    // No thread exists yet, so no lock is needed. Marking the server finished lets WaitDone return
    // at once.
    finished_ = true;
    return;
  }
  // Asked of the socket, because with port 0 the system picks the number.
  port_ = static_cast<std::uint16_t>(platform::LocalPort(listener_.Get()));
  // Started last, since Run uses the listener set up above.
  thread_ = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() { Stop(); }

// May be called again, as the destructor does. The listener is closed only after the join, because
// the thread may still be waiting on it.
void FakeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  listener_.Reset();
}

void FakeServer::GoAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++go_aheads_;
  }
  changed_.notify_all();
}

void FakeServer::Change(std::size_t i, const std::function<void(ConnectionRecord&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change(records_[i]);
  }
  changed_.notify_all();
}

bool FakeServer::WaitForConnection() {
  const auto deadline = After(options_.accept_limit_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
    }
    platform::SocketWait w = platform::WaitReadable(listener_.Get(), SliceUntil(deadline));
    if (w == platform::SocketWait::kReady) return true;
    if (w == platform::SocketWait::kFailed || Clock::now() >= deadline) return false;
  }
}

void FakeServer::Run() {
  for (std::size_t i = 0; i < script_.size(); ++i) {
    // Clients are left in the listen queue, neither accepted nor refused, until the server is
    // stopped.
    if (!options_.accept) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_; });
      break;
    }
    platform::SocketHandle s = WaitForConnection() ? platform::AcceptConnection(listener_.Get())
                                                   : platform::kInvalidSocket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Added even when no connection came, so that the test can read why. Record i thus belongs
      // to conversation i.
      records_.emplace_back();
      if (s == platform::kInvalidSocket) {
        records_.back().failure = "no connection came";
        records_.back().ended = true;
      }
    }
    changed_.notify_all();
    if (s == platform::kInvalidSocket) break;
    // Without this, a receive after a false readiness report could block the thread, and Stop
    // would hang in its join.
    platform::SetSocketBlocking(s, false);
    Session session(this, i, s);
    for (const Step& step : script_[i]) {
      if (session.Stopping() || !step(session)) break;
    }
    // The script is over; keep the connection until the client is done.
    if (session.Open()) session.Listen(options_.linger_ms);
    session.Close();
    // Set after the close, so whoever sees the record ended knows that the server's side is
    // closed.
    Change(i, [](ConnectionRecord& r) { r.ended = true; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// The condition runs with the mutex held, so it must look only at the records passed in and not
// call the server's locking methods. The result is false if it still does not hold when the time
// is up.
bool FakeServer::WaitUntil(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                           int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, After(ms), [&] { return done(records_); });
}

bool FakeServer::WaitDone(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, After(ms), [&] { return finished_; });
}

bool FakeServer::WaitReceived(std::size_t i, std::size_t n, int ms) {
  return WaitUntil(
      [&](const std::vector<ConnectionRecord>& r) {
        // The size is tested first, since the record may not exist yet.
        return r.size() > i && r[i].received.size() >= n;
      },
      ms);
}

std::size_t FakeServer::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

ConnectionRecord FakeServer::Connection(std::size_t i) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, which the test can read while the server thread goes on changing the original. An
  // index without a record gives an empty one.
  return i < records_.size() ? records_[i] : ConnectionRecord{};
}

// ------------------------------------------------------------ The system

void StartSocketsForTests() {
  // The static runs the start once per process; later calls only check the kept result again.
  static const int started = platform::StartSockets();
  EXPECT_EQ(started, 0) << "the socket library did not start";
}

namespace {

// Finds out by trying: a loopback connection is accepted and reset at once, and the client's next
// receive shows an error or a plain end. If the probe itself fails, the test is marked failed and
// kAsReset is returned.
ResetReads ProbeReset() {
  StartSocketsForTests();
  platform::Socket listener(platform::ListenIPv4("127.0.0.1", 0, 1));
  platform::Socket client(platform::CreateStreamSocket());
  if (!listener.Valid() || !client.Valid()) {
    ADD_FAILURE() << "no sockets for the reset probe";
    return ResetReads::kAsReset;
  }
  const auto port = static_cast<std::uint16_t>(platform::LocalPort(listener.Get()));
  if (platform::ConnectIPv4(client.Get(), platform::ParseDottedIPv4("127.0.0.1"), port) != 0) {
    ADD_FAILURE() << "reset probe: connect failed: " << platform::LastSocketError();
    return ResetReads::kAsReset;
  }
  platform::Socket server(platform::AcceptConnection(listener.Get()));
  platform::SetResetOnClose(server.Get());
  server.Reset();
  unsigned char byte;
  if (platform::WaitReadable(client.Get(), 5000) == platform::SocketWait::kReady) {
    int n = platform::RecvBytes(client.Get(), &byte, 1);
    if (n == 0) return ResetReads::kAsClose;
    if (n < 0 && platform::LastSocketError() == kReset) return ResetReads::kAsReset;
  }
  ADD_FAILURE() << "reset probe: a reset reads as neither a reset nor a close";
  return ResetReads::kAsReset;
}

}  // namespace

ResetReads HowAResetReads() {
  // Probed once and kept, so a failure of the probe is reported only in the first test that asks.
  static const ResetReads how = ProbeReset();
  return how;
}

// ---------------------------------------------------------------- Backlog

std::vector<platform::Socket> FillBacklog(const std::string& address, std::uint16_t port) {
  // Connects until one attempt stays unanswered for 500 ms, which is taken as a full queue. The
  // returned sockets keep it full, so the caller must hold them as long as that is needed; an
  // empty result means it could not be filled.
  StartSocketsForTests();
  std::vector<platform::Socket> fillers;
  const std::uint32_t ip = platform::ParseDottedIPv4(address.c_str());
  for (int i = 0; i < 64; ++i) {
    platform::Socket s(platform::CreateStreamSocket());
    if (!s.Valid() || platform::SetSocketBlocking(s.Get(), false) != 0) return {};
    if (platform::ConnectIPv4(s.Get(), ip, port) != 0 &&
        platform::LastSocketError() != kWouldBlock) {
      return {};
    }
    platform::SocketWait w = platform::WaitWritableOrError(s.Get(), 500);
    // Stored before the result is judged, so the unanswered attempt is handed back as well. From
    // here on s is empty and the socket is reached through fillers.back().
    fillers.push_back(std::move(s));
    // This one got no answer: the queue is full.
    if (w == platform::SocketWait::kTimedOut) return fillers;
    // A refused connection also ends the wait, so the pending error must be read to know that this
    // one succeeded.
    int e = 0;
    if (w == platform::SocketWait::kFailed ||
        platform::PendingSocketError(fillers.back().Get(), &e) != 0 || e != 0) {
      return {};
    }
  }
  // All 64 attempts were answered, so the queue never filled.
  return {};
}

}  // namespace plk::test
