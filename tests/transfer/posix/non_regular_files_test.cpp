// Outputs and uploads that are not plain files, POSIX only: symbolic links
// at the output name, FIFOs with and without a reader, devices. A link is
// replaced and never written through; a FIFO is written without ever
// waiting for a reader that is not there; an upload takes regular files
// only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/package_fixtures.h"
#include "transfer/transfer_test.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

const Bytes kConfirm = TokenBytes("RCVCPL");

Conversation ServeFile(const std::string& name, const Bytes& file) {
  Bytes stream;
  for (const Bytes& p : PacketsOf(file)) stream += p;
  return {ExpectBytes(GetRequest(name)), Reply(stream), ExpectBytes(kConfirm)};
}

// What a FIFO holds for a reader now, without waiting.
std::string Drain(const char* fifo) {
  const int fd = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::string got;
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  if (fd >= 0) ::close(fd);
  return got;
}

using SpecialOutputTest = TransferTest;

// The name decides, not what it points to: every link is replaced by the
// received file, and its target keeps what it held.
TEST_F(SpecialOutputTest, ALinkAtTheOutputIsReplacedAndItsTargetUntouched) {
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  WriteFileBytes("file", "the target's own");
  struct Case {
    const char* what;
    const char* target;
  };
  const Case cases[] = {
      {"a FIFO", "fifo"},
      {"a device", "/dev/null"},
      {"a regular file", "file"},
      {"nothing", "gone"},
  };
  const Bytes data = Pattern(2 * 1010 + 17, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("out");
    fs::create_symlink(c.target, "out");
    // A reader for the FIFO that takes nothing: what is written through
    // the link stays in the pipe for Drain to find.
    const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FakeServer server(Login() + ServeFile("F", data));
    LogIn(server);
    EXPECT_EQ(fnRecvFile("F", "out"), 0) << g_state.ErrorText;
    // (A link still there is not read: through one to the FIFO the read
    // would wait.)
    ASSERT_FALSE(fs::is_symlink("out"));
    EXPECT_TRUE(fs::is_regular_file("out"));
    EXPECT_EQ(ReadFileBytes("out"), data);
    EXPECT_EQ(Drain("fifo"), "");
    ::close(reader);
    EXPECT_EQ(ReadFileBytes("file"), "the target's own");
    EXPECT_FALSE(fs::exists("gone"));
    FinishAsScripted(server);
  }
}

// A FIFO that nobody reads is refused at once, before the request: the
// download would otherwise wait for a reader for ever.
TEST_F(SpecialOutputTest, AFifoThatNobodyReadsIsRefusedBeforeTheRequest) {
  ASSERT_EQ(::mkfifo("out", 0600), 0);
  FakeServer server(Login() + Conversation{Hold(kTestWaitMs)});
  LogIn(server);
  EXPECT_EQ(fnRecvFile("F", "out"), -1);
  EXPECT_STREQ(g_state.ErrorText, "[S2026]:out is a pipe that nobody reads\n");
  ASSERT_TRUE(Finish(server));
  EXPECT_EQ(server.Connection(0).received.size(), 33u);  // the login alone
}

// A FIFO with a reader gets the file as it comes; one whose reader goes
// away fails the download with the write's text, and the host's process
// is not ended by SIGPIPE.
TEST_F(SpecialOutputTest, AFifoIsWrittenWhileItsReaderReads) {
  ASSERT_EQ(::mkfifo("out", 0600), 0);
  const Bytes data = Pattern(300 * 1010 + 5, 8);
  {
    const int reader = ::open("out", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    std::thread read_all([&] {
      char buf[65536];
      for (int idle = 0; idle < 500 && got.size() < data.size();) {
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          idle = 0;
        } else {
          ++idle;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
    FakeServer server(Login() + ServeFile("F", data));
    LogIn(server);
    EXPECT_EQ(fnRecvFile("F", "out"), 0) << g_state.ErrorText;
    read_all.join();
    ::close(reader);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    FinishAsScripted(server);
  }
  {
    int reader = ::open("out", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The reader goes once the download has opened the FIFO and asked.
    Conversation serve = {ExpectBytes(GetRequest("F")), [&](Session&) {
                            ::close(reader);
                            reader = -1;
                            return true;
                          }};
    for (const Bytes& p : PacketsOf(data)) serve.push_back(Reply(p));
    FakeServer server(Login() + serve + Conversation{Hold(kTestWaitMs)});
    LogIn(server);
    EXPECT_EQ(fnRecvFile("F", "out"), -1);
    EXPECT_EQ(std::string(g_state.ErrorText),
              "[S2015]:write out file error:" + ErrnoString(EPIPE) + "\n");
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(server.Connection(0).received.find(kConfirm), Bytes::npos);
    EXPECT_TRUE(fs::is_fifo("out"));
  }
}

using SpecialUploadTest = TransferTest;

// Only a regular file is uploaded: a FIFO (which may never end, and whose
// open would wait for a writer) and a device such as /dev/zero (which
// streams for ever) are refused with their own text before the request.
TEST_F(SpecialUploadTest, OnlyARegularFileIsUploaded) {
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  for (const char* path : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(path);
    // A writer of the test's own that goes after a while: without the
    // check, the upload would take what it wrote and end.
    const int writer = ::open("fifo", O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    std::thread close_later([writer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(writer);
    });
    FakeServer server(Login() + Conversation{Hold(kTestWaitMs)});
    LogIn(server);
    EXPECT_EQ(fnSendFile(path), -1);
    EXPECT_EQ(std::string(g_state.ErrorText),
              std::string("[S1015]:refused : ") + path + " is not a regular file\n");
    close_later.join();
    ASSERT_TRUE(Finish(server));
    EXPECT_EQ(server.Connection(0).received.size(), 33u);  // the login alone
  }
}

}  // namespace
}  // namespace plk::test
