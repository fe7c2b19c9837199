// Random file sets packed and unpacked again come back byte for byte, and
// the layout helpers agree with the fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "package/format.h"
#include "plinkard.h"
#include "support/package_fixtures.h"

namespace plk::test {
namespace {

namespace fs = std::filesystem;

// Each round builds an info file and, from the same header fields, the listing that unpacking
// should give. fnPackFile then fnUnPackFile run on disk, and the listing and each unpacked file
// are compared with what was kept in memory. The remaining tests call the format helpers directly
// on small fixed buffers, so a layout error shows up there without any packing.
class RoundTripTest : public test::PackageTestBase {};

// Data rich in near-trailers: apostrophes and the first bytes of "'KVT:",
// never the whole of it (which no file can carry through a package).
std::string TrickyData(std::mt19937& rng, std::size_t size) {
  static const char* const kPieces[] = {"'", "'K", "'KV", "'KVT", "KVT:", "''KVT", "'KVH:"};
  std::string s;
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 15);
  while (s.size() < size) {
    int p = pick(rng);
    if (p < 7) {
      s += kPieces[p];
    } else {
      s += static_cast<char>(byte(rng));
    }
  }
  // The last piece may overshoot, so the cut restores the exact size asked for.
  s.resize(size);
  // Neighbouring picks can still join into a full marker, such as "'" followed by "KVT:". Changing
  // its colon keeps the length and cannot form a new marker, so the loop ends.
  for (std::size_t at; (at = s.find("'KVT:")) != std::string::npos;) s[at + 4] = ';';
  return s;
}

TEST_F(RoundTripTest, RandomFileSetsComeBackByteForByte) {
  std::mt19937 rng(20261222);
  // Sizes around the 20-byte trailer, the 140-byte header and 4096. With 3936, header, data and
  // trailer make exactly 4096 bytes; with 3940 the trailer of a first entry straddles that offset.
  const std::size_t kSizes[] = {0, 1, 2, 3, 19, 20, 21, 139, 140, 4095, 4096, 4097, 3936, 3940};
  fs::create_directories("src");
  for (int round = 0; round < 12; ++round) {
    fs::remove_all("in");
    fs::create_directories("in");
    const int count = std::uniform_int_distribution<int>(1, 9)(rng);
    std::string info;
    std::string listing;
    std::vector<std::pair<std::string, std::string>> files;  // name, data
    for (int i = 0; i < count; ++i) {
      std::size_t size = rng() % 3 == 0 ? kSizes[rng() % std::size(kSizes)] : rng() % 30000;
      // Names differ within a round, so no unpacked file gets a suffix and the expected listing
      // paths hold.
      const std::string name = test::Numbered("R", round) + test::Numbered("_", i);
      const std::string data = TrickyData(rng, size);
      const std::string src = Joined("src", name + ".dat");
      WriteFileBytes(src, data);
      HeaderFields f = test::Named(name, test::Numbered("KEY", rng() % 100000));
      f.field1 = test::Numbered("FROM ", round);
      info += test::InfoEntry(f, src);
      listing += test::ListingLine(f, Joined("in", name));
      files.emplace_back(name, data);
    }
    // Odd rounds leave the end line out, so the info file must work both with it and without it.
    if (round % 2 == 0) info += "<<EOF>>\r\n";
    WriteFileBytes("info.txt", info);
    ASSERT_EQ(fnPackFile("info.txt", "round.pkg"), 0) << g_state.ErrorText;
    ASSERT_EQ(fnUnPackFile("round.pkg", "listing.txt", "in", nullptr, nullptr), 0)
        << g_state.ErrorText;
    EXPECT_EQ(ReadFileBytes("listing.txt"), listing) << round;
    for (const auto& [name, data] : files) {
      EXPECT_EQ(ReadFileBytes(Joined("in", name)), data) << name;
    }
  }
}

TEST(PackageFormat, HelpersAgreeWithTheFixtures) {
  HeaderFields f = test::Named("INV0001", "ABCDEFGHIJKLMN");
  f.field7 = "CC0012";
  const std::string data = test::HeaderData(f);
  char header[package::kHeaderSize];
  package::ComposeHeader(data.data(), header);
  EXPECT_EQ(std::string(header, sizeof header), test::PackageHeader(f));
  EXPECT_TRUE(package::IsValidHeader(header));
  char listing[package::kHeaderDataSize];
  package::ListingHeaderData(header, listing);
  HeaderFields g = f;
  // The listing form resets the count, so CC0012 becomes CC0000 while the other fields stay.
  g.field7 = "CC0000";
  EXPECT_EQ(std::string(listing, sizeof listing), test::HeaderData(g));
  EXPECT_EQ(package::ExtraCountOf(data.data()), 12);
  char trailer[package::kTrailerSize];
  package::ComposeTrailer("ABCDEFGHIJKLMN", trailer);
  EXPECT_EQ(std::string(trailer, sizeof trailer), test::Trailer("ABCDEFGHIJKLMN"));
  EXPECT_TRUE(package::TrailerMatches(trailer, "ABCDEFGHIJKLMN"));
  // Only the 14th and last key character differs, so the comparison must cover the whole key.
  EXPECT_FALSE(package::TrailerMatches(trailer, "ABCDEFGHIJKLMX"));
}

TEST(PackageFormat, FindTrailerLooksOnlyAtTheGivenPositions) {
  const std::string s = "ab'KV'KVT:xyz";
  // The second argument counts start positions, not bytes: 13 - 4 = 9 allows starts 0 to 8, the
  // last with room for five bytes. The false start at 2 must not hide the match at 5.
  EXPECT_EQ(FindTrailer(s.data(), s.size() - 4), 5);
  EXPECT_EQ(FindTrailer(s.data(), 5), -1);
  EXPECT_EQ(FindTrailer(s.data(), 6), 5);
  EXPECT_EQ(FindTrailer(s.data(), 0), -1);
}

TEST(PackageFormat, TrimTrailingBlanks) {
  char a[] = "INV0001             ";
  EXPECT_EQ(TrimTrailingBlanks(a, 20), 7u);
  EXPECT_EQ(std::string(a), "INV0001");
  char b[] = "                    ";
  EXPECT_EQ(TrimTrailingBlanks(b, 20), 0u);
  // Leading and inner blanks stay; only the final two go, leaving 4.
  char c[] = " a b  ";
  EXPECT_EQ(TrimTrailingBlanks(c, 6), 4u);
  EXPECT_EQ(std::string(c), " a b");
}

}  // namespace
}  // namespace plk::test
