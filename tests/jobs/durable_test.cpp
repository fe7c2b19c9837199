// Nothing is confirmed, deleted or sent before it is on the device: the
// flushes, renames and sends that the library's own thread makes, in their
// order, as the platform layer reports them.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/jobs_test.h"
#include "package/compressed.h"
#include "platform/call_observer.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// The calls of the thread that installed it, one line each: "flush", "rename
// NAME", "flush folder NAME", and "send" with the six letters of a command
// token ("send GETXXX"; any other send is "send data"); with writes, also
// "write N" and "writeback N" with their byte counts. The fake server's own
// sends, on its thread, are not the library's and are left out.
class CallLog {
 public:
  explicit CallLog(bool with_writes = false)
      : thread_(platform::CurrentThreadId()), with_writes_(with_writes) {
    observer_ = {&CallLog::Note, this};
    platform::SetCallObserver(&observer_);
  }
  ~CallLog() { platform::SetCallObserver(nullptr); }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;

  Calls Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    Calls all;
    all.swap(calls_);
    return all;
  }

 private:
  static void Note(void* context, platform::ObservedCall call, const char* name, const void* data,
                   std::size_t size, long long result) {
    auto* self = static_cast<CallLog*>(context);
    if (platform::CurrentThreadId() != self->thread_) return;
    std::string line;
    switch (call) {
      case platform::ObservedCall::kWrite:
        if (!self->with_writes_) return;
        line = "write " + std::to_string(size);
        break;
      case platform::ObservedCall::kStartWriteback:
        if (!self->with_writes_) return;
        line = "writeback " + std::to_string(size);
        break;
      case platform::ObservedCall::kFlushFile:
        line = "flush";
        break;
      case platform::ObservedCall::kFlushFolder:
        line = std::string("flush folder ") + name;
        break;
      case platform::ObservedCall::kRename:
        line = std::string("rename ") + name;
        break;
      case platform::ObservedCall::kSend: {
        const auto* p = static_cast<const unsigned char*>(data);
        line = size >= 8 && p[0] == 0x8A && p[1] == 0x8A
                   ? "send " + std::string(reinterpret_cast<const char*>(p) + 2, 6)
                   : "send data";
        break;
      }
    }
    if (result < 0) line += " failed";
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(line);
  }

  const unsigned long thread_;
  const bool with_writes_;
  platform::CallObserver observer_{};
  std::mutex mutex_;
  Calls calls_;
};

// The flush of a folder after a name was made in it; Windows keeps a
// folder's names in its file system's journal and makes no such call.
Calls FolderFlush(const std::string& folder) {
#if defined(_WIN32)
  (void)folder;
  return {};
#else
  return {"flush folder " + folder};
#endif
}

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class DurableTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    fs::create_directories("in");
    WriteFileBytes("a.txt", std::string(3000, 'a'));
    WriteFileBytes("b.bin", Pattern(5000, 3));
    WriteFileBytes("merge.txt", "a.txt\r\n*\r\nb.bin\r\n*\r\n");
    WriteFileBytes("info.txt", InfoEntry(a_, "a.txt") + InfoEntry(b_, "b.bin"));
  }

  HeaderFields a_ = Named("INV0001", "KEY-A-00000001");
  HeaderFields b_ = Named("INV0002", "KEY-B-00000002");
};

// The file is flushed, renamed into place, its folder flushed, and only then
// is the server told that it arrived; an output that is no regular file is
// written as it comes, with nothing to flush or rename.
TEST_F(DurableTest, ADownloadIsOnTheDeviceBeforeItIsConfirmed) {
  fs::create_directories("out");
  const Bytes file = Pattern(3 * 1010 + 5, 4);
  const std::string out = std::string("out") + platform::kPathSeparator + "in.bin";
  {
    FakeServer server(Login() + ServeDownload("F", file));
    ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
    CallLog log;
    ASSERT_EQ(fnRecvFile("F", out.c_str()), 0) << g_state.ErrorText;
    const Calls expected =
        Calls{"send GETXXX", "flush", "rename " + out} + FolderFlush("out") + Calls{"send RCVCPL"};
    EXPECT_EQ(log.Taken(), expected);
    fnCloseSocket();
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    EXPECT_EQ(ReadFileBytes(out), file);
  }
  {
#if defined(_WIN32)
    const char* const device = "NUL";
#else
    const char* const device = "/dev/null";
#endif
    FakeServer server(Login() + ServeDownload("F", file));
    ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
    CallLog log;
    ASSERT_EQ(fnRecvFile("F", device), 0) << g_state.ErrorText;
    EXPECT_EQ(log.Taken(), (Calls{"send GETXXX", "send RCVCPL"}));
    fnCloseSocket();
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  }
}

