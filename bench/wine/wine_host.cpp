// wine_host: the Windows side of the wine benchmark, built with the same
// toolchain as plinkard.dll and run in the same prefix.
//
//   wine_host FILE [KIND]
//
// Uploads FILE and downloads it again through plinkard.dll (the server of
// plinkard.ini, the native peer), and moves the same bytes through raw
// Winsock with 64 KiB send / recv calls and 64 KiB file reads / writes: the
// anchor. Three rounds interleaved, the uploads before the downloads; the
// best time of each kind is printed with the ratio. Only the transfers are timed, connect to close, never the
// start of the process. With KIND (upload, download, raw-send,
// raw-receive) one run of that kind alone, for a profile.
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plinkard.h"

namespace {

constexpr int kChunk = 64 * 1024;
constexpr char kOut[] = "wine-bench-received.bin";

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "wine_host: %s failed (%lu / %d)\n", what, GetLastError(),
                 WSAGetLastError());
    std::exit(1);
  }
}

SOCKET RawConnect(char what) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  Require(s != INVALID_SOCKET, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(6601);
  Require(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
  Require(send(s, &what, 1, 0) == 1, "send");
  return s;
}

// FILE's bytes to the peer; ends when the peer has read them all and closed.
double RawSend(const char* path) {
  std::vector<char> buf(kChunk);
  const double t0 = Now();
  SOCKET s = RawConnect('S');
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  Require(f != INVALID_HANDLE_VALUE, "open");
  DWORD n = 0;
  while (ReadFile(f, buf.data(), kChunk, &n, nullptr) && n > 0) {
    for (DWORD done = 0; done < n;) {
      const int r = send(s, buf.data() + done, static_cast<int>(n - done), 0);
      Require(r > 0, "send");
      done += static_cast<DWORD>(r);
    }
  }
  CloseHandle(f);
  shutdown(s, SD_SEND);
  while (recv(s, buf.data(), kChunk, 0) > 0) {
  }
  closesocket(s);
  return Now() - t0;
}

// The peer's bytes into a new file until the peer closes.
double RawReceive(std::size_t expected) {
  DeleteFileA(kOut);
  std::vector<char> buf(kChunk);
  const double t0 = Now();
  SOCKET s = RawConnect('R');
  HANDLE f =
      CreateFileA(kOut, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  Require(f != INVALID_HANDLE_VALUE, "create");
  std::size_t total = 0;
  int r;
  while ((r = recv(s, buf.data(), kChunk, 0)) > 0) {
    DWORD written = 0;
    Require(WriteFile(f, buf.data(), static_cast<DWORD>(r), &written, nullptr) &&
                written == static_cast<DWORD>(r),
            "write");
    total += static_cast<std::size_t>(r);
  }
  CloseHandle(f);
  closesocket(s);
  const double t = Now() - t0;
  Require(total == expected, "raw receive size");
  return t;
}

double Upload(const char* path) {
  const double t0 = Now();
  Require(fnOpenSocket("bench", "bench", 1) == 0, "fnOpenSocket");
  Require(fnSendFile(path) == 0, "fnSendFile");
  fnCloseSocket();
  return Now() - t0;
}

double Download(std::size_t expected) {
  DeleteFileA(kOut);
  const double t0 = Now();
  Require(fnOpenSocket("bench", "bench", 1) == 0, "fnOpenSocket");
  Require(fnRecvFile("BENCH", kOut) == 0, "fnRecvFile");
  fnCloseSocket();
  const double t = Now() - t0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  Require(GetFileAttributesExA(kOut, GetFileExInfoStandard, &data) != 0 &&
              data.nFileSizeLow == static_cast<DWORD>(expected) && data.nFileSizeHigh == 0,
          "download size");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: wine_host FILE [upload|download|raw-send|raw-receive]\n");
    return 2;
  }
  WSADATA wsa;
  Require(WSAStartup(MAKEWORD(2, 2), &wsa) == 0, "WSAStartup");
  WIN32_FILE_ATTRIBUTE_DATA data;
  Require(GetFileAttributesExA(argv[1], GetFileExInfoStandard, &data) != 0, "stat");
  const std::size_t size = data.nFileSizeLow;
  if (argc == 3) {
    // One run of one kind, for a profile of that kind alone.
    const std::string kind = argv[2];
    double t = 0;
    if (kind == "upload") t = Upload(argv[1]);
    if (kind == "download") t = Download(size);
    if (kind == "raw-send") t = RawSend(argv[1]);
    if (kind == "raw-receive") t = RawReceive(size);
    std::printf("%s %.3f s\n", kind.c_str(), t);
    return 0;
  }
  double up = 1e30, raw_up = 1e30, down = 1e30, raw_down = 1e30;
  // Each kind runs first in some rounds and second in others, and the
  // uploads all run before the downloads: a transfer that follows a large
  // file write competes with its write-back, which would otherwise always
  // fall on the same kind.
  for (int round = 0; round < 3; ++round) {
    if (round % 2 == 0) up = std::min(up, Upload(argv[1]));
    raw_up = std::min(raw_up, RawSend(argv[1]));
    if (round % 2 != 0) up = std::min(up, Upload(argv[1]));
  }
  for (int round = 0; round < 3; ++round) {
    if (round % 2 == 0) down = std::min(down, Download(size));
    raw_down = std::min(raw_down, RawReceive(size));
    if (round % 2 != 0) down = std::min(down, Download(size));
  }
  DeleteFileA(kOut);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("%zu MiB  upload   %7.3f s %7.1f MB/s   raw send    %7.3f s %7.1f MB/s   %.2fx\n",
              size >> 20, up, mb / up, raw_up, mb / raw_up, raw_up / up);
  std::printf("%zu MiB  download %7.3f s %7.1f MB/s   raw receive %7.3f s %7.1f MB/s   %.2fx\n",
              size >> 20, down, mb / down, raw_down, mb / raw_down, raw_down / down);
  return 0;
}
