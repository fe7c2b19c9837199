// What both receive-and-unpack jobs do with a folder that exists but takes
// no new files, as a target or as the listing's folder: refused before the
// login, so that the server never marks a package delivered that could not
// be unpacked. The folder itself comes from the system's own test file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "jobs/jobs_test.h"
#include "platform/files.h"
#include "support/package_fixtures.h"

namespace plk::test {

// folder: exists and refuses new files; why: the system's text for it.
inline void ExpectUnwritableFolderRefused(const std::string& folder, const std::string& why) {
  FakeServer server(Login());
  ASSERT_TRUE(server.Listening());
  const std::string listing = folder + std::string(1, platform::kPathSeparator) + "l.txt";
  struct Case {
    const char* what;
    std::string listing;
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"target", "l.txt", folder,
       "[S3108]:the target folder " + folder + " cannot be written : " + why + "\n"},
      {"listing's folder", listing, "in",
       "[S3106]:the listing " + listing + " cannot be written : " + why + "\n"},
  };
  std::filesystem::create_directories("in");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fnRecvUnPackFile("user", "secret", 1, "R", c.listing.c_str(), c.target.c_str(),
                               nullptr, nullptr),
              -1);
    EXPECT_EQ(g_state.ErrorText, c.text);
    EXPECT_EQ(fnRecvUnpackFileForSFTP("user", "secret", "127.0.0.1", server.Port(), "R",
                                      c.listing.c_str(), c.target.c_str()),
              -1);
    EXPECT_EQ(g_state.ErrorText, c.text);
  }
  EXPECT_EQ(server.Accepted(), 0u);
  EXPECT_EQ(TempFilesHere(), "");
  // Trying the folder leaves nothing in it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator("in")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace plk::test