// A download of many megabytes reaches the file in large writes of whole
// pages, only the last one holding what is left of a page, with its
// writeback started as it goes where the system can, so that the flush finds
// little to do; and still all of it is written and flushed, and put in place
// and its folder flushed, before the server is told.
TEST_F(DurableTest, ALargeDownloadIsWrittenInWholePagesBeforeItIsConfirmed) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kMiB = 1024 * 1024;
  const Bytes file = Pattern(17 * kMiB + 5, 7);
  FakeServer server(Login() + ServeDownload("F", file));
  ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
  CallLog log(true);
  ASSERT_EQ(fnRecvFile("F", "in.bin"), 0) << g_state.ErrorText;
  Calls calls = log.Taken();
  fnCloseSocket();
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  EXPECT_EQ(ReadFileBytes("in.bin"), file);

  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "send GETXXX");
  const Calls end = Calls{"flush", "rename in.bin"} + FolderFlush(".") + Calls{"send RCVCPL"};
  ASSERT_GT(calls.size(), end.size() + 1);
  EXPECT_EQ(Calls(calls.end() - static_cast<std::ptrdiff_t>(end.size()), calls.end()), end)
      << testing::PrintToString(calls);
  // Between the request and the flush: writes and writebacks only.
  std::vector<std::size_t> writes;
  std::size_t written = 0, started = 0, unstarted = 0, most_unstarted = 0, writebacks = 0;
  for (auto c = calls.begin() + 1; c != calls.end() - static_cast<std::ptrdiff_t>(end.size());
       ++c) {
    if (c->starts_with("write ")) {
      writes.push_back(std::stoul(c->substr(6)));
      written += writes.back();
      unstarted += writes.back();
      most_unstarted = std::max(most_unstarted, unstarted);
    } else if (c->starts_with("writeback ")) {
      ++writebacks;
      started += std::stoul(c->substr(10));
      EXPECT_EQ(started, written) << "a writeback covers what was written since the last one";
      unstarted = 0;
    } else {
      ADD_FAILURE() << "between the request and the flush: " << *c;
    }
  }
  EXPECT_EQ(written, file.size());
  ASSERT_GE(writes.size(), 2u);
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i] % kPage, 0u);
    EXPECT_GE(writes[i], kMiB / 2);
    EXPECT_LE(writes[i], 2 * kMiB);  // the buffer stays small whatever the file
  }
#if defined(_WIN32)
  EXPECT_EQ(writebacks, 0u);
#else
  // Never more than 8 MiB and one write's worth left to the flush alone.
  EXPECT_GE(writebacks, 2u);
  EXPECT_LE(most_unstarted, 8 * kMiB + 2 * kMiB);
#endif
}

