// A host that calls from several threads at once: each call waits for the
// one under way and then runs as if it had been called after it, so every
// result and every byte is what the same calls give one after another; a
// thread that reads fnGetErrorText meanwhile never waits and never sees a
// text that no call set; and a call made inside a call on the same thread
// is refused at once instead of waiting for itself.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/jobs_test.h"
#include "support/package_fixtures.h"
#include "transfer/progress.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

constexpr int kThreads = 4;

class CallsFromThreadsTest : public JobsTest {};

// Runs body(t) on kThreads threads at once, started together.
template <class Body>
void OnThreads(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

// Thread t's InfoFile: three entries of its own, with data of its own.
std::string WriteInfoFile(int t) {
  std::string info;
  for (int e = 0; e < 3; ++e) {
    const std::string data = "data-" + std::to_string(t) + "-" + std::to_string(e);
    WriteFileBytes(data, SeededBytes(20000 + 1000 * e, static_cast<std::uint32_t>(t * 10 + e)));
    info += InfoEntry(Named("T" + std::to_string(t) + "E" + std::to_string(e)), data);
  }
  info += "<<EOF>>\r\n";
  const std::string name = "info-" + std::to_string(t) + ".txt";
  WriteFileBytes(name, info);
  return name;
}

TEST_F(CallsFromThreadsTest, PackingAndUnpackingGiveWhatTheyGiveOneAfterAnother) {
  constexpr int kRounds = 15;
  // What each thread's calls give alone.
  std::string expected_package[kThreads];
  std::string expected_listing[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    const std::string info = WriteInfoFile(t);
    ASSERT_EQ(fnPackFile(info.c_str(), ("alone-" + std::to_string(t) + ".pkg").c_str()), 0);
    expected_package[t] = ReadFileBytes("alone-" + std::to_string(t) + ".pkg");
    const std::string folder = "alone-" + std::to_string(t);
    fs::create_directory(folder);
    ASSERT_EQ(fnUnPackFile(("alone-" + std::to_string(t) + ".pkg").c_str(),
                           (folder + ".lst").c_str(), folder.c_str(), nullptr, nullptr),
              0);
    expected_listing[t] = ReadFileBytes(folder + ".lst");
  }

  int wrong[kThreads] = {};
  OnThreads([&](int t) {
    const std::string info = "info-" + std::to_string(t) + ".txt";
    for (int r = 0; r < kRounds; ++r) {
      const std::string tag = std::to_string(t) + "-" + std::to_string(r);
      const std::string package = "p-" + tag + ".pkg";
      const std::string folder = "u-" + tag;
      fs::create_directory(folder);
      const int packed = fnPackFile(info.c_str(), package.c_str());
      const int unpacked =
          fnUnPackFile(("alone-" + std::to_string(t) + ".pkg").c_str(), (folder + ".lst").c_str(),
                       folder.c_str(), nullptr, nullptr);
      // The listing names the folder: the same one as alone, renamed.
      std::string listing = ReadFileBytes(folder + ".lst");
      const std::string alone = "alone-" + std::to_string(t);
      for (std::size_t at = listing.find(folder); at != std::string::npos;
           at = listing.find(folder, at + alone.size())) {
        listing.replace(at, folder.size(), alone);
      }
      if (packed != 0 || unpacked != 0 || ReadFileBytes(package) != expected_package[t] ||
          listing != expected_listing[t]) {
        ++wrong[t];
      }
      for (int e = 0; e < 3; ++e) {
        // Built by append: g++ 12 misreads "T" + std::string as an overlapping copy.
        std::string name = "T";
        name += std::to_string(t);
        name += 'E';
        name += std::to_string(e);
        if (ReadFileBytes(fs::path(folder) / name) != ReadFileBytes(fs::path(alone) / name)) {
          ++wrong[t];
        }
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The documents the server holds, under names of one length.
std::map<std::string, Bytes> Documents() {
  std::map<std::string, Bytes> docs;
  for (int t = 0; t < kThreads; ++t) {
    docs["DOC" + std::to_string(t)] =
        Pattern(3000 + 1500 * static_cast<std::size_t>(t), static_cast<unsigned>(t + 3));
  }
  return docs;
}

// Serves whichever document the next request names, then takes the
// confirmation; a request for anything else ends the script.
Step ServeNamed(std::shared_ptr<const std::map<std::string, Bytes>> docs) {
  return [docs](Session& s) {
    Bytes request;
    if (!s.Read(GetRequest("DOC0").size(), &request)) return false;
    const auto it = docs->find(request.substr(8));
    if (request.substr(0, 8) != TokenBytes("GETXXX") || it == docs->end()) {
      return s.Fail("a request for no document: " + request);
    }
    for (const Bytes& p : PacketsOf(it->second)) {
      if (!s.Send(p)) return false;
    }
    Bytes confirmation;
    if (!s.Read(8, &confirmation)) return false;
    return confirmation == TokenBytes("RCVCPL") || s.Fail("no confirmation: " + confirmation);
  };
}

TEST_F(CallsFromThreadsTest, DownloadsOnOneConnectionTakeTurns) {
  constexpr int kRounds = 6;
  const auto docs = std::make_shared<const std::map<std::string, Bytes>>(Documents());
  Conversation script = Login();
  for (int i = 0; i < kThreads * kRounds; ++i) script.push_back(ServeNamed(docs));
  FakeServer server(script);
  ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);

  int wrong[kThreads] = {};
  OnThreads([&](int t) {
    const std::string name = "DOC" + std::to_string(t);
    for (int r = 0; r < kRounds; ++r) {
      const std::string out = "d-" + std::to_string(t) + "-" + std::to_string(r) + ".bin";
      if (fnRecvFile(name.c_str(), out.c_str()) != 0 || ReadFileBytes(out) != docs->at(name)) {
        ++wrong[t];
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  fnCloseSocket();
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
}

TEST_F(CallsFromThreadsTest, JobsAndLoginsTakeTurns) {
  constexpr int kRounds = 4;
  const auto docs = std::make_shared<const std::map<std::string, Bytes>>(Documents());
  // Each thread: a receiving job of its own, then a login through the ini
  // file, which the next call's connection closes again.
  std::vector<Conversation> jobs;
  for (int i = 0; i < kThreads * kRounds; ++i)
    jobs.push_back(Login() + Conversation{ServeNamed(docs)});
  FakeServer job_server(jobs);
  FakeServer::Options at;
  at.address = "127.0.0.71";
  at.port = 6600;
  FakeServer login_server(std::vector<Conversation>(kThreads * kRounds, Login()), at);
  WriteFileBytes("plinkard.ini", "[main]\nPIA=127.0.0.71\n");

  int wrong[kThreads] = {};
  OnThreads([&](int t) {
    const std::string name = "DOC" + std::to_string(t);
    const std::string user = "user" + std::to_string(t);
    for (int r = 0; r < kRounds; ++r) {
      const std::string out = "j-" + std::to_string(t) + "-" + std::to_string(r) + ".edi";
      if (fnRecvFileForEDI(user.c_str(), "secret", "127.0.0.1", job_server.Port(), name.c_str(), "",
                           out.c_str()) != 0 ||
          ReadFileBytes(out) != docs->at(name)) {
        ++wrong[t];
      }
      if (fnOpenSocket(user.c_str(), "secret", 1) != 0) ++wrong[t];
    }
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  fnCloseSocket();
  ASSERT_TRUE(job_server.WaitDone(kTestWaitMs));
  ASSERT_TRUE(login_server.WaitDone(kTestWaitMs));
  // Every connection carried one whole login of one user, and nothing else.
  std::set<Bytes> logins;
  for (int t = 0; t < kThreads; ++t)
    logins.insert(LoginRequestBytes("user" + std::to_string(t), "secret"));
  for (std::size_t i = 0; i < static_cast<std::size_t>(kThreads * kRounds); ++i) {
    EXPECT_EQ(job_server.Connection(i).failure, "") << i;
    EXPECT_EQ(logins.count(job_server.Connection(i).received.substr(0, 33)), 1u) << i;
    EXPECT_EQ(login_server.Connection(i).failure, "") << i;
    EXPECT_EQ(logins.count(login_server.Connection(i).received), 1u) << i;
  }
}

TEST_F(CallsFromThreadsTest, AReaderOfTheStatusSeesOnlyTextsThatCallsSet) {
  constexpr int kCalls = 3000;
  const std::string long_name(150, 'n');
  // Three kinds of failure, each with a text of its own (the last one made
  // for the host, ErrorText left alone), on three threads.
  WriteFileBytes("plinkard.ini", "[main]\nPIA=127.0.0.71\n");
  ASSERT_EQ(fnSendFile(("a" + long_name).c_str()), -1);
  const std::string upload_text = g_state.ErrorText;
  ASSERT_EQ(fnPackFile(("b" + long_name).c_str(), "out.pkg"), -5);
  const std::string pack_text = g_state.ErrorText;
  ASSERT_EQ(fnOpenSocket("user", "pw", 9), -11);
  char buffer[300];
  fnGetErrorText(buffer, sizeof buffer);
  const std::string made_text = buffer;
  const std::set<std::string> set_by_calls = {upload_text, pack_text, made_text};

  std::atomic<int> writing{3};
  std::atomic<long> reads{0};
  std::atomic<long> strange{0};
  std::string first_strange;
  std::thread reader([&] {
    char text[300];
    while (writing.load() > 0) {
      const int code = fnGetErrorText(text, sizeof text);
      reads.fetch_add(1);
      if (set_by_calls.count(text) == 0 || code != 0) {
        if (strange.fetch_add(1) == 0) first_strange = text;
      }
    }
  });
  std::thread writers[] = {
      std::thread([&] {
        for (int i = 0; i < kCalls; ++i) fnSendFile(("a" + long_name).c_str());
        writing.fetch_sub(1);
      }),
      std::thread([&] {
        for (int i = 0; i < kCalls; ++i) fnPackFile(("b" + long_name).c_str(), "out.pkg");
        writing.fetch_sub(1);
      }),
      std::thread([&] {
        for (int i = 0; i < kCalls; ++i) fnOpenSocket("user", "pw", 9);
        writing.fetch_sub(1);
      }),
  };
  for (std::thread& w : writers) w.join();
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(strange.load(), 0) << "of " << reads.load() << " reads; the first: " << first_strange;
}

// A call that a host makes from inside a running call, on its thread (a
// callback of the library's): refused at once, without a wait for itself and
// without a change to the call under way.
struct Nested {
  int result = 99;
  int code = 99;
  std::string text;
  std::string error_text_after;
};

void CallInside(void* context, std::uint64_t) {
  Nested& n = *static_cast<Nested*>(context);
  if (n.result != 99) return;
  const std::string before = g_state.ErrorText;
  n.result = fnPackFile("info-0.txt", "inside.pkg");
  char text[300];
  n.code = fnGetErrorText(text, sizeof text);
  n.text = text;
  n.error_text_after = g_state.ErrorText == before ? "unchanged" : g_state.ErrorText;
}

TEST_F(CallsFromThreadsTest, ACallFromInsideACallOnItsThreadIsRefusedAtOnce) {
  WriteInfoFile(0);
  const Bytes file = Pattern(5000, 4);
  FakeServer server(Login() + ServeDownload("DOC", file));
  ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
  Nested nested;
  const ProgressObserver observer{nullptr, CallInside, nullptr, nullptr, &nested};
  SetProgressObserver(&observer);
  const int r = fnRecvFile("DOC", "out.bin");
  SetProgressObserver(nullptr);

  EXPECT_EQ(nested.result, -1);
  EXPECT_EQ(nested.code, 0);
  EXPECT_EQ(nested.text,
            "[S6003]:fnPackFile refused : called from inside fnRecvFile on the same thread\n");
  EXPECT_EQ(nested.error_text_after, "unchanged");
  EXPECT_FALSE(fs::exists("inside.pkg"));
  // The call under way went on as if nothing had happened.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ReadFileBytes("out.bin"), file);
  // The download set no text of its own: the refusal, the last text a call
  // set, stands.
  char text[300];
  EXPECT_EQ(fnGetErrorText(text, sizeof text), 0);
  EXPECT_EQ(std::string(text), nested.text);
  fnCloseSocket();
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(server.Connection(0).failure, "");
}

}  // namespace
}  // namespace plk::test
