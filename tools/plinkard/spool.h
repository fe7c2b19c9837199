// A folder of the command-line host's own, only its user may enter, for
// standard input on its way to an upload and a download on its way to
// standard output: the library sends and receives files, and a pipe is
// none.
#pragma once

#include <cstdio>
#include <string>

namespace plk::cli {

class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Makes the folder (in TMPDIR, else /tmp; on Windows the user's temporary
  // folder); false with *why set when it cannot be made.
  bool Make(std::string* why);
  // The path of a file of that name in the folder.
  std::string File(const char* name) const;
  // Leaves the folder and what is in it where they are (for a document that
  // could not be written out and must not be lost).
  void Keep() { kept_ = true; }

 private:
  std::string folder_;
  bool kept_ = false;
};

// Standard input and output as bytes (Windows' C library would otherwise
// turn line ends and stop at Ctrl-Z).
void BinaryStandardStreams();

// Copies everything from in to out; false with *why set on a read or write
// failure (out is flushed before it returns).
bool CopyStream(std::FILE* in, std::FILE* out, std::string* why);

}  // namespace plk::cli
