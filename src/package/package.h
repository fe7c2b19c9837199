// Packing, unpacking and merging: the internal entry points that the jobs and
// the compressed variants build on, and the two behind fnPackFile and
// fnUnPackFile (src/api/exports.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "package/format.h"
#include "package/listing.h"
#include "platform/files.h"
#include "status/messages.h"
#include "status/result.h"
#include "status/status.h"

namespace plk {

// fnPackFile and fnUnPackFile (include/plinkard.h).
int PackFile(const char* info_file, const char* package_path);
int UnPackFile(const char* package_path, const char* listing_path, const char* target_dir,
               const char* second_dir, const char* third_dir);

namespace package {
class GatheredOutput;
}

// --- Packing -------------------------------------------------------------

// Adds the entry's 140-byte header and its ExtraCount extra records to the
// package's output, reading the extra lines from info_file (positioned just
// after the entry line). entry_line is the entry line without its CR LF, at
// least 128 characters. The entry's 14-character key goes to key. 0, or -1
// when a write fails (out.failed() then tells) or an extra line is missing
// or malformed; no status text.
int WritePackageHeader(package::GatheredOutput& out, std::FILE* info_file, const char* entry_line,
                       char* key);

// The file that packing or merging writes: it must never be one of the
// files read into it.
struct PackOutput {
  const char* path;
  platform::FileIdentity identity;
  bool identity_known;  // false: nothing can be compared
};

// The result of packing or merging refused because the output would be one
// of its own inputs; nothing of an input has been changed.
inline constexpr int kOutputIsInput = AsInt(Result::kPackOutputUnusable);

// Whether the file of that identity, or the file at path (a file that is
// not there is not), is the output.
bool IsTheOutput(const PackOutput& output, const platform::FileIdentity& identity);
bool IsTheOutput(const PackOutput& output, const char* path);

// Refuses an input that is the output: true, with the text naming the
// output and the input's path (as its list gives it), when it is.
bool RefuseOutputAsInput(const PackOutput& output, const platform::FileIdentity& identity,
                         const char* input_path);
bool RefuseOutputAsInput(const PackOutput& output, const char* input_path);

// Where the bytes of a packed entry come from: the listed file itself
// (fnPackFile), or a stand-in made from it (compressed packing).
class PackSource {
 public:
  virtual ~PackSource() = default;

  // An entry line without a path: pass it over (true) or fail with -5.
  virtual bool PassOverEmptyPath() const { return false; }

  // Opens the bytes to copy for the entry's path (at most 127 characters).
  // 0 with *fd set and *data_name naming what is read, or a packing result
  // with ErrorText written: kOutputIsInput, before anything is read, when
  // a file that the source reads by the entry's path is the package. The
  // descriptor itself is checked by the packing run.
  virtual int Open(const char* entry_path, const PackOutput& package, platform::FileDescriptor* fd,
                   const char** data_name) = 0;

  // The size that the entry's log line reports, given the bytes copied.
  virtual std::int64_t LoggedSize(const char* entry_path, std::int64_t copied) {
    (void)entry_path;
    return copied;
  }

  // The entry's bytes are in the package (or the run stopped): release what
  // Open made. Called once after each successful Open.
  virtual void Close() {}
};

// The packing run of fnPackFile over any source; its results and texts.
int PackEntries(const char* info_path, const char* package_path, PackSource& source);

// --- Unpacking -----------------------------------------------------------

// The three directory arguments of unpacking, each may be null.
struct UnpackDirs {
  const char* target;
  const char* second;
  const char* third;
};

// The directory arguments as unpacking takes them: an empty text, which is
// what a host's empty string gives, stands for no directory, as null does
// (composed as directory, separator and name, it would put the files in the
// root of the file system).
UnpackDirs GivenDirs(const char* target, const char* second, const char* third);

// The directory the files are created in: the target, else the third, else
// the second; nullptr when none is given.
const char* ResultDir(const UnpackDirs& dirs);

// Adds the 128 characters of header data of a valid header (Field7 as
// "CC0000") to the listing. 0, or kWriteFailed with the write-error text.
int AppendListingHeader(Listing& listing, const char* header);

// Whether a trimmed EntryName is a plain file name that cannot leave the
// target directory: no "\", "/" or ":", not "." or "..", and one the platform
// can hold; when it is, name becomes the name that the file really gets
// (platform::MakeHoldableFileName). The empty name passes (its file cannot
// be created: -4).
bool MakePlainEntryName(char* name);

// Finds the first name, then name.001, name.002, ... (name.999, name.1000)
// that exists in none of the directories given, and leaves in path (at least
// 128 bytes) the one composed for the target directory (for the third, or
// the second, when the target is absent). *attempt (0 = the bare name) is
// where the search starts and is left at the attempt found, so a caller whose
// exclusive create lost a race goes on from *attempt + 1.
// 0, or the errno number of the failure: EINVAL when no directory is given, ENAMETOOLONG
// when a composed path would exceed 125 characters (path then holds it cut),
// EEXIST when 99999 suffixes are all taken. With ResultDirCheck::kByCaller
// the name is not looked up in the directory that path is composed for: the
// caller's exclusive create there checks it, and a create that fails where
// NameTaken finds the name taken moves on to the next suffix.
enum class ResultDirCheck { kHere, kByCaller };
int MakeUniqueName(std::span<char> path, const char* name, const UnpackDirs& dirs,
                   int* attempt = nullptr, ResultDirCheck result_check = ResultDirCheck::kHere);

// The size of the named file from its status record: 0 and *size set, or -1
// with *size unchanged.
int GetFileSize(const char* name, std::int64_t* size);

// Adds a path (cut to kEntryTempPathMax characters) and CR LF to the
// listing, completing an entry's line. 0, or kWriteFailed with the
// write-error text.
int AppendListingPath(Listing& listing, const char* path);

// The result of unpacking when a write to an entry's file or to the listing
// failed (a full disk). A failed read of the package gives the same number.
inline constexpr int kWriteFailed = AsInt(Result::kFailed);

// The longest path of an entry's temporary file: its folder (at most 123
// characters, since the entry's own path fits 125), the separator and
// ".<pid>-<n>.entry".
inline constexpr std::size_t kEntryTempPathMax = package::kUnpackPathMax + 32;

// How many whole entries unpacking gathers before it flushes them and puts
// them in place (their files closed meanwhile).
inline constexpr std::size_t kUnpackFlushBatch = 512;

// An entry's data while it is unpacked: a file under a name of its own
// beside the entry's target, "<folder>/.<pid>-<n>.entry" (the process id
// and a counter, so no other process and no other entry ever takes it),
// that gets the entry's unique name only once it is whole and flushed. A
// run that fails inside the entry keeps it for inspection, and the
// listing's last line names it.
class EntryTemp {
 public:
  // Creates the file anew in folder, open for reading and writing (a file
  // this one held before is removed first). 0, or the errno number of the
  // failed create.
  int Create(const char* folder);

