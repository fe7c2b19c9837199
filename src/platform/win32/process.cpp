// Programs on Windows: CreateProcessA with the composed command line and
// WaitForSingleObject with the time-out.
#include "platform/process.h"

#include <windows.h>

#include <cstring>

#include "platform/path_text.h"

namespace plk::platform {
namespace {

// Owns the two handles of a started process.
class ProcessHandles {
 public:
  explicit ProcessHandles(const PROCESS_INFORMATION& pi)
      : process_(pi.hProcess), thread_(pi.hThread) {}
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;
  ~ProcessHandles() { Close(); }
  HANDLE process() const { return process_; }
  // Closes both, keeping the caller's last error.
  void Close() {
    const DWORD e = GetLastError();
    if (thread_ != nullptr) CloseHandle(thread_);
    if (process_ != nullptr) CloseHandle(process_);
    thread_ = process_ = nullptr;
    SetLastError(e);
  }

 private:
  HANDLE process_;
  HANDLE thread_;
};

}  // namespace

RunResult RunProgram(const ProgramCommand& command, int timeout_ms, bool (*stop)()) {
  // CreateProcessA may write into the command line: it gets a copy.
  char line[1024];
  const std::size_t length =
      command.command_line != nullptr ? std::strlen(command.command_line) : 0;
  if (length == 0 || length >= sizeof line) {
    SetLastError(length == 0 ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE);
    return RunResult::kNotStarted;
  }
  std::memcpy(line, command.command_line, length + 1);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return RunResult::kNotStarted;
  }
  ProcessHandles handles(pi);
  // Asked whether to stop every 50 ms; the time-out counts from here.
  const ULONGLONG deadline = GetTickCount64() + (timeout_ms > 0 ? timeout_ms : 0);
  DWORD w = WAIT_TIMEOUT;
  for (;;) {
    if (stop != nullptr && stop()) {
      TerminateProcess(handles.process(), 1);
      WaitForSingleObject(handles.process(), INFINITE);
      handles.Close();
      SetLastError(ERROR_CANCELLED);
      return RunResult::kStopped;
    }
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = deadline > now ? deadline - now : 0;
    const DWORD slice = stop != nullptr && left > 50 ? 50 : static_cast<DWORD>(left);
    w = WaitForSingleObject(handles.process(), slice);
    if (w != WAIT_TIMEOUT || left <= slice) break;
  }
  RunResult result = RunResult::kWaitFailed;
  if (w == WAIT_OBJECT_0) {
    result = RunResult::kEnded;
  } else if (w == WAIT_TIMEOUT) {
    // A program that overruns is left running; only the wait ends.
    result = RunResult::kTimedOut;
    SetLastError(ERROR_TIMEOUT);
  }
  handles.Close();
  return result;
}

bool GzipProgramPath(std::span<char> path) {
  if (PathBesideCommandWord(GetCommandLineA(), "gzip.exe", path)) return true;
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

bool SetInheritedEnvironment(const char* name, const char* value) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return SetEnvironmentVariableA(name, value) != 0;
}

}  // namespace plk::platform
