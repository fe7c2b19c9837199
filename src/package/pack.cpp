// Packing: every file that an InfoFile lists, framed by its header, extra
// records and trailer, into one package. Streams through fixed buffers; stops
// at the first failure and then deletes the package, so a host never sends a
// package with entries missing. A package that would be its own InfoFile or
// one of the files it packs is refused before anything of it is written.
// The entries go out gathered (package/gathered_output.h), yet a failure
// gives the result that it gives when each piece is written at once.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "package/format.h"
#include "package/gathered_output.h"
#include "package/io.h"
#include "package/opening.h"
#include "package/package.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

class PlainSource final : public PackSource {
 public:
  int Open(const char* entry_path, const PackOutput&, pf::FileDescriptor* fd,
           const char** data_name) override {
    fd->Reset(pf::OpenFile(entry_path, pf::kOpenRead));
    if (!fd->Valid()) {
      SetFileErrorText<Msg::kPackOpenEntry>(entry_path, platform::LastErrno());
      return AsInt(Result::kPackInputUnreadable);
    }
    *data_name = entry_path;
    return 0;
  }
};

// Reads one extra line into buf (at least 43 bytes): its length with the
// line end, or 0 when it is missing or malformed.
std::size_t ReadExtraLine(std::FILE* info, char* buf) {
  const Line l = ReadLine(info, std::span<char>(buf, kExtraLineMax + 1));
  if (l.status != LineStatus::kLine || buf[0] != kExtraLineMark || !EndsInCrLf(buf, l.length)) {
    return 0;
  }
  return l.length;
}

// Reads the InfoFile as PackAll does, up to where packing would stop, and
// tells whether an entry names the package, whose file creating the package
// would truncate; the entry's path goes to found (128 bytes). Writes
// nothing, sets no text.
bool ListsThePackage(std::FILE* info, const PackOutput& package, const PackSource& source,
                     std::span<char, kEntryPathMax + 1> found) {
  char line[kLineBufferSize];
  char extra[kExtraLineMax + 1];
  for (;;) {
    const Line l = ReadLine(info, line);
    if (l.status != LineStatus::kLine || IsEndLine(line, l.length)) return false;
    if (!EndsInCrLf(line, l.length)) return false;
    const std::size_t length = l.length - 2;
    line[length] = '\0';
    if (length < kHeaderDataSize) return false;
    if (length == kHeaderDataSize && source.PassOverEmptyPath()) continue;
    const int count = ExtraCountOf(line);
    if (count < 0 || length == kHeaderDataSize || length - kHeaderDataSize > kEntryPathMax) {
      return false;
    }
    if (IsTheOutput(package, line + kHeaderDataSize)) {
      CopyText(found, line + kHeaderDataSize);
      return true;
    }
    for (int i = 0; i < count; ++i) {
      if (ReadExtraLine(info, extra) == 0) return false;
    }
    const Line separator = ReadSeparatorLine(info, line);
    if (separator.status != LineStatus::kLine || line[0] != kSeparatorMark) return false;
  }
}

// Releases what the source opened for an entry on every way out.
class SourceEntry {
 public:
  explicit SourceEntry(PackSource& source) : source_(source) {}
  SourceEntry(const SourceEntry&) = delete;
  SourceEntry& operator=(const SourceEntry&) = delete;
  ~SourceEntry() {
    fd_.Reset();
    source_.Close();
  }
  pf::FileDescriptor& fd() { return fd_; }

 private:
  PackSource& source_;
  pf::FileDescriptor fd_;
};

// The result and text of a failed write to the package, as the piece that
// the failure falls in gives them: within an entry's header or extra records
// -6, in its data or trailer -8; the text names that entry.
int WriteFailure(const GatheredOutput& out) {
  const GatheredOutput::Failure& failure = out.failure();
  SetFileErrorText<Msg::kPackWriteData>(failure.path, failure.error);
  return AsInt(failure.in_header ? Result::kPackOutputUnusable : Result::kPackWriteFailed);
}