  bool Made() const { return path_[0] != '\0'; }
  const char* path() const { return path_; }
  platform::FileDescriptor& fd() { return fd_; }
  std::int64_t size = 0;  // the bytes of the entry's data in it

  // Closes and removes the file: it holds nothing anyone needs.
  void Remove();
  // Lets go of the file, which stays where it is; the descriptor closes.
  void Forget();
  // Takes the file of other, which is left without one (this one's goes).
  void TakeFrom(EntryTemp& other);

 private:
  char path_[kEntryTempPathMax + 1] = {};
  platform::FileDescriptor fd_;
};

// Where the data of an unpacked entry goes on its way to its temporary
// file: straight into it (fnUnPackFile), or into a temporary file of its
// own that is decompressed into it. A result of kWriteFailed from any of
// the calls below means a failed write; no other failure gives that number.
class UnpackSink {
 public:
  virtual ~UnpackSink() = default;

  // The entry's name is checked; makes the place for its data. 0, or an
  // unpacking result with ErrorText written and nothing left behind. After
  // a failure path (at least kUnpackPathMax + 1 bytes) holds the path that
  // could not be made, for the listing, or is empty when the listing is to
  // name none.
  virtual int Begin(const char* name, const UnpackDirs& dirs, EntryTemp& temp,
                    std::span<char> path) = 0;

  // 0, or kWriteFailed with ErrorText written.
  virtual int Write(const char* data, std::size_t size) = 0;

  // The trailer was found and the data before it written: the entry's
  // data is to be whole in temp, open. 0, or a result with ErrorText
  // written; temp then holds what there is of the data, or is not made
  // when there is none.
  virtual int Finish(EntryTemp& temp) = 0;

  // The run stopped inside the entry: what was received of its data is to
  // be in temp (made here when it is not yet), or temp is not made when
  // nothing could be kept.
  virtual void Keep(EntryTemp& temp) = 0;
};

// Texts that the compressed variant words differently.
struct UnpackTexts {
  Msg open_package;  // the package cannot be opened: takes its path and why
  Msg bad_trailer;   // a trailer without the entry's key: takes nothing
};

// Whether the rows take what unpacking passes with them; every set of texts
// is checked with it where it is defined.
template <UnpackTexts texts>
consteval bool TakeTheirArguments() {
  return MessageTakes<texts.open_package, const char*, const char*>() &&
         MessageTakes<texts.bad_trailer>();
}

inline constexpr UnpackTexts kPlainUnpackTexts = {Msg::kUnpackOpenPackage, Msg::kUnpackBadTrailer};
static_assert(TakeTheirArguments<kPlainUnpackTexts>());

// The unpacking run of fnUnPackFile over any sink; its results and texts.
int UnpackEntries(const char* package_path, const char* listing_path, const UnpackDirs& dirs,
                  const UnpackTexts& texts, UnpackSink& sink);

// --- Merging -------------------------------------------------------------

// Joins every file that the list names into output_path, nothing between
// them. 0; -5 to -8 as for packing (kOutputIsInput when the output is the
// list or a listed file: an output that was there before is then left
// untouched); -1 for a null argument. The output stays after a failure.
int MergeFiles(const char* list_path, const char* output_path);

}  // namespace plk