// A flush that fails is not confirmed: the server keeps the document. A
// failed flush of the file loses the download as a failed write does, the
// output keeping what it held; one of the folder comes after the rename, so
// the output is the new file, and the text says so.
TEST_F(DurableTest, AFailedFlushIsNotConfirmed) {
  const Bytes file = Pattern(2 * 1010 + 9, 1);
  struct Case {
    const char* what;
    bool folder;
    std::string text;
    Bytes output;
  };
  const Case cases[] = {
      {"file", false, "[S2015]:write in.bin file error:" + ErrnoString(EIO), "old"},
      {"folder", true,
       "[S2025]:in.bin received whole, but its folder could not be flushed to the disk, not "
       "confirmed : " +
           ErrnoString(EIO),
       file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation serve = {ExpectBytes(GetRequest("F"))};
    for (const Bytes& p : PacketsOf(file)) serve.push_back(Reply(p));
    serve.push_back(Hold(kTestWaitMs));
    FakeServer server(Login() + serve);
    WriteFileBytes("in.bin", "old");
    ASSERT_EQ(ConnectAndLogin("user", "secret", "127.0.0.1", server.Port()), 0);
    platform::FailNextFlush(c.folder, EIO);
    EXPECT_EQ(fnRecvFile("F", "in.bin"), -1);
    EXPECT_EQ(g_state.ErrorText, c.text + "\n");
    EXPECT_EQ(ReadFileBytes("in.bin"), c.output);
    for (const std::string& name : Names(".")) EXPECT_FALSE(name.ends_with(".part")) << name;
    fnCloseSocket();
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    // The login, the request, and no confirmation.
    EXPECT_EQ(server.Connection(0).received.substr(33), GetRequest("F"));
  }
}

// The job's temporary package goes only after the entries, the listing and
// their folders are on the device, and the download before it was flushed
// and confirmed first.
TEST_F(DurableTest, AJobUnpacksOntoTheDeviceBeforeItsPackageGoes) {
  ASSERT_EQ(PackFileCompressed("info.txt", "made.pkg"), 0) << g_state.ErrorText;
  const std::string package = ReadFileBytes("made.pkg");
  fs::remove("made.pkg");
  FakeServer server(Login() + ServeDownload("PKG", package));
  CallLog log;
  ASSERT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(), "PKG",
                                    "listing.txt", "in"),
            0)
      << g_state.ErrorText;
  ASSERT_TRUE(server.WaitDone(kTestWaitMs));
  const Calls calls = log.Taken();
  const std::string temp = "QJa" + TempNameDigits();
  // Login, the download, then the two entries flushed, then put in place,
  // then the listing and the folders.
  const Calls download = Calls{"flush", "rename " + temp} + FolderFlush(".") + Calls{"send RCVCPL"};
  const Calls unpack = Calls{"flush", "flush", "rename " + Joined("in", "INV0001"),
                             "rename " + Joined("in", "INV0002"), "flush"} +
                       FolderFlush(".") + FolderFlush("in");
  ASSERT_GE(calls.size(), download.size() + unpack.size()) << testing::PrintToString(calls);
  const Calls tail(calls.end() - static_cast<std::ptrdiff_t>(download.size() + unpack.size()),
                   calls.end());
  EXPECT_EQ(tail, download + unpack) << testing::PrintToString(calls);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(ReadFileBytes(Joined("in", "INV0002")), Pattern(5000, 3));
}

// Unpacking flushes each entry once, a batch of entries at a time after
// they were written, and puts each in place only after its flush; the
// listing and the folders come last.
TEST_F(DurableTest, UnpackedEntriesAreFlushedBeforeTheyArePutInPlace) {
  constexpr int kBatch = static_cast<int>(kUnpackFlushBatch);
  constexpr int kEntries = kBatch + 6;
  std::string package;
  for (int i = 0; i < kEntries; ++i) {
    package += PackageEntry(Named(Numbered("E", 100 + i), Numbered("K", i)), Pattern(100 + i, i));
  }
  WriteFileBytes("pkg", package);
  CallLog log;
  ASSERT_EQ(fnUnPackFile("pkg", "listing.txt", "in", nullptr, nullptr), 0) << g_state.ErrorText;
  Calls expected;
  for (int first = 0; first < kEntries; first += kBatch) {
    const int end = std::min(kEntries, first + kBatch);
    for (int i = first; i < end; ++i) expected.push_back("flush");
    for (int i = first; i < end; ++i) {
      expected.push_back("rename " + Joined("in", Numbered("E", 100 + i)));
    }
  }
  expected = expected + Calls{"flush"} + FolderFlush(".") + FolderFlush("in");
  EXPECT_EQ(log.Taken(), expected);
  EXPECT_EQ(ReadFileBytes(Joined("in", Numbered("E", 100 + kEntries - 1))),
            Pattern(100 + kEntries - 1, kEntries - 1));
}

// A package made to be sent is on the device before the first byte goes
// out, merged or compressed: flushed once, after every entry is in it.
TEST_F(DurableTest, APackageIsOnTheDeviceBeforeItIsSent) {
  for (const char* mode : {"merge", "SFTP"}) {
    SCOPED_TRACE(mode);
    auto upload = std::make_shared<UploadLog>();
    FakeServer server(Login() + ServeUpload(upload));
    CallLog log;
    EXPECT_EQ(fnPackSendFileForAll("user", "secret", "127.0.0.1", server.Port(), mode,
                                   std::string(mode) == "SFTP" ? "info.txt" : "merge.txt"),
              0)
        << g_state.ErrorText;
    ASSERT_TRUE(server.WaitDone(kTestWaitMs));
    const Calls calls = log.Taken();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "flush") << testing::PrintToString(calls);
    EXPECT_TRUE(calls[1].starts_with("send")) << testing::PrintToString(calls);
  }
}

}  // namespace
}  // namespace plk::test