// Ends the run with result (0, or a failure with its text): what is
// gathered goes out first, as it would have gone out before the step that
// failed, so a write that fails here is the run's failure instead.
int Settle(GatheredOutput& out, int result) {
  if (out.failed() || out.Flush()) return result;
  return WriteFailure(out);
}

// One entry, from its entry line (CR LF cut off) to its trailer.
// entry_path holds the path, cut to 127 characters.
int PackEntry(std::FILE* info, GatheredOutput& out, const PackOutput& package, const char* line,
              std::size_t length, const char* entry_path, PackSource& source) {
  const std::size_t path_length = length - kHeaderDataSize;
  if (path_length == 0) {
    // The error number here belongs to an earlier step; the text names it.
    SetFileErrorText<Msg::kPackOpenEntry>("", platform::LastErrno());
    return AsInt(Result::kPackInputUnreadable);
  }
  if (path_length > kEntryPathMax) {
    SetFileErrorText<Msg::kPackOpenEntry>(entry_path, ENAMETOOLONG);
    return AsInt(Result::kPackInputUnreadable);
  }

  const char* data_name = entry_path;
  SourceEntry data(source);
  int r = source.Open(entry_path, package, &data.fd(), &data_name);
  if (r != 0) return r;
  pf::OpenFileStatus status;
  const bool status_known = pf::StatusOfOpenFile(data.fd().Get(), &status) == 0;
  // Copying the package into itself would never reach its end.
  if (status_known && RefuseOutputAsInput(package, status.identity, entry_path)) {
    return kOutputIsInput;
  }

  char key[kKeySize];
  if (!out.BeginItem(entry_path) || WritePackageHeader(out, info, line, key) != 0) {
    if (out.failed()) return WriteFailure(out);
    SetFileErrorText<Msg::kPackWriteData>(entry_path, platform::LastErrno());
    return AsInt(Result::kPackOutputUnusable);
  }

  out.BeginData();
  std::int64_t copied = 0;
  switch (GatherAll(data.fd().Get(), status_known ? &status : nullptr, out, &copied)) {
    case GatherStatus::kDone:
      break;
    case GatherStatus::kReadFailed:
      SetFileErrorText<Msg::kPackReadEntry>(data_name, platform::LastErrno());
      return AsInt(Result::kPackInputUnreadable);
    case GatherStatus::kWriteFailed:
      return WriteFailure(out);
  }
  out.EndData(source.LoggedSize(entry_path, copied));

  char trailer[kTrailerSize];
  ComposeTrailer(key, trailer);
  if (!out.Append(trailer, kTrailerSize)) return WriteFailure(out);
  return 0;
}

int PackAll(std::FILE* info, const char* info_path, GatheredOutput& out, const PackOutput& package,
            PackSource& source) {
  char line[kLineBufferSize];
  for (;;) {
    Line l = ReadLine(info, line);
    if (l.status == LineStatus::kError) {
      // A read failure is not the end of the list: stopping here would send
      // a package without the entries that follow.
      SetFileErrorText<Msg::kPackInfoFileRead>(info_path, platform::LastErrno());
      return AsInt(Result::kPackListBad);
    }
    if (l.status == LineStatus::kEnd || IsEndLine(line, l.length)) return 0;
    if (!EndsInCrLf(line, l.length)) {
      // The commonest cause by far is an InfoFile saved with LF line ends.
      if (l.length > 0 && line[l.length - 1] == '\n') {
        SetErrorText<Msg::kPackLineEndNotCrLf>(info_path);
      } else {
        SetErrorText<Msg::kPackLineUnended>(info_path, static_cast<int>(kLineBufferSize - 1));
      }
      return AsInt(Result::kPackListBad);
    }
    const std::size_t length = l.length - 2;
    line[length] = '\0';
    if (length < kHeaderDataSize) {
      SetErrorText<Msg::kPackHeaderError>(info_path);
      return AsInt(Result::kPackListBad);
    }
    if (length == kHeaderDataSize && source.PassOverEmptyPath()) continue;
    if (ExtraCountOf(line) < 0) {
      SetErrorText<Msg::kPackExtraCountError>(info_path);
      return AsInt(Result::kPackListBad);
    }

    char entry_path[kEntryPathMax + 1];
    CopyText(entry_path, line + kHeaderDataSize);
    int r = PackEntry(info, out, package, line, length, entry_path, source);
    if (r != 0) return r;

    Line separator = ReadSeparatorLine(info, line);
    if (separator.status != LineStatus::kLine) {
      SetFileErrorText<Msg::kPackInfoFileRead>(entry_path, platform::LastErrno());
      return AsInt(Result::kPackListBad);
    }
    if (line[0] != kSeparatorMark) {
      SetErrorText<Msg::kPackNoSeparator>(entry_path);
      return AsInt(Result::kPackListBad);
    }
  }
}

}  // namespace

