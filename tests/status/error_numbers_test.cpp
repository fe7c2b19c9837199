// Which numbering a failing platform call sets: the C library's errno for
// files, the system's last error for programs and libraries, the Windows
// Sockets numbers for sockets. A caller formats the failure with the text
// function of that numbering, so a call that leaves its number elsewhere
// (or nowhere) makes the status text name a stale reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "platform/dynlib.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace plk {
namespace {

namespace pf = platform;

// What each numbering holds before the call: a number no call sets.
constexpr int kStale = 12345;

// Both systems number "no such file" 2 (ENOENT, ERROR_FILE_NOT_FOUND).
constexpr int kNoSuchFile = 2;
constexpr int kRefused = 10061;
constexpr int kNotASocket = 10038;

// The number a failed call left, read at once in the numbering that its
// interface names: -1 when the call did not fail.
int Errno(bool failed) { return failed ? pf::LastErrno() : -1; }
int System(bool failed) { return failed ? pf::LastSystemError() : -1; }
int Sockets(bool failed) { return failed ? pf::LastSocketError() : -1; }

struct NumberingCase {
  const char* call;
  int (*fail)();  // fails the call and reads its number
  int expected;   // 0: any number but kStale and 0
};

const NumberingCase kCases[] = {
    {"OpenFile of a missing name",
     [] { return Errno(pf::OpenFile("no-such-folder/no-such-file", pf::kOpenRead) < 0); }, ENOENT},
    {"RenameReplacing of a missing file",
     [] { return Errno(pf::RenameReplacing("no-such-file-from", "no-such-file-to") != 0); },
     ENOENT},
    {"CheckWritable of a missing file",
     [] { return Errno(pf::CheckWritable("no-such-file") != 0); }, ENOENT},
    {"FileSize of a missing file",
     [] {
       std::int64_t size = 0;
       return Errno(pf::FileSize("no-such-file", &size) != 0);
     },
     ENOENT},
    {"RunProgram of a missing program",
     [] {
       const char* const argv[] = {"no-such-program-plk", nullptr};
       const pf::ProgramCommand command{"no-such-program-plk.exe", argv};
       return System(pf::RunProgram(command, 1000) == pf::RunResult::kNotStarted);
     },
     kNoSuchFile},
    {"GzipProgramPath into no room", [] { return System(!pf::GzipProgramPath(std::span<char>())); },
     0},
    {"FindLibraryFunction without a library",
     [] { return System(pf::FindLibraryFunction(nullptr, "RasDialA") == nullptr); }, 0},
    {"ConnectIPv4 where nobody listens",
     [] {
       // A loopback port taken from the system and let go again.
       std::uint16_t port = 0;
       {
         pf::Socket listener(pf::ListenIPv4("127.0.0.1", 0, 1));
         if (listener.Valid()) port = static_cast<std::uint16_t>(pf::LocalPort(listener.Get()));
       }
       pf::Socket s(pf::CreateStreamSocket());
       if (port == 0 || !s.Valid()) return -1;
       return Sockets(pf::ConnectIPv4(s.Get(), pf::ParseDottedIPv4("127.0.0.1"), port) != 0);
     },
     kRefused},
    {"CloseSocket of no socket", [] { return Sockets(pf::CloseSocket(pf::kInvalidSocket) != 0); },
     kNotASocket},
};

TEST(ErrorNumbers, EachFailingCallSetsTheNumberingItsInterfaceNames) {
  ASSERT_EQ(pf::StartSockets(), 0);
  for (const NumberingCase& c : kCases) {
    SCOPED_TRACE(c.call);
    pf::SetLastErrno(kStale);
    pf::SetLastSystemError(kStale);
    pf::SetLastSocketError(kStale);
    const int number = c.fail();
    ASSERT_NE(number, -1) << "the call did not fail";
    if (c.expected != 0) {
      EXPECT_EQ(number, c.expected);
    } else {
      EXPECT_NE(number, kStale);
      EXPECT_NE(number, 0);
    }
  }
}

}  // namespace
}  // namespace plk
