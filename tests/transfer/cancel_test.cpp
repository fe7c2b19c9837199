// A host follows a transfer with its progress function and stops it with
// fnCancel (or the function's non-zero return): the figures rise to the
// file's size and never fall; a stopped call ends long before the silence
// time-out with a result and text of its own; a stopped download leaves the
// output as it was, no temporary file and no confirmation; a stopped upload
// keeps back its last packet, and after it only the wait ends; a stop with
// no call under way changes nothing for the next one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figures {
  int direction;
  double done;
  double total;
  int resends;
};

// What the progress function saw, and when it asks to stop: once done
// reaches stop_at (negative: never), or at its call with done == total.
struct Watch {
  std::mutex lock;
  std::vector<Figures> calls;
  double stop_at = -1;
  bool stop_at_end = false;
  int nested_result = 0;
  bool call_library = false;
};
Watch* g_watch = nullptr;

int PLINKARD_CALL Record(int direction, double done, double total, int resends) {
  Watch& w = *g_watch;
  {
    const std::lock_guard<std::mutex> hold(w.lock);
    w.calls.push_back({direction, done, total, resends});
  }
  if (w.call_library) w.nested_result = fnSetProgress(nullptr);
  if (w.stop_at >= 0 && done >= w.stop_at) return 1;
  if (w.stop_at_end && total >= 0 && done == total) return 1;
  return 0;
}

class CancelTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    g_watch = &watch_;
    ASSERT_EQ(fnSetProgress(Record), 0);
  }
  void TearDown() override {
    fnSetProgress(nullptr);
    g_watch = nullptr;
    TransferTest::TearDown();
  }

  std::vector<Figures> Calls() {
    const std::lock_guard<std::mutex> hold(watch_.lock);
    return watch_.calls;
  }

  // The names in the working directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Watch watch_;
};

Bytes StreamOf(const Bytes& file) {
  Bytes all;
  for (const Bytes& p : PacketsOf(file)) all += p;
  return all;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return haystack.find(needle) != Bytes::npos;
}

std::string Text() {
  char text[256];
  fnGetErrorText(text, sizeof text);
  return text;
}

// Calls fnCancel from a second thread once ready() holds (polled), and
// says when it did.
class Canceller {
 public:
  template <class Ready>
  explicit Canceller(Ready ready)
      : thread_([this, ready] {
          const auto until = Clock::now() + std::chrono::milliseconds(kTestWaitMs);
          while (!ready() && Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          at_ = Clock::now();
          reached_.store(fnCancel());
        }) {}
  ~Canceller() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Reached() {
    Join();
    return reached_.load();
  }
  long long MsUntil(Clock::time_point end) {
    Join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - at_).count();
  }

 private:
  std::atomic<int> reached_{-1};
  Clock::time_point at_;
  std::thread thread_;
};

TEST_F(CancelTest, ADownloadsFiguresRiseToItsSizeWhichIsKnownAtTheEnd) {
  const Bytes file = Pattern(400 * kBlock + 321, 4);
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("D")),
                                           ReplyInPieces(StreamOf(file), 40 * kPacket, 30),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("D", "in.bin"), 0) << Text();
  const std::vector<Figures> calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().done, 0);
  double before = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].direction, 1);
    EXPECT_GE(calls[i].done, before) << i;
    before = calls[i].done;
    if (i + 1 < calls.size()) {
      EXPECT_EQ(calls[i].total, -1) << i;
    }
  }
  EXPECT_EQ(calls.back().done, static_cast<double>(file.size()));
  EXPECT_EQ(calls.back().total, static_cast<double>(file.size()));
  // Some between start and end, but not one for each of the 401 packets.
  EXPECT_LT(calls.size(), 100u);
  FinishAsScripted(server);
}

TEST_F(CancelTest, AnUploadsFiguresNeverFallWhenBlocksGoAgain) {
  const Bytes file = Uploading(Pattern(300 * kBlock + 5, 6));
  auto log = std::make_shared<UploadLog>();
  bool asked = false;
  FakeServer server(Login() +
                    ServeUpload(log, [&asked](Session& s, UploadLog& l, const ReceivedPacket& p) {
                      if (p.token == "DATAXX" && p.number == 200 && !asked) {
                        asked = true;
                        return s.Send(ServerResend(20));
                      }
                      // The first LASTXX is not answered: the blocks asked
                      // for again end with a second one.
                      if (p.token == "LASTXX" && l.lasts < 2) return true;
                      return ConfirmAfterLast(s, l, p);
                    }));
  LogIn(server);
  ASSERT_EQ(fnSendFile("up.bin"), 0) << Text();
  const std::vector<Figures> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  double before = 0;
  for (const Figures& f : calls) {
    EXPECT_EQ(f.direction, 0);
    EXPECT_EQ(f.total, static_cast<double>(file.size()));
    EXPECT_GE(f.done, before);
    before = f.done;
  }
  EXPECT_EQ(calls.back().done, static_cast<double>(file.size()));
  EXPECT_GE(calls.back().resends, 1);
  EXPECT_EQ(log->file, file);
  FinishAsScripted(server);
}