bool IsTheOutput(const PackOutput& output, const pf::FileIdentity& identity) {
  return output.identity_known && identity == output.identity;
}

bool IsTheOutput(const PackOutput& output, const char* path) {
  pf::FileIdentity identity;
  return output.identity_known && pf::PathIdentity(path, &identity) == 0 &&
         identity == output.identity;
}

bool RefuseOutputAsInput(const PackOutput& output, const pf::FileIdentity& identity,
                         const char* input_path) {
  if (!IsTheOutput(output, identity)) return false;
  SetErrorText<Msg::kOutputIsListed>(output.path, input_path);
  return true;
}

bool RefuseOutputAsInput(const PackOutput& output, const char* input_path) {
  if (!IsTheOutput(output, input_path)) return false;
  SetErrorText<Msg::kOutputIsListed>(output.path, input_path);
  return true;
}

int WritePackageHeader(package::GatheredOutput& out, std::FILE* info_file, const char* entry_line,
                       char* key) {
  // Zeroed, and big enough for an extra line of 42 bytes and its NUL.
  char buf[kHeaderSize] = {};
  static_assert(kHeaderSize > kExtraLineMax);
  ComposeHeader(entry_line, buf);
  std::memcpy(key, entry_line + kFields[kPackageKey].column, kKeySize);
  const int count = ExtraCountOf(entry_line);
  if (count < 0) return -1;
  if (!out.Append(buf, kHeaderSize)) return -1;
  for (int i = 0; i < count; ++i) {
    const std::size_t length = ReadExtraLine(info_file, buf);
    if (length == 0) return -1;
    char record[kExtraRecordSize];
    ComposeExtraRecord(buf + 1, length - 3, record);
    if (!out.Append(record, kExtraRecordSize)) return -1;
  }
  return 0;
}

int PackEntries(const char* info_path, const char* package_path, PackSource& source) {
  if (info_path == nullptr || package_path == nullptr) {
    ReportWithoutStatus<Msg::kPackNoArgument>(0);
    return AsInt(Result::kFailed);
  }
  Stream info;
  PackOutput output{};
  pf::FileDescriptor package;
  if (const int r = OpenListAndOutput<Msg::kPackCreatePackage>(
          info_path, package_path, &info, &output, &package,
          [&source](std::FILE* list, const PackOutput& o, std::span<char, kEntryPathMax + 1> item) {
            return ListsThePackage(list, o, source, item);
          });
      r != 0) {
    return r;
  }
  GatheredOutput out(package.Get(), DataBuffer(), Msg::kPackFileSize);
  int result = Settle(out, PackAll(info.get(), info_path, out, output, source));
  // A package is made to be sent: on the device before anyone can send it.
  if (result == 0 && pf::FlushFile(package.Get()) != 0) {
    SetFileErrorText<Msg::kPackWriteData>(package_path, platform::LastErrno());
    result = AsInt(Result::kPackWriteFailed);
  }
  if (package.Close() != 0 && result == 0) {
    SetFileErrorText<Msg::kPackWriteData>(package_path, platform::LastErrno());
    result = AsInt(Result::kPackWriteFailed);
  }
  info.reset();
  if (result != 0) pf::RemoveFile(package_path);
  return result;
}

int PackFile(const char* info_file, const char* package_path) {
  PlainSource source;
  return PackEntries(info_file, package_path, source);
}

}  // namespace plk
