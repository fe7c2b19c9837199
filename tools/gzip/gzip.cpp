// gzip for the Windows SDK. The compressed jobs run "gzip.exe" beside the
// host program, and Windows ships none: this one, on zlib, reads and writes
// the gzip format (RFC 1952) and takes gzip's command lines, its exit codes
// (0 done, 1 an error, 2 a warning) and its messages, so the library meets
// the same program on both systems.
//
//   gzip [-cdfhknNqtvV1-9] [--] [FILE...]
//
// Compressing writes FILE.gz and removes FILE; decompressing writes FILE
// without its suffix and removes FILE.gz. An output is written whole before
// the input goes: a failure removes the partial output and keeps the input.
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "binary_stdio.h"

namespace {

constexpr int kOk = 0;
constexpr int kError = 1;
constexpr int kWarning = 2;
constexpr std::size_t kChunk = 1 << 16;

constexpr const char kVersion[] = "gzip (plinkard) 1.0, zlib " ZLIB_VERSION;

struct Options {
  bool decompress = false;
  bool force = false;
  bool keep = false;
  bool to_stdout = false;
  bool test = false;
  bool list = false;
  bool save_name = true;      // -n clears: no name and time in the header
  bool restore_name = false;  // -N: the time from the header when decompressing
  int level = 6;
  int verbosity = 1;  // 0 with -q, 2 with -v
};

// One exit code for the run: an error outranks a warning.
struct Outcome {
  int code = kOk;
  void Error() { code = kError; }
  void Warning() {
    if (code == kOk) code = kWarning;
  }
};

void Say(const Options& o, const char* name, const char* what) {
  if (o.verbosity > 0) std::fprintf(stderr, "gzip: %s: %s\n", name, what);
}

void SayErrno(const Options& o, const char* name, int err) {
  if (o.verbosity > 0) std::fprintf(stderr, "gzip: %s: %s\n", name, std::strerror(err));
}

// Closes on every way out; Close() reports what a failed close means for a
// file being written.
class File {
 public:
  File() = default;
  explicit File(std::FILE* f, bool owned = true) : f_(f), owned_(owned) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }
  std::FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  bool Close() {
    bool ok = true;
    if (f_ != nullptr && owned_)
      ok = std::fclose(f_) == 0;
    else if (f_ != nullptr)
      ok = std::fflush(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_ = nullptr;
  bool owned_ = true;
};

bool Exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

// Gives the output the input's time and permission bits, as gzip does, so
// that a round trip keeps a file's dates.
void CopyStat(const struct stat& from, const std::string& to, std::time_t time) {
  struct utimbuf times;
  times.actime = from.st_atime;
  times.modtime = time;
  (void)utime(to.c_str(), &times);
  (void)chmod(to.c_str(), from.st_mode & 07777);
}

void PutLe32(unsigned char* p, unsigned long v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

// The basename stored in the header: what the input was called, without
// any folder, as gzip keeps it.
std::string Basename(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Compresses in to out as one gzip member. zlib writes the deflate data; the
// header and trailer are ours, so that the name and time go in as gzip puts
// them.
bool Deflate(std::FILE* in, std::FILE* out, const Options& o, const std::string& name,
             unsigned long mtime, const char* in_name, const char* out_name) {
  z_stream z{};
  if (deflateInit2(&z, o.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Say(o, in_name, "out of memory");
    return false;
  }
  unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
  const bool with_name = o.save_name && !name.empty();
  if (with_name) header[3] = 0x08;
  PutLe32(header + 4, o.save_name ? mtime : 0);
  header[8] = o.level == 9 ? 2 : (o.level == 1 ? 4 : 0);
  bool ok = std::fwrite(header, 1, sizeof header, out) == sizeof header;
  if (ok && with_name) ok = std::fwrite(name.c_str(), 1, name.size() + 1, out) == name.size() + 1;

  static unsigned char in_buf[kChunk];
  static unsigned char out_buf[kChunk];
  unsigned long crc = crc32(0L, Z_NULL, 0);
  unsigned long size = 0;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    const std::size_t n = std::fread(in_buf, 1, kChunk, in);
    if (std::ferror(in)) {
      SayErrno(o, in_name, errno);
      ok = false;
      break;
    }
    crc = crc32(crc, in_buf, static_cast<uInt>(n));
    size += static_cast<unsigned long>(n);
    flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in_buf;
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out_buf;
      z.avail_out = kChunk;
      (void)deflate(&z, flush);
      const std::size_t have = kChunk - z.avail_out;
      if (std::fwrite(out_buf, 1, have, out) != have) {
        SayErrno(o, out_name, errno);
        ok = false;
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  if (!ok) return false;
  unsigned char trailer[8];
  PutLe32(trailer, crc);
  PutLe32(trailer + 4, size & 0xffffffffUL);
  if (std::fwrite(trailer, 1, sizeof trailer, out) != sizeof trailer) {
    SayErrno(o, out_name, errno);
    return false;
  }
  return true;
}

enum class InflateResult {
  kOk,
  kTrailingGarbage,
  kNotGzip,
  kCorrupt,
  kBadCrc,
  kBadLength,
  kTruncated,
  kReadError,
  kWriteError
};

// gzip's words for what a decompression met, for a file and for standard
// input alike; nullptr where the system's error text says it.
const char* InflateText(InflateResult r) {
  switch (r) {
    case InflateResult::kOk:
    case InflateResult::kReadError:
    case InflateResult::kWriteError:
      return nullptr;
    case InflateResult::kTrailingGarbage:
      return "decompression OK, trailing garbage ignored";
    case InflateResult::kNotGzip:
      return "not in gzip format";
    case InflateResult::kCorrupt:
      return "invalid compressed data--format violated";
    case InflateResult::kBadCrc:
      return "invalid compressed data--crc error";
    case InflateResult::kBadLength:
      return "invalid compressed data--length error";
    case InflateResult::kTruncated:
      return "unexpected end of file";
  }
  return nullptr;
}

// Decompresses every member of in (gzip writes concatenated members when
// files are joined); bytes after the last member that are not a member give
// the trailing-garbage warning, as gzip does. header_time receives the first
// member's time.
InflateResult Inflate(std::FILE* in, std::FILE* out, unsigned long* header_time) {
  static unsigned char in_buf[kChunk];
  static unsigned char out_buf[kChunk];
  z_stream z{};
  gz_header head{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return InflateResult::kCorrupt;
  bool first = true;
  bool in_member = false;
  InflateResult result = InflateResult::kOk;
  inflateGetHeader(&z, &head);
  for (;;) {
    if (z.avail_in == 0) {
      const std::size_t n = std::fread(in_buf, 1, kChunk, in);
      if (std::ferror(in)) {
        result = InflateResult::kReadError;
        break;
      }
      if (n == 0) {
        // An empty input, or one that ends inside a member, is cut short;
        // the end after a whole member is the normal end.
        if (in_member || first) result = InflateResult::kTruncated;
        break;
      }
      z.next_in = in_buf;
      z.avail_in = static_cast<uInt>(n);
    }
    if (!in_member) {
      // A new member must start with the magic bytes; anything else after
      // a whole member is trailing garbage.
      if (!first && (z.avail_in < 2 ? z.next_in[0] != 0x1f
                                    : (z.next_in[0] != 0x1f || z.next_in[1] != 0x8b))) {
        result = InflateResult::kTrailingGarbage;
        break;
      }
      in_member = true;
    }
    z.next_out = out_buf;
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t have = kChunk - z.avail_out;
    if (have > 0 && std::fwrite(out_buf, 1, have, out) != have) {
      result = InflateResult::kWriteError;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (first && head.done == 1) *header_time = head.time;
      first = false;
      in_member = false;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      // zlib says "incorrect header check" for a first member that is not
      // gzip, and names a check failure for a bad trailer.
      const char* msg = z.msg != nullptr ? z.msg : "";
      if (first && std::strstr(msg, "header check") != nullptr) {
        result = InflateResult::kNotGzip;
      } else if (std::strstr(msg, "data check") != nullptr) {
        result = InflateResult::kBadCrc;
      } else if (std::strstr(msg, "length check") != nullptr) {
        result = InflateResult::kBadLength;
      } else {
        result = InflateResult::kCorrupt;
      }
      break;
    }
    if (rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      result = InflateResult::kCorrupt;
      break;
    }
  }
  inflateEnd(&z);
  return result;
}

// The name a compressed file decompresses to, or empty when its suffix is
// not one gzip knows.
std::string Uncompressed(const std::string& name) {
  struct Suffix {
    std::string_view from;
    std::string_view to;
  };
  static constexpr Suffix kSuffixes[] = {{".gz", ""}, {"-gz", ""},      {".z", ""},      {"-z", ""},
                                         {"_z", ""},  {".tgz", ".tar"}, {".taz", ".tar"}};
  const std::string base = Basename(name);
  for (const Suffix& s : kSuffixes) {
    if (base.size() > s.from.size() &&
        std::string_view(base).substr(base.size() - s.from.size()) == s.from) {
      return name.substr(0, name.size() - s.from.size()) + std::string(s.to);
    }
  }
  return "";
}

bool HasGzSuffix(const std::string& name) { return !Uncompressed(name).empty(); }

// The input to work on: a regular file, with its status in *st. Anything
// else is told as gzip tells it, and the run's outcome notes it.
bool StatInput(const std::string& name, const Options& o, Outcome& outcome, struct stat* st) {
  if (stat(name.c_str(), st) != 0) {
    SayErrno(o, name.c_str(), errno);
    outcome.Error();
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    Say(o, name.c_str(),
        S_ISDIR(st->st_mode) ? "is a directory -- ignored" : "is not a regular file -- ignored");
    outcome.Warning();
    return false;
  }
  return true;
}

// The output, written whole, takes the input's place: its time and mode,
// then the input goes (unless kept).
void ReplaceInput(const struct stat& st, std::time_t time, const std::string& name,
                  const std::string& out_name, const Options& o, Outcome& outcome) {
  CopyStat(st, out_name, time);
  if (!o.keep && std::remove(name.c_str()) != 0) {
    SayErrno(o, name.c_str(), errno);
    outcome.Warning();
  }
  if (o.verbosity > 1)
    std::fprintf(stderr, "%s:\t replaced with %s\n", name.c_str(), out_name.c_str());
}

void Compress(const std::string& name, const Options& o, Outcome& outcome) {
  struct stat st;
  if (!StatInput(name, o, outcome, &st)) return;
  if (!o.to_stdout && HasGzSuffix(name) && !o.force) {
    const std::string what =
        "already has " + name.substr(Uncompressed(name).size()) + " suffix -- unchanged";
    Say(o, name.c_str(), what.c_str());
    outcome.Warning();
    return;
  }
  File in(std::fopen(name.c_str(), "rb"));
  if (!in) {
    SayErrno(o, name.c_str(), errno);
    outcome.Error();
    return;
  }
  const std::string out_name = o.to_stdout ? std::string("stdout") : name + ".gz";
  if (!o.to_stdout && !o.force && Exists(out_name)) {
    const std::string what = out_name + " already exists; not overwritten";
    if (o.verbosity > 0) std::fprintf(stderr, "gzip: %s\n", what.c_str());
    outcome.Warning();
    return;
  }
  File out(o.to_stdout ? File(stdout, false).get() : std::fopen(out_name.c_str(), "wb"),
           !o.to_stdout);
  if (!out) {
    SayErrno(o, out_name.c_str(), errno);
    outcome.Error();
    return;
  }
  const bool done =
      Deflate(in.get(), out.get(), o, Basename(name), static_cast<unsigned long>(st.st_mtime),
              name.c_str(), out_name.c_str());
  const bool closed = out.Close();
  if (!closed && done) SayErrno(o, out_name.c_str(), errno);
  if (!done || !closed) {
    if (!o.to_stdout) std::remove(out_name.c_str());
    outcome.Error();
    return;
  }
  in.Close();
  if (o.to_stdout) return;
  ReplaceInput(st, st.st_mtime, name, out_name, o, outcome);
}

void Decompress(const std::string& name, const Options& o, Outcome& outcome) {
  struct stat st;
  if (!StatInput(name, o, outcome, &st)) return;
  const bool to_stream = o.to_stdout || o.test;
  const std::string target = Uncompressed(name);
  if (!to_stream && target.empty()) {
    Say(o, name.c_str(), "unknown suffix -- ignored");
    outcome.Warning();
    return;
  }
  File in(std::fopen(name.c_str(), "rb"));
  if (!in) {
    SayErrno(o, name.c_str(), errno);
    outcome.Error();
    return;
  }
  const std::string out_name = to_stream ? std::string("stdout") : target;
  if (!to_stream && !o.force && Exists(out_name)) {
    const std::string what = out_name + " already exists; not overwritten";
    if (o.verbosity > 0) std::fprintf(stderr, "gzip: %s\n", what.c_str());
    outcome.Warning();
    return;
  }
  std::FILE* sink = nullptr;
  bool owned = false;
  if (o.test) {
    sink = std::tmpfile();
    owned = true;
  } else if (o.to_stdout) {
    sink = stdout;
  } else {
    sink = std::fopen(out_name.c_str(), "wb");
    owned = true;
  }
  File out(sink, owned);
  if (!out) {
    SayErrno(o, out_name.c_str(), errno);
    outcome.Error();
    return;
  }
  unsigned long header_time = 0;
  const InflateResult r = Inflate(in.get(), out.get(), &header_time);
  const int write_errno = errno;
  const bool closed = out.Close();
  if (r == InflateResult::kReadError) {
    SayErrno(o, name.c_str(), write_errno);
  } else if (r == InflateResult::kWriteError) {
    SayErrno(o, out_name.c_str(), write_errno);
  } else if (const char* text = InflateText(r)) {
    Say(o, name.c_str(), text);
  }
  if (r == InflateResult::kTrailingGarbage) outcome.Warning();
  bool failed = r != InflateResult::kOk && r != InflateResult::kTrailingGarbage;
  if (!closed && !failed) {
    SayErrno(o, out_name.c_str(), errno);
    failed = true;
  }
  if (failed) {
    if (!to_stream) std::remove(out_name.c_str());
    outcome.Error();
    return;
  }
  if (o.test) {
    if (o.verbosity > 1) std::fprintf(stderr, "%s:\t OK\n", name.c_str());
    return;
  }
  in.Close();
  if (o.to_stdout) return;
  ReplaceInput(
      st, o.restore_name && header_time != 0 ? static_cast<std::time_t>(header_time) : st.st_mtime,
      name, out_name, o, outcome);
}

// Standard input to standard output, as gzip does with no file or "-".
void Stream(const Options& o, Outcome& outcome) {
  if (o.decompress || o.test) {
    unsigned long header_time = 0;
    std::FILE* sink = o.test ? std::tmpfile() : stdout;
    File out(sink, o.test);
    const InflateResult r = Inflate(stdin, out.get(), &header_time);
    const bool closed = out.Close();
    if (const char* text = InflateText(r)) Say(o, "stdin", text);
    if (r == InflateResult::kTrailingGarbage) {
      outcome.Warning();
    } else if (r != InflateResult::kOk || !closed) {
      if (InflateText(r) == nullptr)
        SayErrno(o, r == InflateResult::kOk ? "stdout" : "stdin", errno);
      outcome.Error();
    }
    return;
  }
  File out(stdout, false);
  const bool done = Deflate(stdin, out.get(), o, "", 0, "stdin", "stdout");
  if (!out.Close() || !done) outcome.Error();
}

void Usage(std::FILE* to) {
  std::fputs(
      "Usage: gzip [OPTION]... [FILE]...\n"
      "Compress or uncompress FILEs (by default, compress FILES in-place).\n"
      "\n"
      "  -c, --stdout      write on standard output, keep original files unchanged\n"
      "  -d, --decompress  decompress\n"
      "  -f, --force       force overwrite of output file\n"
      "  -h, --help        give this help\n"
      "  -k, --keep        keep (don't delete) input files\n"
      "  -n, --no-name     do not save the original name and time stamp\n"
      "  -N, --name        save or restore the original time stamp\n"
      "  -q, --quiet       suppress all warnings\n"
      "  -t, --test        test compressed file integrity\n"
      "  -v, --verbose     verbose mode\n"
      "  -V, --version     display version number\n"
      "  -1, --fast        compress faster\n"
      "  -9, --best        compress better\n"
      "\n"
      "With no FILE, or when FILE is -, read standard input.\n"
      "Exit status: 0 done, 1 an error, 2 a warning.\n",
      to);
}

// The short form of a long option, or 0 for an unknown one.
char ShortFor(std::string_view arg) {
  static constexpr struct {
    std::string_view name;
    char short_form;
  } kLong[] = {{"stdout", 'c'},  {"to-stdout", 'c'}, {"decompress", 'd'}, {"uncompress", 'd'},
               {"force", 'f'},   {"help", 'h'},      {"keep", 'k'},       {"no-name", 'n'},
               {"name", 'N'},    {"quiet", 'q'},     {"test", 't'},       {"verbose", 'v'},
               {"version", 'V'}, {"fast", '1'},      {"best", '9'}};
  for (const auto& l : kLong) {
    if (arg == l.name) return l.short_form;
  }
  return '\0';
}

// Applies one short option; returns false for an unknown one.
bool ShortOption(char c, Options& o, bool& help, bool& version) {
  switch (c) {
    case 'c':
      o.to_stdout = true;
      return true;
    case 'd':
      o.decompress = true;
      return true;
    case 'f':
      o.force = true;
      return true;
    case 'h':
      help = true;
      return true;
    case 'k':
      o.keep = true;
      return true;
    case 'n':
      o.save_name = false;
      o.restore_name = false;
      return true;
    case 'N':
      o.save_name = true;
      o.restore_name = true;
      return true;
    case 'q':
      o.verbosity = 0;
      return true;
    case 't':
      o.test = true;
      return true;
    case 'v':
      o.verbosity = 2;
      return true;
    case 'V':
      version = true;
      return true;
    default:
      break;
  }
  if (c >= '1' && c <= '9') {
    o.level = c - '0';
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  bool version = false;
  // Options may stand anywhere before "--", as gzip takes them.
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && arg.size() > 2 && arg.substr(0, 2) == "--") {
      const char c = ShortFor(arg.substr(2));
      if (c == '\0' || !ShortOption(c, o, help, version)) {
        std::fprintf(stderr, "gzip: unrecognized option '%s'\n", argv[i]);
        Usage(stderr);
        return kError;
      }
      continue;
    }
    if (!options_done && arg.size() > 1 && arg[0] == '-') {
      for (char c : arg.substr(1)) {
        if (!ShortOption(c, o, help, version)) {
          std::fprintf(stderr, "gzip: invalid option -- '%c'\n", c);
          Usage(stderr);
          return kError;
        }
      }
      continue;
    }
    files.emplace_back(arg);
  }
  if (help) {
    Usage(stdout);
    return kOk;
  }
  if (version) {
    std::printf("%s\n", kVersion);
    return kOk;
  }
  Outcome outcome;
  plinkard_gzip::SetBinaryStdio();
  if (files.empty()) files.emplace_back("-");
  for (const std::string& name : files) {
    if (name == "-") {
      Stream(o, outcome);
    } else if (o.decompress || o.test) {
      Decompress(name, o, outcome);
    } else {
      Compress(name, o, outcome);
    }
  }
  return outcome.code;
}