TEST_F(CancelTest, AStoppedDownloadLeavesTheOldOutputAndNoConfirmation) {
  const Bytes file = Pattern(600 * kBlock + 9, 5);
  WriteFileBytes(dir_ / "in.bin", Bytes("old contents"));
  const std::vector<std::string> before = Names();
  struct Case {
    const char* how;
    bool from_function;  // else fnCancel from a second thread
    bool silent;         // the server stops sending half-way
  };
  const Case cases[] = {
      {"progress function", true, false},
      {"second thread", false, false},
      {"second thread, silent server", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      const std::lock_guard<std::mutex> hold(watch_.lock);
      watch_.calls.clear();
    }
    const Bytes stream = StreamOf(file);
    std::atomic<bool> went_silent{false};
    Conversation serve = {ExpectBytes(GetRequest("D"))};
    if (c.silent) {
      serve.push_back([&](Session& s) {
        const bool sent = s.Send(stream.substr(0, stream.size() / 2));
        went_silent.store(true);
        return sent;
      });
    } else {
      serve.push_back(ReplyInPieces(stream, 20 * kPacket, 40));
    }
    serve.push_back(Hold(kTestWaitMs));
    FakeServer server(Login() + serve);
    LogIn(server);
    const double third = static_cast<double>(file.size() / 3);
    watch_.stop_at = c.from_function ? third : -1;
    Canceller canceller([&] {
      if (c.from_function) return true;
      if (c.silent) return went_silent.load();
      const auto calls = Calls();
      return !calls.empty() && calls.back().done >= third;
    });
    if (c.from_function) canceller.Join();  // no call under way: nothing happens
    const int r = fnRecvFile("D", "in.bin");
    const Clock::time_point end = Clock::now();
    EXPECT_EQ(r, -30);
    EXPECT_EQ(Text().substr(0, 8), "[S6004]:");
    EXPECT_EQ(canceller.Reached(), c.from_function ? 0 : 1);
    if (!c.from_function) {
      const long long ms = canceller.MsUntil(end);
      std::printf("a stop (%s) took %lld ms\n", c.how, ms);
      EXPECT_LT(ms, kTestWaitMs / 2);
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), Bytes("old contents"));
    EXPECT_EQ(Names(), before);
    ASSERT_TRUE(Finish(server));
    EXPECT_FALSE(Contains(server.Connection(0).received, TokenBytes("RCVCPL")));
  }
}

TEST_F(CancelTest, AStoppedUploadNeverSendsItsLastPacket) {
  // Larger than what the sockets' buffers take while the server pauses.
  Uploading(Pattern(12000 * kBlock + 17, 8));
  for (const bool from_function : {true, false}) {
    SCOPED_TRACE(from_function ? "progress function" : "second thread");
    auto log = std::make_shared<UploadLog>();
    std::atomic<int> packets{0};
    FakeServer server(
        Login() + ServeUpload(log, [&packets](Session& s, UploadLog& l, const ReceivedPacket& p) {
          if (packets.fetch_add(1) == 0) s.Sleep(600);
          return ConfirmAfterLast(s, l, p);
        }));
    LogIn(server);
    watch_.stop_at = from_function ? 1.0 : -1;
    Canceller canceller([&] { return from_function || packets.load() >= 1; });
    if (from_function) canceller.Join();
    const int r = fnSendFile("up.bin");
    const Clock::time_point end = Clock::now();
    EXPECT_EQ(r, -30) << Text();
    EXPECT_EQ(Text().substr(0, 8), "[S6004]:");
    EXPECT_EQ(canceller.Reached(), from_function ? 0 : 1);
    if (!from_function) {
      std::printf("a stop of an upload took %lld ms\n", canceller.MsUntil(end));
    }
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(log->lasts, 0);
  }
  watch_.stop_at = -1;
}

TEST_F(CancelTest, AStopAfterTheLastPacketEndsOnlyTheWaitAndSaysSo) {
  const Bytes file = Uploading(Pattern(30 * kBlock + 3, 2));
  auto log = std::make_shared<UploadLog>();
  std::atomic<bool> last_in{false};
  FakeServer server(Login() +
                    ServeUpload(log, [&last_in](Session& s, UploadLog&, const ReceivedPacket& p) {
                      if (p.token != "LASTXX") return true;
                      last_in.store(true);
                      s.Listen(kTestWaitMs);  // the answer never comes
                      return false;
                    }));
  LogIn(server);
  Canceller canceller([&] { return last_in.load(); });
  const int r = fnSendFile("up.bin");
  const Clock::time_point end = Clock::now();
  EXPECT_EQ(r, -31);
  EXPECT_EQ(Text().substr(0, 8), "[S6005]:");
  const long long ms = canceller.MsUntil(end);
  std::printf("a stop after the last packet took %lld ms\n", ms);
  EXPECT_LT(ms, kTestWaitMs / 2);
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(log->lasts, 1);
  EXPECT_EQ(log->file, file);
}

