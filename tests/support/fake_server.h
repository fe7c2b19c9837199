// An in-process transfer server on loopback, scripted per test.
//
// The server listens as soon as it is made and plays a script on its own
// thread: one conversation per accepted connection, in order. A conversation
// is a list of steps; each step is a function of the server's side of the
// connection (Session), so a test composes the stock steps below or writes
// its own (a whole upload or download phase is one more step). Every byte the
// client sends is recorded per connection, and the test compares them.
//
// Every wait is bounded, and Stop() (also the destructor) ends the thread
// within a fraction of a second whatever the script is doing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace plk::test {

// Bytes on the wire.
using Bytes = std::string;

// The eight bytes of a command token: 0x8A 0x8A and six letters.
Bytes TokenBytes(const char* letters);

// The 33-byte login request as the server expects it, built here on its own
// so that a test does not compare the library with itself.
Bytes LoginRequestBytes(const std::string& user_id_field, const std::string& password_field);

// What the server saw on one connection.
struct ConnectionRecord {
  Bytes received;              // every byte the client sent, in order
  bool client_closed = false;  // the client's orderly close was seen
  bool client_reset = false;   // the client's side reset the connection
  bool ended = false;          // the conversation is over, the socket closed
  std::string failure;         // the first thing that did not go as scripted
};

class FakeServer;

// The server's side of one accepted connection, for the steps.
class Session {
 public:
  // Limits for a single read or send of a step.
  static constexpr int kDefaultLimitMs = 5000;

  // Reads exactly n bytes (recorded), waiting up to limit_ms for each
  // arrival. False when the client closed or reset first or the limit
  // passed; the failure is noted.
  bool Read(std::size_t n, Bytes* out = nullptr, int limit_ms = kDefaultLimitMs);

  // Takes whatever comes (recorded) for ms, or until the client closes.
  void Listen(int ms);

  // Reads up to n bytes (recorded) until they are there, limit_ms pass
  // without a new byte, or the client closes; how many came. Unlike Read,
  // running short is no failure: the caller decides what silence means.
  std::size_t ReadUpTo(std::size_t n, Bytes* out, int limit_ms);

  // Sends all bytes. False (noted) when the connection failed.
  bool Send(const Bytes& bytes, int limit_ms = kDefaultLimitMs);

  // An orderly close, and a reset (SO_LINGER 0), of the server's side.
  void Close();
  void Reset();
  bool Open() const { return socket_.Valid(); }

  // Sleeps for ms without reading; wakes early when the server stops.
  void Sleep(int ms);

  // Reads what comes (recorded) until the test's go-ahead, at most
  // limit_ms. False (noted) when none came.
  bool AwaitGoAhead(int limit_ms);

  // Notes what went wrong (the first note is kept) and ends the script.
  bool Fail(const std::string& why);

  bool Stopping() const;

 private:
  friend class FakeServer;
  Session(FakeServer* server, std::size_t index, platform::SocketHandle s)
      : server_(server), index_(index), socket_(s) {}
  void Note(const std::function<void(ConnectionRecord&)>& change);
  // One receive into buf, recorded (and appended to out when given): the
  // count, 0 when nothing was there after all, -1 once the connection ended
  // (the close or reset noted).
  int ReceiveOnce(unsigned char* buf, std::size_t size, Bytes* out);

  FakeServer* server_;
  std::size_t index_;
  platform::Socket socket_;
};

// A step: false ends the conversation there.
using Step = std::function<bool(Session&)>;
using Conversation = std::vector<Step>;

// Stock steps.
Step Expect(std::size_t n);            // read n bytes
Step ExpectBytes(const Bytes& exact);  // read them and require exactly these
Step Reply(const Bytes& bytes);        // send these bytes
Step ReplyToken(const char* letters);  // send a command token
Step ReplyInPieces(const Bytes& bytes, std::size_t piece, int gap_ms);  // dribble them
Step Pause(int ms);      // say and read nothing for a while
Step Hold(int ms);       // read what comes, answer nothing
Step CloseConnection();  // orderly close
Step ResetConnection();  // reset
// Waits (reading what comes) for the test's FakeServer::GoAhead(), at most
// limit_ms; then the script goes on. A reset or close that must not overtake
// what the client has still to read waits for the client to have read it:
// a reset may discard data that arrived before it, as Windows (and wine 10)
// do, and a close with the client's bytes unread is a reset on Linux.
Step AwaitGoAhead(int limit_ms = 20000);
// Reads messages of a fixed size and hands each to on_message until it
// returns false, the client closes (then the step succeeds) or a read fails.
Step ForEachMessage(std::size_t size,
                    std::function<bool(Session&, const Bytes& message)> on_message);

// The login exchange: read the 33-byte request, then answer.
Conversation Login(const Bytes& answer = TokenBytes("RIGHTX"));

// a followed by b.
Conversation operator+(Conversation a, const Conversation& b);

class FakeServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    int backlog = 8;
    bool accept = true;  // false: listen only, never take a connection
    // When the script of a connection is over and the connection still
    // open, the server keeps reading until the client closes, this long at
    // most.
    int linger_ms = 20000;
    int accept_limit_ms = 20000;
  };

  explicit FakeServer(std::vector<Conversation> script, Options options);
  explicit FakeServer(std::vector<Conversation> script)
      : FakeServer(std::move(script), Options{}) {}
  explicit FakeServer(Conversation one) : FakeServer(std::vector<Conversation>{std::move(one)}) {}
  FakeServer(Conversation one, Options options)
      : FakeServer(std::vector<Conversation>{std::move(one)}, std::move(options)) {}
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool Listening() const { return listener_.Valid(); }
  std::uint16_t Port() const { return port_; }
  const std::string& Address() const { return options_.address; }

  // Waits up to ms for a condition on the records; true when it held.
  bool WaitUntil(const std::function<bool(const std::vector<ConnectionRecord>&)>& done, int ms);
  // Every conversation of the script has ended.
  bool WaitDone(int ms);
  // Connection i has received at least n bytes.
  bool WaitReceived(std::size_t i, std::size_t n, int ms);

  // Lets the script past its next AwaitGoAhead step (one per call).
  void GoAhead();

  // Ends the thread and closes every socket; the records stay readable.
  void Stop();

  std::size_t Accepted() const;
  // A copy of connection i's record (empty when there is none).
  ConnectionRecord Connection(std::size_t i) const;

 private:
  friend class Session;
  void Run();
  bool WaitForConnection();
  void Change(std::size_t i, const std::function<void(ConnectionRecord&)>& change);

  std::vector<Conversation> script_;
  Options options_;
  platform::Socket listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionRecord> records_;
  bool stop_ = false;
  bool finished_ = false;
  int go_aheads_ = 0;  // given by the test and not yet taken by the script
  std::thread thread_;
};

// Starts the socket library for test code that makes sockets before the
// library has (Winsock refuses every call before its start).
void StartSocketsForTests();

// How this system's socket layer reports a connection reset by the peer to
// a reader: as the reset it is (Windows Sockets 10054; Linux), or as an
// orderly close (wine's Winsock). Found once with sockets of the tests' own.
enum class ResetReads { kAsReset, kAsClose };
ResetReads HowAResetReads();

// Fills a listener's queue (of a server that does not accept) with
// connections of its own, so that a further connect stays unanswered. The
// sockets are returned to be kept open for as long as the queue must stay
// full. Empty when the queue could not be seen to fill.
std::vector<platform::Socket> FillBacklog(const std::string& address, std::uint16_t port);

}  // namespace plk::test
