#include "state/test_seams.h"

#include "net/tls_settings.h"
#include "package/compressed.h"
#include "platform/call_observer.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/thread.h"
#include "state/timeouts.h"
#include "transfer/progress.h"

namespace plk {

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
  SetProgressObserver(nullptr);
  SetTlsForAllConnections(nullptr);
  platform::SetCallObserver(nullptr);
}

}  // namespace plk
