// Names for the temporary files that packing, unpacking and the jobs make in
// the current directory.
#pragma once

#include <cstddef>
#include <span>

namespace plk {

// Templates: two letters and six 'X'.
inline constexpr char kJobTempTemplate[] = "QJXXXXXX";       // a job's package
inline constexpr char kCompressTempTemplate[] = "ZPXXXXXX";  // a copy to compress
inline constexpr char kUnzipTempTemplate[] = "UZXXXXXX";     // received data to decompress
inline constexpr std::size_t kTempNameLength = 8;

// Makes a name from an eight-character template whose last six characters
// are 'X': the last five become the last five decimal digits of the calling
// thread's id (the units digit last), the one before them the first letter
// from 'a' to 'z' for which nothing of that name exists in the current
// directory (a name that cannot be checked, for lack of access say, counts
// as taken). With also_free, the name followed by that suffix must be free
// as well, so that what a program writes beside the file is never someone
// else's. The name is only checked, not created.
//
// True with the name in name (at least 9 bytes). False, name holding the
// template, when all 26 letters are taken or the template is not of that
// shape.
bool MakeTempName(std::span<char> name, const char* templ, const char* also_free = nullptr);

}  // namespace plk
