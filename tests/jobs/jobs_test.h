// Fixture for the jobs: a fresh working directory with an activity log,
// short time-outs, and what the tests read back afterwards (log entries,
// flag files, temporary files).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "plinkard.h"
#include "state/library_state.h"
#include "support/fake_server.h"
#include "support/gzip_support.h"
#include "support/net_test.h"
#include "support/test_dir.h"
#include "support/transfer_support.h"

namespace plk::test {

inline constexpr char kLogonFlag[] = "<< LOGON TO EDI IS COMPLETED >>";
inline constexpr char kSendFlag[] = "<< SEND FROM PC IS COMPLETED >>";
inline constexpr char kReceiveFlag[] = "<< RECEIV TO PC IS COMPLETED >>";
inline constexpr char kUnpackFlag[] = "<< UNPACK TO PC IS COMPLETED >>";

class JobsTest : public TempDirTest {
 protected:
  static constexpr char kLog[] = "activity.log";

  void SetUp() override {
    TempDirTest::SetUp();
    UseTestTimeouts();
    ASSERT_EQ(fnLogFileDesc(kLog), 0);
  }

  // The messages of the log's entries in order, stamps taken off, each line
  // end as the library wrote it (LF).
  static std::vector<std::string> LogEntries() {
    std::string log = ReadFileBytes(kLog);
    std::vector<std::string> entries;
    static const std::regex stamp(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::vector<std::size_t> starts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), stamp);
         it != std::sregex_iterator(); ++it) {
      starts.push_back(static_cast<std::size_t>(it->position()));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t from = starts[i] + 18;
      const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : log.size();
      std::string m;
      for (std::size_t k = from; k < to; ++k) {
        if (log[k] == '\r' && k + 1 < to && log[k + 1] == '\n') continue;
        m += log[k];
      }
      entries.push_back(m);
    }
    return entries;
  }

  // The flag files in the current directory, sorted, each checked byte for
  // byte against its text.
  static std::string Flags() {
    struct Flag {
      const char* name;
      const char* text;
    };
    const Flag flags[] = {{"MDCLOG.flg", kLogonFlag},
                          {"MDCRCV.flg", kReceiveFlag},
                          {"MDCXMIT.flg", kSendFlag},
                          {"MDUPCK.flg", kUnpackFlag}};
    std::string found;
    for (const Flag& f : flags) {
      if (!std::filesystem::exists(f.name)) continue;
      if (!found.empty()) found += ' ';
      found += f.name;
      EXPECT_EQ(ReadFileBytes(f.name), f.text) << f.name;
    }
    return found;
  }

  static std::string Connected(const std::string& address = "127.0.0.1") {
    return "connect to " + address + " success\n";
  }
};

// The server's side of a download: the request, the file's packets, and
// the client's confirmation.
inline Conversation ServeDownload(const std::string& request, const Bytes& file) {
  Conversation c = {ExpectBytes(GetRequest(request))};
  for (const Bytes& p : PacketsOf(file)) c.push_back(Reply(p));
  c.push_back(ExpectBytes(TokenBytes("RCVCPL")));
  return c;
}

}  // namespace plk::test
