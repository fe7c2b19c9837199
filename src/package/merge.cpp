// Merged bundles: every file that a list names, joined into one file with
// nothing between them. Unlike packing it never deletes its output: after a
// failure the caller decides what to do with what was joined. An output
// that is the list or one of the listed files is refused, as in packing.
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

// Copies one listed file to the output. 0, -5, -8 or kOutputIsInput with
// the text.
int AppendFile(const char* item, int output_fd, const PackOutput& output) {
  const char* const output_path = output.path;
  pf::FileDescriptor in(pf::OpenFile(item, pf::kOpenRead));
  if (!in.Valid()) {
    SetFileErrorText<Msg::kMergeOpenItem>(item, platform::LastErrno());
    return AsInt(Result::kPackInputUnreadable);
  }
  if (RefuseOutputAsInput(output, in.Get(), item)) return kOutputIsInput;
  std::int64_t copied = 0;
  switch (CopyAll(in.Get(), output_fd, DataBuffer(), &copied)) {
    case CopyStatus::kDone:
      break;
    case CopyStatus::kReadFailed:
      SetFileErrorText<Msg::kMergeReadItem>(item, platform::LastErrno());
      return AsInt(Result::kPackInputUnreadable);
    case CopyStatus::kWriteFailed:
      SetFileErrorText<Msg::kMergeWriteFailed>(output_path, platform::LastErrno());
      return AsInt(Result::kPackWriteFailed);
  }
  in.Reset();
  SetMessageText<Msg::kMergeFileSize>(item, static_cast<long long>(copied));
  WriteLog(g_state.MessageText);
  return 0;
}

// The length of a path line without its line end (CR LF or LF), the line
// end cut off; SIZE_MAX for a line that ends in neither.
std::size_t CutLineEnd(char* line, std::size_t length) {
  if (EndsInCrLf(line, length)) {
    length -= 2;
  } else if (length >= 1 && line[length - 1] == '\n') {
    length -= 1;
  } else {
    return SIZE_MAX;
  }
  line[length] = '\0';
  return length;
}

// Reads the list as MergeAll does, up to where merging would stop, and
// tells whether an item names the output, whose file creating the output
// would truncate; the item's path goes to found. Writes nothing, sets no
// text.
bool ListsTheOutput(std::FILE* list, const PackOutput& output,
                    std::span<char, kEntryPathMax + 1> found) {
  char line[kLineBufferSize];
  for (;;) {
    const Line l = ReadLine(list, line);
    if (l.status != LineStatus::kLine || IsEndLine(line, l.length)) return false;
    const std::size_t length = CutLineEnd(line, l.length);
    if (length == SIZE_MAX || length == 0 || length > kEntryPathMax) return false;
    if (IsTheOutput(output, line)) {
      CopyText(found, line);
      return true;
    }
    const Line separator = ReadSeparatorLine(list, line);
    if (separator.status != LineStatus::kLine || line[0] != kSeparatorMark) return false;
  }
}

int MergeAll(std::FILE* list, const char* list_path, int output_fd, const PackOutput& output) {
  char line[kLineBufferSize];
  for (;;) {
    Line l = ReadLine(list, line);
    if (l.status == LineStatus::kError) {
      SetFileErrorText<Msg::kMergeListRead>(list_path, platform::LastErrno());
      return AsInt(Result::kPackListBad);
    }
    if (l.status == LineStatus::kEnd || IsEndLine(line, l.length)) return 0;
    const std::size_t length = CutLineEnd(line, l.length);
    if (length == SIZE_MAX) return AsInt(Result::kPackListBad);
    char item[kEntryPathMax + 1];
    CopyText(item, line);
    if (length == 0) {
      // The error number here belongs to an earlier step; the text names it.
      SetFileErrorText<Msg::kMergeOpenItem>("", platform::LastErrno());
      return AsInt(Result::kPackInputUnreadable);
    }
    if (length > kEntryPathMax) {
      SetFileErrorText<Msg::kMergeOpenItem>(item, ENAMETOOLONG);
      return AsInt(Result::kPackInputUnreadable);
    }
    const int r = AppendFile(item, output_fd, output);
    if (r != 0) return r;

    Line separator = ReadSeparatorLine(list, line);
    if (separator.status != LineStatus::kLine) {
      SetFileErrorText<Msg::kMergeListRead>(list_path, platform::LastErrno());
      return AsInt(Result::kPackListBad);
    }
    if (line[0] != kSeparatorMark) {
      SetErrorText<Msg::kMergeNoSeparator>(list_path);
      return AsInt(Result::kPackListBad);
    }
  }
}

}  // namespace

int MergeFiles(const char* list_path, const char* output_path) {
  if (list_path == nullptr || output_path == nullptr) return AsInt(Result::kFailed);
  Stream list(pf::OpenReadStream(list_path));
  if (!list) {
    SetFileErrorText<Msg::kPackOpenInfoFile>(list_path, platform::LastErrno());
    return AsInt(Result::kPackInputUnreadable);
  }
  // Creating the output truncates what is there: it must be neither the
  // list nor a file that the list names.
  PackOutput target{output_path, {}, false};
  target.identity_known = pf::PathIdentity(output_path, &target.identity) == 0;
  if (target.identity_known) {
    if (IsTheOutput(target, list_path)) {
      SetErrorText<Msg::kOutputIsInfoFile>(output_path, list_path);
      return kOutputIsInput;
    }
    char item[kEntryPathMax + 1];
    if (ListsTheOutput(list.get(), target, item)) {
      SetErrorText<Msg::kOutputIsListed>(output_path, item);
      return kOutputIsInput;
    }
    std::rewind(list.get());
  }
  pf::FileDescriptor output(pf::OpenFile(
      output_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
  if (!output.Valid()) {
    SetFileErrorText<Msg::kMergeCreateOutput>(output_path, platform::LastErrno());
    return AsInt(Result::kPackOutputUnusable);
  }
  target.identity_known = pf::DescriptorIdentity(output.Get(), &target.identity) == 0;
  int result = MergeAll(list.get(), list_path, output.Get(), target);
  if (output.Close() != 0 && result == 0) {
    SetFileErrorText<Msg::kMergeWriteFailed>(output_path, platform::LastErrno());
    result = AsInt(Result::kPackWriteFailed);
  }
  return result;
}

}  // namespace plk
