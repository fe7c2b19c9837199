// The checks and the ending that both receive-and-unpack jobs share.
#include "jobs/job_steps.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "package/io.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "status/text.h"

namespace plk {
namespace {

// The folder part of path, its last separator kept ("a/b/" for "a/b/x",
// "/" for "/x", "C:" for "C:x"), or "." when path has none. False when it
// does not fit.
bool FolderOf(const char* path, std::span<char> folder) {
  // One past the last separator seen, so 0 means there was none. For "a/b/x" separators sit at 1
  // and 3, end becomes 4 and "a/b/" is copied.
  std::size_t end = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (platform::EndsFolderPart(path[i])) end = i + 1;
  }
  if (end == 0) {
    CopyText(folder, ".");
    return true;
  }
  // The terminator needs a byte too: a folder part of 4 characters fits in 5 bytes, not in 4.
  if (end >= folder.size()) return false;
  std::memcpy(folder.data(), path, end);
  folder[end] = '\0';
  return true;
}

}  // namespace

// Stops at the first failed check, so ErrorText describes one problem. Missing arguments are ruled
// out before the disk is looked at, and the listing is tested before the target folder.
bool CheckUnpackJobArguments(const char* request_name, const char* listing_path,
                             const UnpackDirs& dirs) {
  if (request_name == nullptr || request_name[0] == '\0') {
    SetErrorText<Msg::kJobNoRequestName>();
    return false;
  }
  if (listing_path == nullptr || listing_path[0] == '\0') {
    SetErrorText<Msg::kJobNoListing>();
    return false;
  }
  const char* const target = ResultDir(dirs);
  if (target == nullptr) {
    SetErrorText<Msg::kJobNoTargetFolder>();
    return false;
  }
  char folder[platform::kMaxPathLength + 1];
  if (!FolderOf(listing_path, folder)) {
    package::SetFileErrorText<Msg::kJobListingUnwritable>(listing_path, ENAMETOOLONG);
    return false;
  }
  if (platform::CheckFolderWritable(folder) != 0) {
    // Read at once, because later library calls may change errno.
    const int e = platform::LastErrno();
    char why[128];
    platform::ErrnoText(e, why, sizeof why);
    if (platform::IsUnwritableFolderError(e)) {
      SetErrorText<Msg::kJobListingUnwritable>(listing_path, why);
    } else {
      SetErrorText<Msg::kJobListingFolderMissing>(folder, listing_path, why);
    }
    return false;
  }
  // A folder, or a file that may not be written, under the listing's name.
  if (platform::CheckFolderWritable(listing_path) == 0 ||
      platform::IsUnwritableFolderError(platform::LastErrno())) {
    package::SetFileErrorText<Msg::kJobListingUnwritable>(listing_path, EISDIR);
    return false;
  }
  // A listing that does not exist yet passes here, since its folder has already proved writable.
  if (platform::KindOf(listing_path) == platform::PathKind::kRegularFile &&
      platform::CheckWritable(listing_path) != 0) {
    package::SetFileErrorText<Msg::kJobListingUnwritable>(listing_path, platform::LastErrno());
    return false;
  }
  if (platform::CheckFolderWritable(target) != 0) {
    const int e = platform::LastErrno();
    if (platform::IsUnwritableFolderError(e)) {
      package::SetFileErrorText<Msg::kJobTargetFolderUnwritable>(target, e);
    } else {
      package::SetFileErrorText<Msg::kJobTargetFolderMissing>(target, e);
    }
    return false;
  }
  return true;
}

namespace {

// Called once per name in the current directory. The names carry no folder, so they can be opened
// as they stand.
void LogIfLeftoverPackage(const char* name, void*) {
  // A held name belongs to a job that is still running, so its package is not a leftover.
  if (!IsJobPackageName(name) || platform::KindOf(name) != platform::PathKind::kRegularFile ||
      PackageNameHeld(name)) {
    return;
  }
  // Starts at 0 because the result of FileSize is not checked.
  std::int64_t size = 0;
  platform::FileSize(name, &size);
  SetMessageText<Msg::kLeftoverPackage>(name, static_cast<long long>(size), name);
  WriteLog(g_state.MessageText);
}

}  // namespace

void LogLeftoverPackages() { platform::ForEachName(".", LogIfLeftoverPackage, nullptr); }

int KeepUnpackedPackage(int result, const char* temp) {
  // Goes through MessageText so that ErrorText keeps the text of the failed unpack.
  SetMessageText<Msg::kJobPackageKept>(temp);
  WriteLog(g_state.MessageText);
  // RecvUnPackFile calls this only with a nonzero result: 2 becomes -1, while 13 would stay 13.
  return result == 2 ? AsInt(Result::kFailed) : result;
}

}  // namespace plk
