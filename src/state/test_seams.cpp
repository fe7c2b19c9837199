// The state behind the test seams, and the answers to the library's fault
// points (platform/fault_points.h). Compiled into the test build only: the
// shipped library answers every point with a constant.
#include "state/test_seams.h"

#include <atomic>
#include <cstdint>

#include "net/tls_settings.h"
#include "package/compressed.h"
#include "platform/call_observer.h"
#include "platform/fault_points.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "platform/tls.h"
#include "state/timeouts.h"
#include "status/text.h"
#include "transfer/progress.h"

#if !defined(PLINKARD_TEST_SEAMS)
#error "the test seams belong to the test build only"
#endif

namespace plk {
namespace {

// A socket fault is the arming thread's own: a test's loopback server runs
// the same socket calls on threads of its own and must never take it.
thread_local int t_socket_faults[static_cast<int>(platform::SocketCall::kCount)];
std::atomic<int> g_thread_start_fault{0};
std::atomic<int> g_flush_fault{0};
std::atomic<int> g_folder_flush_fault{0};
// Bytes left before writes (reads) fail; negative: no fault.
std::atomic<std::int64_t> g_write_budget{-1};
std::atomic<std::int64_t> g_read_budget{-1};
std::atomic<const platform::CallObserver*> g_call_observer{nullptr};
// Read by the acknowledgement thread too, hence atomic.
std::atomic<int> g_timeout_override[static_cast<int>(Timeout::kCount)];
char g_gzip_for_test[kGzipAreaSize];
std::atomic<bool> g_refuse_tls13_credentials{false};
std::atomic<bool> g_fresh_tls_credentials{false};
std::atomic<int> g_rename_ways_skipped{0};

int TakeArmed(std::atomic<int>& fault) {
  return fault.load(std::memory_order_relaxed) == 0 ? 0 : fault.exchange(0);
}

std::size_t TakeBudget(std::atomic<std::int64_t>& budget, std::size_t size) {
  const std::int64_t left = budget.load(std::memory_order_relaxed);
  if (left < 0) return size;
  const std::size_t allowed =
      static_cast<std::uint64_t>(left) < size ? static_cast<std::size_t>(left) : size;
  budget.store(left - static_cast<std::int64_t>(allowed), std::memory_order_relaxed);
  return allowed;
}

void ReturnBudget(std::atomic<std::int64_t>& budget, std::size_t unused) {
  const std::int64_t left = budget.load(std::memory_order_relaxed);
  if (left >= 0) budget.store(left + static_cast<std::int64_t>(unused), std::memory_order_relaxed);
}

}  // namespace

namespace seam {

int SocketFault(platform::SocketCall call) {
  int& f = t_socket_faults[static_cast<int>(call)];
  const int number = f;
  f = 0;
  return number;
}
int ThreadStartFault() { return TakeArmed(g_thread_start_fault); }
int FlushFault(bool folder) { return TakeArmed(folder ? g_folder_flush_fault : g_flush_fault); }
std::size_t WriteBudget(std::size_t size) { return TakeBudget(g_write_budget, size); }
std::size_t ReadBudget(std::size_t size) { return TakeBudget(g_read_budget, size); }
void ReturnWriteBudget(std::size_t unused) { ReturnBudget(g_write_budget, unused); }
void ReturnReadBudget(std::size_t unused) { ReturnBudget(g_read_budget, unused); }
void Observe(platform::ObservedCall call, const char* name, const void* data, std::size_t size,
             long long result) {
  // Acquire: the observer was made by the thread that set it, and another
  // thread (a fake server's, through the same platform calls) may call it.
  const platform::CallObserver* o = g_call_observer.load(std::memory_order_acquire);
  if (o != nullptr && o->call != nullptr) o->call(o->context, call, name, data, size, result);
}
int TimeoutOverride(int which) { return g_timeout_override[which].load(std::memory_order_relaxed); }
const char* GzipProgram() { return g_gzip_for_test[0] != '\0' ? g_gzip_for_test : nullptr; }
bool Tls13CredentialsRefused() { return g_refuse_tls13_credentials.exchange(false); }
bool FreshTlsCredentials() { return g_fresh_tls_credentials.exchange(false); }
int RenameWaysSkipped() { return g_rename_ways_skipped.load(std::memory_order_relaxed); }

}  // namespace seam

namespace platform {

void FailNextSocketCall(SocketCall call, int winsock_number) {
  t_socket_faults[static_cast<int>(call)] = winsock_number;
}
void ClearSocketFaults() {
  for (int& f : t_socket_faults) f = 0;
}
void FailNextThreadStart(int system_error) { g_thread_start_fault.store(system_error); }
void InjectWriteFault(std::int64_t bytes) { g_write_budget.store(bytes < 0 ? -1 : bytes); }
void InjectReadFault(std::int64_t bytes) { g_read_budget.store(bytes < 0 ? -1 : bytes); }
void FailNextFlush(bool folder, int errno_value) {
  (folder ? g_folder_flush_fault : g_flush_fault).store(errno_value);
}
void SetCallObserver(const CallObserver* observer) { g_call_observer.store(observer); }
void SkipRenameNoReplaceWays(int ways) { g_rename_ways_skipped.store(ways); }
void RefuseNextTls13Credentials() { g_refuse_tls13_credentials.store(true); }
void MakeNextTlsCredentialsAnew() { g_fresh_tls_credentials.store(true); }

}  // namespace platform

void SetTimeoutForTest(Timeout which, int ms) {
  g_timeout_override[static_cast<int>(which)].store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

void SetGzipProgramForTest(const char* path) {
  CopyText(g_gzip_for_test, path != nullptr ? path : "");
}

void ResetTestSeams() {
  for (int t = 0; t < static_cast<int>(Timeout::kCount); ++t) {
    SetTimeoutForTest(static_cast<Timeout>(t), 0);
  }
  platform::InjectWriteFault(-1);
  platform::InjectReadFault(-1);
  platform::FailNextFlush(false, 0);
  platform::FailNextFlush(true, 0);
  platform::ClearSocketFaults();
  platform::FailNextThreadStart(0);
  SetGzipProgramForTest(nullptr);
  platform::SetCallObserver(nullptr);
  platform::SkipRenameNoReplaceWays(0);
  g_refuse_tls13_credentials.store(false);
  // The command-line host's hooks are part of the library the host sees,
  // not seams; a test that set one leaves it as a fresh process has it.
  SetProgressObserver(nullptr);
  SetTlsForAllConnections(nullptr);
}

}  // namespace plk