// Between the last packet and the confirmation: whatever the moment of the
// stop, the file is whole in place and confirmed, or not there and not
// confirmed.
TEST_F(CancelTest, AStopAroundTheHandOverNeverLeavesAFileHalfDelivered) {
  const Bytes file = Pattern(40 * kBlock + 11, 3);
  fs::remove(dir_ / "in.bin");
  const std::vector<std::string> before = Names();
  std::vector<std::string> with_file = before;
  with_file.push_back("in.bin");
  std::sort(with_file.begin(), with_file.end());
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    fs::remove(dir_ / "in.bin");
    watch_.stop_at_end = round == 0;  // the progress function's last call
    FakeServer server(Login() +
                      Conversation{ExpectBytes(GetRequest("D")), Reply(StreamOf(file)), Hold(300)});
    LogIn(server);
    std::atomic<bool> go{false};
    const int delay_us = round * 150;
    Canceller canceller([&] {
      if (!go.load()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      return true;
    });
    go.store(round != 0);
    const int r = fnRecvFile("D", "in.bin");
    canceller.Join();
    ASSERT_TRUE(Finish(server));
    const bool confirmed = Contains(server.Connection(0).received, TokenBytes("RCVCPL"));
    if (r == 0) {
      EXPECT_TRUE(confirmed);
      EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
    } else {
      EXPECT_EQ(r, -30) << Text();
      EXPECT_FALSE(confirmed);
      EXPECT_FALSE(fs::exists(dir_ / "in.bin"));
    }
    if (round == 0) {
      EXPECT_EQ(r, -30);
    }
    EXPECT_EQ(Names(), r == 0 ? with_file : before);
  }
  watch_.stop_at_end = false;
}

// A stop from another thread ends the wait for an unanswered connect, and
// for the login's answer of a server that says nothing, long before their
// time-outs, with the stop's own result.
TEST_F(CancelTest, AStopEndsTheWaitForTheConnectAndForTheLogin) {
  FakeServer::Options options;
  options.accept = false;
  options.backlog = 0;
  FakeServer unanswered(Conversation{}, options);
  ASSERT_TRUE(unanswered.Listening());
  std::vector<platform::Socket> fillers = FillBacklog("127.0.0.1", unanswered.Port());
  ASSERT_FALSE(fillers.empty()) << "the listener's queue did not fill";
  FakeServer silent(Conversation{Hold(kTestWaitMs)});
  struct Case {
    const char* what;
    std::uint16_t port;
  };
  const Case cases[] = {{"connect", unanswered.Port()}, {"login", silent.Port()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fnCancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const int r = fnRecvFileForEDI("user", "secret", "127.0.0.1", c.port, "D", "", "out.bin");
    stopper.join();
    const long long ms = ElapsedMs(start);
    std::printf("a stop during the %s ended the call after %lld ms\n", c.what, ms);
    EXPECT_EQ(r, -30) << g_state.ErrorText;
    EXPECT_LT(ms, kTestWaitMs / 2);
    EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
  }
}

TEST_F(CancelTest, AStopWithNoCallUnderWayChangesNothingForTheNext) {
  fnSetProgress(nullptr);
  const Bytes file = Pattern(20 * kBlock, 7);
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("D")), Reply(StreamOf(file)),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  EXPECT_EQ(fnCancel(), 0);
  EXPECT_EQ(fnCancel(), 0);
  ASSERT_EQ(fnRecvFile("D", "in.bin"), 0) << Text();
  EXPECT_EQ(ReadFileBytes(dir_ / "in.bin"), file);
  FinishAsScripted(server);
}

TEST_F(CancelTest, TheProgressFunctionCannotCallTheLibrary) {
  watch_.call_library = true;
  const Bytes file = Pattern(3 * kBlock, 1);
  FakeServer server(Login() + Conversation{ExpectBytes(GetRequest("D")), Reply(StreamOf(file)),
                                           ExpectBytes(TokenBytes("RCVCPL"))});
  LogIn(server);
  ASSERT_EQ(fnRecvFile("D", "in.bin"), 0) << Text();
  watch_.call_library = false;
  EXPECT_EQ(watch_.nested_result, -1);
  EXPECT_GE(Calls().size(), 2u);  // still registered: the nested call changed nothing
  FinishAsScripted(server);
}

}  // namespace
}  // namespace plk::test
