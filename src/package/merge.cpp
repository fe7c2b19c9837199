// Merged bundles: every file that a list names, joined into one file with
// nothing between them. Unlike packing it never deletes its output: after a
// failure the caller decides what to do with what was joined.
#include <cerrno>
#include <cstdio>

#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/files.h"
#include "state/library_state.h"
#include "status/log.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {
namespace {

using namespace package;
namespace pf = platform;

// Copies one listed file to the output. 0, -5 or -8 with the text.
int AppendFile(const char* item, int output_fd, const char* output_path) {
  pf::FileDescriptor in(pf::OpenFile(item, pf::kOpenRead));
  if (!in.Valid()) {
    SetFileErrorText(Msg::kMergeOpenItem, item, errno);
    return -5;
  }
  std::int64_t copied = 0;
  switch (CopyAll(in.Get(), output_fd, DataBuffer(), &copied)) {
    case CopyStatus::kDone:
      break;
    case CopyStatus::kReadFailed:
      SetFileErrorText(Msg::kMergeReadItem, item, errno);
      return -5;
    case CopyStatus::kWriteFailed:
      SetFileErrorText(Msg::kMergeWriteFailed, output_path, errno);
      return -8;
  }
  in.Reset();
  SetMessageText(Msg::kMergeFileSize, item, static_cast<long long>(copied));
  WriteLog(g_state.MessageText);
  return 0;
}

int MergeAll(std::FILE* list, const char* list_path, int output_fd, const char* output_path) {
  char line[kLineBufferSize];
  for (;;) {
    Line l = ReadLine(list, line);
    if (l.status == LineStatus::kError) {
      SetFileErrorText(Msg::kMergeListRead, list_path, errno);
      return -7;
    }
    if (l.status == LineStatus::kEnd || IsEndLine(line, l.length)) return 0;
    std::size_t length = l.length;
    if (EndsInCrLf(line, length)) {
      length -= 2;
    } else if (length >= 1 && line[length - 1] == '\n') {
      length -= 1;
    } else {
      return -7;
    }
    line[length] = '\0';
    char item[kEntryPathMax + 1];
    CopyText(item, line);
    if (length == 0) {
      // What errno says here belongs to an earlier step, as it always has.
      SetFileErrorText(Msg::kMergeOpenItem, "", errno);
      return -5;
    }
    if (length > kEntryPathMax) {
      SetFileErrorText(Msg::kMergeOpenItem, item, ENAMETOOLONG);
      return -5;
    }
    const int r = AppendFile(item, output_fd, output_path);
    if (r != 0) return r;

    Line separator = ReadSeparatorLine(list, line);
    if (separator.status != LineStatus::kLine) {
      SetFileErrorText(Msg::kMergeListRead, list_path, errno);
      return -7;
    }
    if (line[0] != kSeparatorMark) {
      SetErrorText(Msg::kMergeNoSeparator, list_path);
      return -7;
    }
  }
}

}  // namespace

int MergeFiles(const char* list_path, const char* output_path) {
  if (list_path == nullptr || output_path == nullptr) return -1;
  Stream list(pf::OpenReadStream(list_path));
  if (!list) {
    SetFileErrorText(Msg::kPackOpenInfoFile, list_path, errno);
    return -5;
  }
  pf::FileDescriptor output(pf::OpenFile(
      output_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
  if (!output.Valid()) {
    SetFileErrorText(Msg::kMergeCreateOutput, output_path, errno);
    return -6;
  }
  int result = MergeAll(list.get(), list_path, output.Get(), output_path);
  if (output.Close() != 0 && result == 0) {
    SetFileErrorText(Msg::kMergeWriteFailed, output_path, errno);
    result = -8;
  }
  return result;
}

}  // namespace plk
