// Merged bundles: every file that a list names, joined into one file with
// nothing between them. Unlike packing it never deletes its output: after a
// failure the caller decides what to do with what was joined. An output
// that is the list or one of the listed files is refused, as in packing.
// The files go out gathered (package/gathered_output.h); whatever stops the
// run, what was joined before it is in the output first.
#include <cerrno>
#include <cstdint>
#include <cstdio>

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

// The result and text of a failed write to the output, whichever file's
// bytes it held.
int WriteFailure(const GatheredOutput& out, const char* output_path) {
  SetFileErrorText<Msg::kMergeWriteFailed>(output_path, out.failure().error);
  return AsInt(Result::kPackWriteFailed);
}

// Ends the run with result (0, or a failure with its text): what is
// gathered goes out first, so a write that fails here is the run's failure
// instead, as it would have been before the step that failed.
int Settle(GatheredOutput& out, const char* output_path, int result) {
  if (out.failed() || out.Flush()) return result;
  return WriteFailure(out, output_path);
}

// Copies one listed file to the output. 0, -5, -8 or kOutputIsInput with
// the text.
int AppendFile(const char* item, GatheredOutput& out, const PackOutput& output) {
  pf::FileDescriptor in(pf::OpenFile(item, pf::kOpenRead));
  if (!in.Valid()) {
    SetFileErrorText<Msg::kMergeOpenItem>(item, platform::LastErrno());
    return AsInt(Result::kPackInputUnreadable);
  }
  pf::OpenFileStatus status;
  const bool status_known = pf::StatusOfOpenFile(in.Get(), &status) == 0;
  if (status_known && RefuseOutputAsInput(output, status.identity, item)) return kOutputIsInput;
  if (!out.BeginItem(item)) return WriteFailure(out, output.path);
  out.BeginData();
  std::int64_t copied = 0;
  switch (GatherAll(in.Get(), status_known ? &status : nullptr, out, &copied)) {
    case GatherStatus::kDone:
      break;
    case GatherStatus::kReadFailed:
      SetFileErrorText<Msg::kMergeReadItem>(item, platform::LastErrno());
      return AsInt(Result::kPackInputUnreadable);
    case GatherStatus::kWriteFailed:
      return WriteFailure(out, output.path);
  }
  out.EndData(copied);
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

int MergeAll(std::FILE* list, const char* list_path, GatheredOutput& out,
             const PackOutput& output) {
  char line[kLineBufferSize];
  for (;;) {
    Line l = ReadLine(list, line);
    if (l.status == LineStatus::kError) {
      SetFileErrorText<Msg::kMergeListRead>(list_path, platform::LastErrno());
      return AsInt(Result::kPackListBad);
    }
    if (l.status == LineStatus::kEnd || IsEndLine(line, l.length)) return 0;
    const std::size_t length = CutLineEnd(line, l.length);
    if (length == SIZE_MAX) {
      if (l.cut) {
        SetErrorText<Msg::kMergeLineCut>(list_path, static_cast<int>(kLineBufferSize - 1));
      } else {
        SetErrorText<Msg::kMergeLineUnended>(list_path);
      }
      return AsInt(Result::kPackListBad);
    }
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
    const int r = AppendFile(item, out, output);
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
  if (list_path == nullptr || output_path == nullptr) {
    ReportWithoutStatus<Msg::kMergeNoArgument>(0);
    return AsInt(Result::kFailed);
  }
  Stream list;
  PackOutput target{};
  pf::FileDescriptor output;
  if (const int r = OpenListAndOutput<Msg::kMergeCreateOutput>(
          list_path, output_path, &list, &target, &output,
          [](std::FILE* l, const PackOutput& o, std::span<char, kEntryPathMax + 1> item) {
            return ListsTheOutput(l, o, item);
          });
      r != 0) {
    return r;
  }
  GatheredOutput out(output.Get(), DataBuffer(), Msg::kMergeFileSize);
  int result = Settle(out, output_path, MergeAll(list.get(), list_path, out, target));
  // Made to be sent: on the device before anyone can send it.
  if (result == 0 && pf::FlushFile(output.Get()) != 0) {
    SetFileErrorText<Msg::kMergeWriteFailed>(output_path, platform::LastErrno());
    result = AsInt(Result::kPackWriteFailed);
  }
  if (output.Close() != 0 && result == 0) {
    SetFileErrorText<Msg::kMergeWriteFailed>(output_path, platform::LastErrno());
    result = AsInt(Result::kPackWriteFailed);
  }
  return result;
}

}  // namespace plk
