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

// Each entry's data into a temporary ".gz" file in the current directory,
// decompressed into the entry's temporary file beside its target once the
// trailer is found.
class CompressedSink final : public UnpackSink {
 public:
  int Begin(const char* name, const UnpackDirs& dirs, EntryTemp&, std::span<char> path) override {
    // A failure here leaves the entry's line without a path.
    if (const int e = MakeUniqueName(path, name, dirs); e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntryCompressed>(path.data(), e);
      path[0] = '\0';
      return AsInt(Result::kUnpackNoEntryFile);
    }
    if (name[0] == '\0') {
      // The bare directory path can never become the file: fail before
      // anything is written or run.
      SetFileErrorText<Msg::kUnpackCreateEntryCompressed>(path.data(), EISDIR);
      path[0] = '\0';
      return AsInt(Result::kUnpackNoEntryFile);
    }
    // The claim holds both names of the pair until the entry is done: the
    // ".gz" file that is written here, and the name without it that the
    // program writes its output under.
    if (const TempNameResult r = ClaimTempName(gz_, kUnzipTempTemplate, TempUse::kGzipPair, claim_);
        r != TempNameResult::kClaimed) {
      SetTempNameFailureText<Msg::kUnpackNoTempName, Msg::kUnpackTempFolderRefused>(
          r, kUnzipTempTemplate, pf::LastErrno());
      path[0] = '\0';
      return AsInt(Result::kUnpackNoEntryFile);
    }
    std::strcat(gz_, kGzipSuffix);
    fd_.Reset(pf::OpenFile(gz_, pf::kOpenRead | pf::kOpenWrite | pf::kOpenCreate |
                                    pf::kOpenExclusive | pf::kOpenNoFollow));
    if (!fd_.Valid()) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, pf::LastErrno());
      claim_.Release();
      path[0] = '\0';
      return AsInt(Result::kUnpackNoEntryFile);
    }
    gz_made_ = true;
    CopyText(path_, path.data());
    folder_ = ResultDir(dirs);
    return 0;
  }

  int Write(const char* data, std::size_t size) override {
    if (size == 0 || WriteAll(fd_.Get(), data, size)) return 0;
    SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, platform::LastErrno());
    return kWriteFailed;
  }

  int Finish(EntryTemp& temp) override {
    if (fd_.Close() != 0) {
      SetFileErrorText<Msg::kUnpackWriteFailed>(gz_, platform::LastErrno());
      Keep(temp);
      return kWriteFailed;
    }
    if (const int e = temp.Create(folder_); e != 0) {
      SetFileErrorText<Msg::kUnpackCreateEntryCompressed>(path_, e);
      RemoveGz();
      return AsInt(Result::kUnpackNoEntryFile);
    }
    gz_made_ = false;  // DecompressInto deletes it, whatever the outcome
    GzipFailure why;
    const int decompressed = DecompressInto(gz_, temp.fd().Get(), &temp.size, &why);
    claim_.Release();
    switch (decompressed) {
      case 0:
        return 0;
      case kDecompressWriteFailed:
        // A full disk where the entry goes: what fitted stays, as when
        // plain unpacking meets it.
        SetFileErrorText<Msg::kUnpackWriteFailed>(temp.path(), why.number);
        return kWriteFailed;
      default:
        temp.Remove();
        SetErrorText<Msg::kUnzipFailed>(path_, FailureText(why));
        return AsInt(Result::kUnpackCut);
    }
  }

  // The entry's data as it came, still compressed, goes beside the target
  // for inspection, since the ".gz" name is the current directory's.
  void Keep(EntryTemp& temp) override {
    fd_.Reset();
    if (!gz_made_) return;
    if (!temp.Made() && temp.Create(folder_) == 0) {
      pf::FileDescriptor in(pf::OpenFile(gz_, pf::kOpenRead));
      std::int64_t copied = 0;
      // What a full disk lets through is kept.
      if (in.Valid()) CopyAll(in.Get(), temp.fd().Get(), KeepBuffer(), &copied);
      temp.size = copied;
    }
    RemoveGz();
  }

  ~CompressedSink() override { RemoveGz(); }

 private:
  void RemoveGz() {
    fd_.Reset();
    if (gz_made_) pf::RemoveFile(gz_);
    gz_made_ = false;
    claim_.Release();
  }

  // Not the data buffer, which holds the package's bytes.
  static std::span<char> KeepBuffer() {
    static char buffer[64 * 1024];
    return buffer;
  }

  char path_[kUnpackPathMax + 3] = {};  // the entry's path, for the texts
  const char* folder_ = nullptr;        // where its temporary file goes
  char gz_[kTempNameLength + kGzipSuffixLength + 1] = {};
  pf::FileDescriptor fd_;
  TempNameClaim claim_;   // the UZ pair, while this entry uses it
  bool gz_made_ = false;  // gz_ is this entry's received data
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
