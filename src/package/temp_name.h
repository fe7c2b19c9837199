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

// Which file MakeTempName creates: the name itself, or the name followed
// by the suffix (the input of a program that writes its output under the
// name).
enum class TempFile { kName, kNameWithSuffix };

// Makes a name from an eight-character template whose last six characters
// are 'X': the last five become the last five decimal digits of the calling
// thread's id (the units digit last), the one before them the first letter
// from 'a' to 'z' for which the file that made names (the name, or the name
// followed by suffix) can be created anew, with an exclusive create, in the
// current directory, and the other of the two (when there is a suffix) does
// not exist. A name that is there, or that cannot be checked, for lack of
// access say, moves on to the next letter. Thread ids that end alike in two
// processes (two hosts on a shared folder, two containers) never get the
// same name: the create decides.
//
// True with the name, without the suffix, in name (at least 9 bytes) and
// the empty file made: it is the caller's, who writes over it, renames onto
// it or removes it. With fd_out, the file stays open for reading and
// writing under that descriptor, which the caller then owns. False, name
// holding the template and nothing made, when all 26 letters are taken, the
// folder refuses the create, or the template is not of that shape.
bool MakeTempName(std::span<char> name, const char* templ, const char* suffix = nullptr,
                  TempFile made = TempFile::kName, int* fd_out = nullptr);

}  // namespace plk
