// The server's folders, and the uploads and downloads that use them.
#include "plinkard-server/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace plk::server {
namespace {

// Indexed by Mailbox::Area, so the order must stay that of the enum.
constexpr const char* kAreaNames[] = {"inbox", "outbox", "sent", "tmp"};
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kDirMode = 0700;

// Opens dir/name as a folder, making it first when it is missing.
int MakeAndOpenDir(int dir, const char* name) {
  // EEXIST is also the answer when the name is a file or a symbolic link; kDirFlags makes the
  // openat below refuse those.
  if (::mkdirat(dir, name, kDirMode) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name, kDirFlags);
}

// The errors that mean "no such file" to a client: a missing name, a non-folder where a folder is
// needed, or a symbolic link refused by O_NOFOLLOW. Others, such as EACCES, count as failures of
// the server.
bool NotThere(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP; }

// Shared by all uploads of the process, hence atomic: two uploads begun at once get different
// numbers.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (const char ch : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters; so UTF-8 names pass.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool Mailbox::Open(const std::string& root, const std::vector<std::string>& users,
                   std::string* error) {
  if (::mkdir(root.c_str(), kDirMode) != 0 && errno != EEXIST) {
    *error = "cannot make root folder " + root + ": " + std::strerror(errno);
    return false;
  }
  // No O_NOFOLLOW here, unlike kDirFlags: the root itself may be a symbolic link, the folders
  // below it may not.
  platform::FileDescriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.Valid()) {
    *error = "cannot open root folder " + root + ": " + std::strerror(errno);
    return false;
  }
  for (int a = 0; a < kAreaCount; ++a) {
    dirs_[a].Reset(MakeAndOpenDir(root_fd.Get(), kAreaNames[a]));
    if (!dirs_[a].Valid()) {
      *error = root + "/" + kAreaNames[a] + ": " + std::strerror(errno);
      return false;
    }
  }
  root_fd.Reset();
  for (const auto& user : users) {
    // The descriptor is dropped at once; opening it makes the folder and brings a problem to light
    // at the start instead of at the first transfer. tmp has no folders per user.
    for (const Area a : {kInbox, kOutbox, kSent}) {
      const platform::FileDescriptor fd(OpenUserDir(a, user));
      if (!fd.Valid()) {
        *error = root + "/" + kAreaNames[a] + "/" + user + ": " + std::strerror(errno);
        return false;
      }
    }
  }
  return true;
}

// Makes the folder again if it has gone since Open. The caller owns the descriptor.
int Mailbox::OpenUserDir(Area area, const std::string& user) const {
  return MakeAndOpenDir(dirs_[area].Get(), user.c_str());
}

