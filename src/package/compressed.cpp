// Compressed packing and unpacking: the runs of fnPackFile and fnUnPackFile
// with each entry's data going through the gzip program.
#include "package/compressed.h"

#include <cerrno>
#include <cstring>

#include "package/io.h"
#include "package/temp_name.h"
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

// The text for why a step failed, formatted from the number that step set
// and left in MessageText as SystemErrorText leaves it.
const char* FailureText(const GzipFailure& why) {
  if (why.numbering == GzipFailure::Numbering::kSystem) {
    pf::SetLastSystemError(why.number);
    return SystemErrorText();
  }
  pf::ErrnoText(why.number, g_state.MessageText, sizeof g_state.MessageText);
  return g_state.MessageText;
}

// Each listed file is packed as the compressed copy that CompressToTemp
// leaves; the copy goes once its bytes are in the package.
class CompressedSource final : public PackSource {
 public:
  bool PassOverEmptyPath() const override { return true; }

  int Open(const char* entry_path, const PackOutput& package, pf::FileDescriptor* fd,
           const char** data_name) override {
    if (RefuseOutputAsInput(package, entry_path)) return kOutputIsInput;
    GzipFailure why;
    const int r = CompressToTemp(entry_path, name_, claim_, &why);
    if (r == kNoTempName || r == kTempFolderRefused) {
      SetTempNameFailureText<Msg::kPackNoTempName, Msg::kPackTempFolderRefused>(
          r == kNoTempName ? TempNameResult::kAllTaken : TempNameResult::kFolderRefused,
          kCompressTempTemplate, why.number);
      return AsInt(Result::kPackOutputUnusable);
    }
    if (r != 0) {
      SetErrorText<Msg::kCompressFailed>(entry_path, FailureText(why));
      return AsInt(Result::kPackOutputUnusable);
    }
    fd->Reset(pf::OpenFile(name_, pf::kOpenRead));
    if (!fd->Valid()) {
      SetFileErrorText<Msg::kPackOpenEntry>(name_, platform::LastErrno());
      Close();
      return AsInt(Result::kPackInputUnreadable);
    }
    *data_name = name_;
    return 0;
  }

  // The size of the file itself, not of what was copied.
  std::int64_t LoggedSize(const char* entry_path, std::int64_t) override {
    GetFileSize(entry_path, &size_);
    return size_;
  }

  void Close() override {
    if (name_[0] != '\0') pf::RemoveFile(name_);
    name_[0] = '\0';
    claim_.Release();
  }

 private:
  char name_[kGzipAreaSize] = {};
  TempNameClaim claim_;    // the pair, from before the copy until the copy is gone
  std::int64_t size_ = 0;  // kept from the last entry when a size cannot be read
};

// Each entry's data into a temporary ".gz" file, decompressed onto the
// unique name once the trailer is found; only then does the listing line
// get its path.
class CompressedSink final : public UnpackSink {
 public:
  int Begin(Listing&, const char* name, const UnpackDirs& dirs) override {
    if (const int e = MakeUniqueName(path_, name, dirs); e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntryCompressed>(path_, e);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    if (name[0] == '\0') {
      // The bare directory path can never become the file: fail before
      // anything is written or run.
      SetFileErrorText<Msg::kUnpackCreateEntryCompressed>(path_, EISDIR);
      return AsInt(Result::kUnpackNoEntryFile);
    }
    // The claim holds both names of the pair until the entry is done: the
    // ".gz" file that is written here, and the name without it that the
    // program writes its output under.
    if (const TempNameResult r = ClaimTempName(gz_, kUnzipTempTemplate, TempUse::kGzipPair, claim_);
        r != TempNameResult::kClaimed) {
      SetTempNameFailureText<Msg::kUnpackNoTempName, Msg::kUnpackTempFolderRefused>(
          r, kUnzipTempTemplate, pf::LastErrno());
      return AsInt(Result::kUnpackNoEntryFile);
    }
    std::strcat(gz_, kGzipSuffix);
    fd_.Reset(pf::OpenFile(gz_, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                    pf::kOpenExclusive | pf::kOpenNoFollow));
    if (!fd_.Valid()) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, pf::LastErrno());
      claim_.Release();
      return AsInt(Result::kUnpackNoEntryFile);
    }
    gz_made_ = true;
    return 0;
  }

  int Write(const char* data, std::size_t size) override {
    if (size == 0 || WriteAll(fd_.Get(), data, size)) return 0;
    SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, platform::LastErrno());
    return kWriteFailed;
  }

  int Finish(Listing& listing) override {
    if (fd_.Close() != 0) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, platform::LastErrno());
      return kWriteFailed;
    }
    gz_made_ = false;  // DecompressTo deletes it, whatever the outcome
    GzipFailure why;
    const int decompressed = DecompressTo(gz_, path_, &why);
    claim_.Release();
    if (decompressed != 0) {
      SetErrorText<Msg::kUnzipFailed>(path_, FailureText(why));
      return AsInt(Result::kUnpackCut);
    }
    // A file the listing cannot name would be left for no one.
    if (AppendListingPath(listing, path_) != 0) {
      target_made_ = true;
      return kWriteFailed;
    }
    GetFileSize(path_, &size_);
    SetMessageText<Msg::kUnpackFileSize>(path_, static_cast<long long>(size_));
    WriteLog(g_state.MessageText);
    return 0;
  }

  void Discard() override {
    fd_.Reset();
    if (gz_made_) pf::RemoveFile(gz_);
    if (target_made_) pf::RemoveFile(path_);
    gz_made_ = target_made_ = false;
    claim_.Release();
  }

 private:
  char path_[kUnpackPathMax + 3] = {};
  char gz_[kTempNameLength + kGzipSuffixLength + 1] = {};
  pf::FileDescriptor fd_;
  TempNameClaim claim_;       // the UZ pair, while this entry uses it
  bool gz_made_ = false;      // gz_ is this entry's received data
  bool target_made_ = false;  // path_ is whole but not in the listing
  std::int64_t size_ = 0;     // kept from the last entry when a size cannot be read
};

constexpr UnpackTexts kCompressedUnpackTexts = {Msg::kUnpackOpenPackageCompressed,
                                                Msg::kUnpackBadTrailerCompressed};
static_assert(TakeTheirArguments<kCompressedUnpackTexts>());

}  // namespace

int PackFileCompressed(const char* info_path, const char* package_path) {
  CompressedSource source;
  return PackEntries(info_path, package_path, source);
}

int UnPackFileCompressed(const char* package_path, const char* listing_path, const char* target_dir,
                         const char* second_dir, const char* third_dir) {
  CompressedSink sink;
  return UnpackEntries(package_path, listing_path, GivenDirs(target_dir, second_dir, third_dir),
                       kCompressedUnpackTexts, sink);
}

}  // namespace plk
