// Unpacking killed at random points (SIGKILL: no clean-up of any kind), by
// fnUnPackFile and by the job that receives and unpacks a compressed
// package: whatever is left under an entry's own name is the whole entry,
// and the listing names only such files. A part of an entry may be left
// only under its temporary name.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "package/compressed.h"
#include "package/package.h"
#include "tools/tools_test.h"

namespace plk::test {
namespace {

using KillTest = ToolsTest;

struct Campaign {
  std::map<std::string, std::string> entries;  // name -> data
  std::string package;
};

// Entries of many sizes, some far larger than the unpacking buffer, so that
// a kill falls inside an entry's data more often than not.
Campaign MakeEntries() {
  Campaign c;
  std::string info;
  for (int i = 0; i < 24; ++i) {
    const std::string name = Numbered("E", 100 + i);
    const std::size_t size = i % 4 == 3 ? 700000 + 1000u * i : 3000u * i;
    c.entries[name] = SeededBytes(size, 50u + i);
    WriteFileBytes(name + ".src", c.entries[name]);
    info += InfoEntry(Named(name, Numbered("K", 1000 + i)), name + ".src");
  }
  WriteFileBytes("info.txt", info);
  return c;
}

// What a killed run left in dir and its listing: every file under an
// entry's name is that whole entry, every complete listing line names one
// of them; an entry's temporary files are the only others. Counts the
// files found whole into *whole.
void ExpectOnlyWholeFiles(const Campaign& c, const std::string& listing, int* whole) {
  for (const auto& e : fs::directory_iterator("in")) {
    const std::string name = e.path().filename().string();
    const std::string path = Joined("in", name);
    if (IsEntryTemp(path, "in")) continue;
    const auto entry = c.entries.find(name);
    ASSERT_NE(entry, c.entries.end()) << name;
    EXPECT_EQ(fs::file_size(path), entry->second.size()) << name;
    EXPECT_TRUE(ReadFileBytes(path) == entry->second) << name;
    ++*whole;
  }
  if (!fs::exists(listing)) return;
  const std::string text = ReadFileBytes(listing);
  for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    ASSERT_GT(end - at, 128u) << text.substr(at, end - at);
    const std::string path = text.substr(at + 128, end - at - 128);
    EXPECT_FALSE(IsEntryTemp(path, "in")) << path;
    const std::string name = fs::path(path).filename().string();
    const auto entry = c.entries.find(name);
    ASSERT_NE(entry, c.entries.end()) << path;
    EXPECT_TRUE(fs::exists(path) && ReadFileBytes(path) == entry->second) << path;
  }
}

// Runs args to its end once to learn how long it takes, then kills it at
// random points within that time, each run from a fresh folder, and checks
// what each killed run left. prepare readies each run under a name of its
// own, which stands for "{}" in args (a package for a job: the server
// holds back one that a killed client was fetching).
void KillAtRandomPoints(const std::vector<std::string>& args_with_name,
                        const std::vector<std::string>& env, const Campaign& c,
                        const std::function<void(const std::string&)>& prepare, std::uint32_t seed,
                        int rounds) {
  int runs = 0;
  std::vector<std::string> args;
  auto fresh = [&] {
    fs::remove_all("in");
    fs::create_directories("in");
    fs::remove("listing.txt");
    const std::string name = Numbered("PKG", ++runs);
    args = args_with_name;
    for (std::string& a : args) {
      if (a == "{}") a = name;
    }
    prepare(name);
  };
  long long took = 0;
  Ran whole{-1, "", ""};
  // A server that still holds the package for a client killed a moment
  // ago may answer the next one with "busy" or "no data" once.
  for (int attempt = 0; attempt < 5 && whole.status != 0; ++attempt) {
    fresh();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> all{PLINKARD_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    Program run(all, env);
    whole = {run.Wait(), run.Out(), run.Err()};
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  }
  ASSERT_EQ(whole.status, 0) << Said(whole);
  int found = 0;
  ExpectOnlyWholeFiles(c, "listing.txt", &found);
  EXPECT_EQ(found, static_cast<int>(c.entries.size()));

  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> when(0, took);
  int killed_inside = 0;  // temporary entry files the kills left
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    fresh();
    std::vector<std::string> all{PLINKARD_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    Program run(all, env);
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
    } else {
      // Into the unpacking itself, which in a job follows the login and
      // the download: once its first file is there, soon after.
      WaitFor([] { return !fs::is_empty("in"); }, static_cast<int>(took / 1000) + 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(when(random) / 40));
    }
    run.Signal(SIGKILL);
    run.Wait();
    int found_whole = 0;
    ExpectOnlyWholeFiles(c, "listing.txt", &found_whole);
    for (const auto& e : fs::directory_iterator("in")) {
      if (IsEntryTemp(e.path().string(), "in")) ++killed_inside;
    }
  }
  // Not a check of the library: that the kills fell where they matter.
  std::printf("seed %u: the kills left %d temporary entry files\n", seed, killed_inside);
}

TEST_F(KillTest, KilledUnpackingLeavesNoPartOfAnEntryUnderItsName) {
  const Campaign c = MakeEntries();
  ASSERT_EQ(PackFile("info.txt", "pkg"), 0) << ErrorText();
  KillAtRandomPoints(
      {"unpack", "pkg", "listing.txt", "--dir", "in"}, Env(), c, [](const std::string&) {}, 7, 30);
}

// The receive-and-unpack jobs, plain (the server from plinkard.ini) and
// compressed; the runs' own leftovers in the current directory are moved
// out of the way before each run, so that they cost no names.
TEST_F(KillTest, AKilledReceiveAndUnpackJobLeavesNoPartOfAnEntryUnderItsName) {
  const Campaign c = MakeEntries();
  ASSERT_EQ(PackFile("info.txt", "plain.pkg"), 0) << ErrorText();
  ASSERT_EQ(PackFileCompressed("info.txt", "compressed.pkg"), 0) << ErrorText();
  StartServer({}, "127.0.0.84:6600");
  WriteFileBytes("plinkard.ini", "[main]\r\nPIA=127.0.0.84\r\nPLA=127.0.0.84\r\n");
  struct Job {
    std::vector<std::string> args;
    std::string package;
  };
  const Job jobs[] = {
      {{"recv-unpack", "{}", "listing.txt", "--dir", "in"}, ReadFileBytes("plain.pkg")},
      {{"recv-sftp", "{}", "listing.txt", "--dir", "in", "--server", server_->Address()},
       ReadFileBytes("compressed.pkg")},
  };
  std::uint32_t seed = 11;
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.args[0]);
    KillAtRandomPoints(
        job.args, Env(), c,
        [&](const std::string& request) {
          for (const auto& e : fs::directory_iterator(".")) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("QJ") || name.starts_with("UZ")) fs::remove(e.path());
          }
          server_->PutInOutbox(request, job.package);
        },
        seed++, 12);
  }
}

}  // namespace
}  // namespace plk::test
