// The opening steps that packing and merging share: the list opened, and
// the output created only where it is none of its own inputs, since
// creating it truncates what is there.
#pragma once

#include <cstdio>
#include <span>

#include "package/format.h"
#include "package/io.h"
#include "package/package.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "status/result.h"
#include "status/status.h"
#include "status/text.h"

namespace plk {

// Opens the list at list_path into *list and creates the output at
// output_path into *created, with output describing it, unless the output
// is the list itself or a file the list names: lists_output(list, output,
// item) says whether it is one, with its path in item. Returns 0, or the result to return with the
// status text set: the list cannot be read, the output is one of the inputs (kOutputIsInput), or it
// cannot be created (kCreateText).
template <Msg kCreateText, typename ListsOutput>
int OpenListAndOutput(const char* list_path, const char* output_path, package::Stream* list,
                      PackOutput* output, platform::FileDescriptor* created,
                      ListsOutput lists_output) {
  namespace pf = platform;
  using package::SetFileErrorText;
  list->reset(pf::OpenReadStream(list_path));
  if (!*list) {
    SetFileErrorText<Msg::kPackOpenInfoFile>(list_path, pf::LastErrno());
    return AsInt(Result::kPackInputUnreadable);
  }
  *output = PackOutput{output_path, {}, false};
  output->identity_known = pf::PathIdentity(output_path, &output->identity) == 0;
  if (output->identity_known) {
    if (IsTheOutput(*output, list_path)) {
      SetErrorText<Msg::kOutputIsInfoFile>(output_path, list_path);
      return kOutputIsInput;
    }
    char item[package::kEntryPathMax + 1];
    if (lists_output(list->get(), *output, std::span<char, package::kEntryPathMax + 1>(item))) {
      SetErrorText<Msg::kOutputIsListed>(output_path, item);
      return kOutputIsInput;
    }
    std::rewind(list->get());
  }
  created->Reset(pf::OpenFile(
      output_path, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate | pf::kOpenTruncate));
  if (!created->Valid()) {
    SetFileErrorText<kCreateText>(output_path, pf::LastErrno());
    return AsInt(Result::kPackOutputUnusable);
  }
  output->identity_known = pf::DescriptorIdentity(created->Get(), &output->identity) == 0;
  return 0;
}

}  // namespace plk