namespace {

// What one folder entry is, without following a symbolic link.
enum class Kind { kFile, kFolder, kOther };

Kind KindOf(int dir, const dirent* e) {
  if (e->d_type == DT_REG) return Kind::kFile;
  if (e->d_type == DT_DIR) return Kind::kFolder;
  if (e->d_type != DT_UNKNOWN) return Kind::kOther;
  struct stat st {};
  if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
  return S_ISREG(st.st_mode) ? Kind::kFile : S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
}

// Calls each(entry, kind) for the plain names of the folder dir (which it
// leaves open); false when it cannot be read or *budget runs out.
template <typename Each>
bool ForEachEntry(int dir, std::size_t* budget, Each each) {
  const int fd = ::openat(dir, ".", kDirFlags);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    if (!IsPlainName(e->d_name)) continue;
    if (*budget == 0) {
      ok = false;
      break;
    }
    --*budget;
    if (!each(e->d_name, KindOf(::dirfd(d), e))) {
      ok = false;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

std::uint64_t Mailbox::FreeForUploads() const {
  struct statvfs st {};
  if (::fstatvfs(dirs_[kTmp].Get(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

bool Mailbox::InOutbox(const std::string& user, const std::string& qualifier,
                       const std::string& name) const {
  const std::string path =
      qualifier.empty() ? user + "/" + name : user + "/" + qualifier + "/" + name;
  struct stat st {};
  // The names are plain ones, so the path stays inside the outbox. A
  // folder that is a symbolic link is followed here, though never served:
  // its request only waits out its grace before its NODATA.
  if (::fstatat(dirs_[kOutbox].Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool Mailbox::OutboxRequests(const std::string& user, std::size_t max,
                             std::vector<std::string>* requests) const {
  const platform::FileDescriptor outbox(::openat(dirs_[kOutbox].Get(), user.c_str(), kDirFlags));
  if (!outbox.Valid()) return NotThere(errno);  // no folder: nothing to send
  std::size_t budget = max;
  return ForEachEntry(outbox.Get(), &budget, [&](const char* name, Kind kind) {
    if (kind == Kind::kFile) requests->emplace_back(name);
    if (kind != Kind::kFolder) return true;
    const platform::FileDescriptor folder(::openat(outbox.Get(), name, kDirFlags));
    if (!folder.Valid()) return NotThere(errno);
    const std::string qualifier = std::string(";") + name;
    return ForEachEntry(folder.Get(), &budget, [&](const char* inner, Kind inner_kind) {
      if (inner_kind == Kind::kFile) requests->push_back(inner + qualifier);
      return true;
    });
  });
}

namespace {

long long ModifiedNs(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return -1;
  }
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A folder's time moves on with each entry added or removed, but in steps
// of the kernel's coarse clock (a tick, 10 ms at most): a listing is kept
// only when every time was this much older than the listing, so that a
// change made during or right after it cannot share its time with the
// state listed.
constexpr long long kSettledNs = 100'000'000LL;

}  // namespace

Mailbox::Requests Mailbox::CachedOutboxRequests(const std::string& user, std::size_t max) const {
  const int outbox = dirs_[kOutbox].Get();
  auto times_now = [&](const std::vector<std::pair<std::string, long long>>& folders) {
    std::vector<std::pair<std::string, long long>> now;
    for (const auto& f : folders) {
      now.emplace_back(f.first, ModifiedNs(outbox, f.first.empty() ? user : user + "/" + f.first));
    }
    return now;
  };
  Listing kept;
  {
    std::lock_guard<std::mutex> lock(listings_mutex_);
    const auto it = listings_.find(user);
    if (it != listings_.end()) kept = it->second;
  }
  if (kept.requests && times_now(kept.folders) == kept.folders) return kept.requests;
  // Listings of one user's outbox go one at a time, and callers that come
  // while one is under way take the next, which starts after they came and
  // serves them all: many polls at once read the folder once, not once
  // each, and none is answered from a listing older than its request.
  std::unique_lock<std::mutex> lock(listings_mutex_);
  Listing& l = listings_[user];  // the users of the users file: a bounded set
  const std::uint64_t mine = ++l.asked;
  while (l.done < mine) {
    if (l.running) {
      listed_.wait(lock);
      continue;
    }
    l.running = true;
    const std::uint64_t covers = l.asked;
    lock.unlock();
    std::vector<std::pair<std::string, long long>> folders;
    bool settled = false;
    Requests requests = ListNow(user, max, &folders, &settled);
    lock.lock();
    l.running = false;
    l.done = covers;
    l.last = requests;
    if (settled) {
      l.requests = std::move(requests);
      l.folders = std::move(folders);
    }
    listed_.notify_all();
  }
  return l.last;
}

Mailbox::Requests Mailbox::ListNow(const std::string& user, std::size_t max,
                                   std::vector<std::pair<std::string, long long>>* folders_out,
                                   bool* settled_out) const {
  const int outbox = dirs_[kOutbox].Get();
  auto times_now = [&](const std::vector<std::pair<std::string, long long>>& folders) {
    std::vector<std::pair<std::string, long long>> now;
    for (const auto& f : folders) {
      now.emplace_back(f.first, ModifiedNs(outbox, f.first.empty() ? user : user + "/" + f.first));
    }
    return now;
  };
  timespec start{};
  ::clock_gettime(CLOCK_REALTIME, &start);
  const long long start_ns = static_cast<long long>(start.tv_sec) * 1000000000LL + start.tv_nsec;
  std::vector<std::pair<std::string, long long>> folders{{"", ModifiedNs(outbox, user)}};
  auto requests = std::make_shared<std::vector<std::string>>();
  if (!OutboxRequests(user, max, requests.get())) return nullptr;
  for (const std::string& r : *requests) {
    const std::size_t semicolon = r.find(';');
    if (semicolon == std::string::npos) continue;
    const std::string folder = r.substr(semicolon + 1);
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const auto& f) { return f.first == folder; })) {
      folders.emplace_back(folder, ModifiedNs(outbox, user + "/" + folder));
    }
  }
  // An empty folder of the outbox leaves no request to find it by: its
  // files, when they come, change the outbox's own time only if the
  // folder is new, so a listing with one is not kept.
  bool settled = true;
  for (const auto& f : folders) {
    settled = settled && f.second >= 0 && start_ns - f.second > kSettledNs;
  }
  if (settled && times_now(folders) == folders) {
    const platform::FileDescriptor top(::openat(outbox, user.c_str(), kDirFlags));
    std::size_t budget = max + 1;
    std::size_t subfolders = 0;
    if (top.Valid()) {
      ForEachEntry(top.Get(), &budget, [&](const char*, Kind kind) {
        if (kind == Kind::kFolder) ++subfolders;
        return true;
      });
    }
    settled = subfolders + 1 == folders.size();
  } else {
    settled = false;
  }
  *folders_out = std::move(folders);
  *settled_out = settled;
  return requests;
}

namespace {

constexpr std::string_view kTempSuffix = ".part";

// Whether the name in dir still leads to the file open as fd.
bool StillNamed(int dir, const char* name, int fd) {
  struct stat named {
  }, open{};
  return ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

std::vector<Mailbox::Swept> Mailbox::SweepTmp() const {
  std::vector<Swept> swept;
  const int tmp = dirs_[kTmp].Get();
  std::size_t budget = static_cast<std::size_t>(-1);
  ForEachEntry(tmp, &budget, [&](const char* name, Kind kind) {
    if (kind != Kind::kFile || !std::string_view(name).ends_with(kTempSuffix)) return true;
    const platform::FileDescriptor fd(
        ::openat(tmp, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Locked: a running server's upload.
    if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return true;
    if (!StillNamed(tmp, name, fd.Get())) return true;
    struct stat st {};
    ::fstat(fd.Get(), &st);
    const int error = ::unlinkat(tmp, name, 0) == 0 ? 0 : errno;
    swept.push_back({name, static_cast<std::uint64_t>(st.st_size), error});
    return true;
  });
  return swept;
}

namespace {

std::string Suffixed(const std::string& base, long long i) {
  return i == 0 ? base : base + "-" + std::to_string(i);
}

bool Taken(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || !NotThere(errno);
}

// A suffix from which on the names are likely free, found with a number of
// look-ups that grows with the logarithm of the names taken: the names are
// taken from the bottom up, so the first free one is searched for by
// doubling, then halving.
long long FirstLikelyFree(int dir, const std::string& base, long long from) {
  if (!Taken(dir, Suffixed(base, from))) return from;
  long long step = 1;
  while (step < (1LL << 40) && Taken(dir, Suffixed(base, from + step))) step *= 2;
  long long low = from + step / 2, high = from + step;  // low taken, high free
  while (high - low > 1) {
    const long long mid = low + (high - low) / 2;
    (Taken(dir, Suffixed(base, mid)) ? low : high) = mid;
  }
  return high;
}

}  // namespace

std::string NameHints::Key(int dir, const std::string& base) {
  struct stat st {};
  ::fstat(dir, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + base;
}

long long NameHints::Get(int dir, const std::string& base) {
  const std::string key = Key(dir, base);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = next_.find(key);
  return it == next_.end() ? -1 : it->second;
}

void NameHints::Put(int dir, const std::string& base, long long next) {
  const std::string key = Key(dir, base);
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamps come and go; a forgotten one is found again by a search.
  if (next_.size() >= kMax && next_.find(key) == next_.end()) next_.clear();
  next_[key] = next;
}

bool MoveUnderFreeName(int from_dir, const char* from_name, int to_dir, const std::string& base,
                       std::string* stored, NameHints* hints) {
  const long long hint = hints != nullptr ? hints->Get(to_dir, base) : -1;
  long long i = hint < 0 ? FirstLikelyFree(to_dir, base, 0) : hint;
  for (int clashes = 0;; ++i) {
    const std::string name = Suffixed(base, i);
    bool moved = ::renameat2(from_dir, from_name, to_dir, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link cannot
      // replace either.
      moved = ::linkat(from_dir, from_name, to_dir, name.c_str(), 0) == 0;
      if (moved) ::unlinkat(from_dir, from_name, 0);
    }
    if (moved) {
      // A base that was free needs no hint: the next search finds its
      // first suffix in two look-ups.
      if (hints != nullptr && (i > 0 || hint >= 0)) hints->Put(to_dir, base, i + 1);
      *stored = name;
      return true;
    }
    if (errno != EEXIST) return false;
    // Names taken behind the hint's back (another server, a restart): a
    // search, not one rename per name.
    if (++clashes % 4 == 0) i = FirstLikelyFree(to_dir, base, i) - 1;
  }
}

bool FolderFlushes::Flush(const std::string& key, int dir) {
  std::unique_lock<std::mutex> lock(mutex_);
  Folder& f = folders_[key];  // the users' folders: a bounded set
  const std::uint64_t mine = ++f.asked;
  while (f.done < mine) {
    if (f.running) {
      flushed_.wait(lock);
      continue;
    }
    f.running = true;
    const std::uint64_t covers = f.asked;
    lock.unlock();
    const int error = ::fsync(dir) == 0 ? 0 : errno;
    lock.lock();
    f.running = false;
    f.done = covers;
    f.error = error;
    flushed_.notify_all();
  }
  // The flush that served this caller is the last one done, or a later
  // one that holds its change as well.
  if (f.error != 0) {
    errno = f.error;
    return false;
  }
  return true;
}

Upload::~Upload() { Discard(); }

// An empty temp_name_ means that there is nothing to remove. That also keeps mailbox_ from being
// used while it is still null, before the first Begin.
void Upload::Discard() {
  fd_.Reset();
  if (!temp_name_.empty()) ::unlinkat(mailbox_->AreaDir(Mailbox::kTmp), temp_name_.c_str(), 0);
  temp_name_.clear();
}

bool Upload::Begin(const Mailbox& mailbox, const std::string& user, std::string* error) {
  Discard();
  mailbox_ = &mailbox;
  user_ = user;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = user + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_temp_counter.fetch_add(1)) + std::string(kTempSuffix);
    const int tmp = mailbox.AreaDir(Mailbox::kTmp);
    fd_.Reset(
        ::openat(tmp, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.Valid()) {
      if (errno != EEXIST) break;
      continue;
    }
    // A server starting on the same folder may sweep the new file away
    // before it is locked: then it is made again under another name.
    if (::flock(fd_.Get(), LOCK_EX) != 0) {
      const int e = errno;
      ::unlinkat(tmp, name.c_str(), 0);
      fd_.Reset();
      errno = e;
      break;
    }
    if (StillNamed(tmp, name.c_str(), fd_.Get())) {
      temp_name_ = name;
      return true;
    }
    fd_.Reset();
  }
  *error = std::string("cannot make a temporary file: ") + std::strerror(errno);
  return false;
}

// Each block goes to its own offset and the file position is not used, so blocks may come in any
// order or again.
bool Upload::Write(std::uint64_t offset, const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_.Get(), data, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool Upload::Commit(std::uint64_t size, const std::string& stamp, std::string* name,
                    std::string* error) {
  platform::FileDescriptor inbox;
  // The data and the size that reads it back; the times may wait.
  bool ok = ::ftruncate(fd_.Get(), static_cast<off_t>(size)) == 0 && ::fdatasync(fd_.Get()) == 0;
  if (ok) {
    inbox.Reset(mailbox_->OpenUserDir(Mailbox::kInbox, user_));
    ok = inbox.Valid() && MoveUnderFreeName(mailbox_->AreaDir(Mailbox::kTmp), temp_name_.c_str(),
                                            inbox.Get(), stamp, name, mailbox_->Hints());
  }
  if (!ok) {
    *error = std::string("cannot store the upload: ") + std::strerror(errno);
    return false;
  }
  temp_name_.clear();
  // The new name itself survives a crash; uploads that come in together
  // share one flush of the folder.
  mailbox_->Flushes()->Flush(user_, inbox.Get());
  inbox.Reset();
  fd_.Reset();
  return true;
}

Download::Found Download::Open(const Mailbox& mailbox, const std::string& user,
                               const std::string& qualifier, const std::string& name) {
  mailbox_ = &mailbox;
  user_ = user;
  qualifier_ = qualifier;
  name_ = name;
  dir_.Reset(mailbox.OpenUserDir(Mailbox::kOutbox, user));
  if (dir_.Valid() && !qualifier.empty()) {
    dir_.Reset(::openat(dir_.Get(), qualifier.c_str(), kDirFlags));
  }
  if (!dir_.Valid()) return NotThere(errno) ? Found::kNo : Found::kFailed;
  // A file is moved to sent/ only by the download that holds its claim, so
  // once the claim is taken, a name that still leads to the same file means
  // that no other download has delivered it. A name that leads elsewhere
  // was moved away or replaced meanwhile: it is looked up once more.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Non-blocking: a FIFO planted in the outbox must not hang the open.
    fd_.Reset(::openat(dir_.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd_.Valid()) return NotThere(errno) ? Found::kNo : Found::kFailed;
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return Found::kFailed;
    if (!S_ISREG(st.st_mode)) return Found::kNo;
    if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? Found::kClaimed : Found::kFailed;
    }
    struct stat named {};
    if (::fstatat(dir_.Get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (NotThere(errno)) return Found::kNo;
      return Found::kFailed;
    }
    if (named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
      return Take(&snapshot_) ? Found::kYes : Found::kFailed;
    }
  }
  fd_.Reset();
  return Found::kNo;
}

namespace {

long long Nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

bool Download::Take(Snapshot* snapshot) const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return false;
  snapshot->device = st.st_dev;
  snapshot->inode = st.st_ino;
  snapshot->size = static_cast<std::uint64_t>(st.st_size);
  snapshot->modified_ns = Nanoseconds(st.st_mtim);
  snapshot->changed_ns = Nanoseconds(st.st_ctim);
  return true;
}

bool Download::Unchanged() const {
  Snapshot now;
  return Take(&now) && now == snapshot_;
}

Download::Settled Download::Settle(int settle_ms, int stop_fd) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long last = std::max(snapshot_.modified_ns, snapshot_.changed_ns);
  const long long quiet_ms = (Nanoseconds(now) - last) / 1000000;
  if (quiet_ms >= settle_ms) return Settled::kStable;
  const long long wait = quiet_ms < 0 ? settle_ms : settle_ms - quiet_ms;
  pollfd stop{stop_fd, POLLIN, 0};
  if (::poll(&stop, stop_fd >= 0 ? 1 : 0, static_cast<int>(wait)) > 0) return Settled::kStopped;
  return Unchanged() ? Settled::kStable : Settled::kChanging;
}

Download::Writer Download::WriterHolds() const {
  // A read lease cannot be had while any descriptor of the file is open
  // for writing, which is exactly the question. It is dropped at once: a
  // lease held would make a producer's next open wait for its break. A
  // break that begins in between is told by a signal that is ignored
  // unless handled, not by SIGIO, which would end the server.
  if (::fcntl(fd_.Get(), F_SETSIG, SIGURG) != 0) return Writer::kUnknown;
  if (::fcntl(fd_.Get(), F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd_.Get(), F_SETLEASE, F_UNLCK);
    return Writer::kNone;
  }
  return errno == EAGAIN ? Writer::kHeld : Writer::kUnknown;
}

long Download::Read(std::uint64_t offset, unsigned char* data, std::size_t n) const {
  std::size_t done = 0;
  // Goes on after short reads, so a count below n means that the file ended.
  while (done < n) {
    const ssize_t r = ::pread(fd_.Get(), data + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

bool Download::MarkSent(std::string* where, std::string* error) {
  if (!StillNamed(dir_.Get(), name_.c_str(), fd_.Get())) {
    *error = "the outbox no longer holds the file that was sent; left as it is";
    return false;
  }
  if (!Unchanged()) {
    *error = "the file changed after it was offered; left in the outbox to be offered again";
    return false;
  }
  if (WriterHolds() == Writer::kHeld) {
    *error = "a writer holds the file open; left in the outbox to be offered again";
    return false;
  }
  // Checking that the name still leads to the file and then moving the
  // name would move whatever was put in under it between the two: the name
  // is moved aside first, to a name only this download makes, and what
  // went aside is then looked at.
  // (MoveUnderFreeName for its fallback where the file system has no
  // no-replace rename; the name is this download's own, so it is free.)
  const std::string own =
      ".sending-" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1));
  std::string aside;
  if (!MoveUnderFreeName(dir_.Get(), name_.c_str(), dir_.Get(), own, &aside)) {
    *error = NotThere(errno)
                 ? std::string("the outbox no longer holds the file that was sent; left as it is")
                 : std::string("cannot move the file to sent: ") + std::strerror(errno);
    return false;
  }
  if (!StillNamed(dir_.Get(), aside.c_str(), fd_.Get())) {
    std::string back;
    MoveUnderFreeName(dir_.Get(), aside.c_str(), dir_.Get(), name_, &back);
    *error = "the outbox no longer holds the file that was sent; left as it is";
    return false;
  }
  platform::FileDescriptor sent(mailbox_->OpenUserDir(Mailbox::kSent, user_));
  if (sent.Valid() && !qualifier_.empty()) {
    sent.Reset(MakeAndOpenDir(sent.Get(), qualifier_.c_str()));
  }
  std::string stored;
  const bool ok = sent.Valid() && MoveUnderFreeName(dir_.Get(), aside.c_str(), sent.Get(), name_,
                                                    &stored, mailbox_->Hints());
  if (!ok) {
    *error = std::string("cannot move the file to sent: ") + std::strerror(errno);
    std::string back;
    MoveUnderFreeName(dir_.Get(), aside.c_str(), dir_.Get(), name_, &back);
    return false;
  }
  *where = "sent/" + user_ + "/" + (qualifier_.empty() ? "" : qualifier_ + "/") + stored;
  return true;
}

}  // namespace plk::server
