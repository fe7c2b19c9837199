// The remote-access service as the dial-up link uses it: the records it
// exchanges with the platform's ANSI functions, laid out byte for byte as the
// platform lays them out, and the types of the five functions that are looked
// up by name. Only the fields the dial-up link sets or reads are named; the
// records are the earliest (smallest) versions the service accepts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dynlib.h"

namespace plk::ras {

using Dword = std::uint32_t;

// A connection handle of the service; opaque.
struct ConnectionTag;
using ConnectionHandle = ConnectionTag*;

// Text fields hold these many characters and a NUL.
inline constexpr int kMaxEntryName = 256;
inline constexpr int kMaxDeviceType = 16;
inline constexpr int kMaxDeviceName = 128;
inline constexpr int kMaxPhoneNumber = 128;
inline constexpr int kMaxCallbackNumber = 128;
inline constexpr int kMaxUserName = 256;
inline constexpr int kMaxPassword = 256;
inline constexpr int kMaxDomain = 15;

// The state of a connection that is up.
inline constexpr Dword kConnected = 8192;

// The platform packs these records to 4 bytes, on 64-bit builds too, where
// this leaves the handle of RASCONNA at offset 4.
#pragma pack(push, 4)

struct RASCONNA {
  Dword dwSize;
  ConnectionHandle hrasconn;
  char szEntryName[kMaxEntryName + 1];
  char szDeviceType[kMaxDeviceType + 1];
  char szDeviceName[kMaxDeviceName + 1];
};

struct RASCONNSTATUSA {
  Dword dwSize;
  Dword rasconnstate;
  Dword dwError;
  char szDeviceType[kMaxDeviceType + 1];
  char szDeviceName[kMaxDeviceName + 1];
};

struct RASDIALPARAMSA {
  Dword dwSize;
  char szEntryName[kMaxEntryName + 1];
  char szPhoneNumber[kMaxPhoneNumber + 1];
  char szCallbackNumber[kMaxCallbackNumber + 1];
  char szUserName[kMaxUserName + 1];
  char szPassword[kMaxPassword + 1];
  char szDomain[kMaxDomain + 1];
};

#pragma pack(pop)

// The enumeration's buffer has room for this many connections.
inline constexpr int kMaxConnections = 6;

static_assert(offsetof(RASCONNA, hrasconn) == 4);
static_assert(offsetof(RASCONNA, szEntryName) == 4 + sizeof(void*));
static_assert(offsetof(RASCONNA, szDeviceType) == 261 + sizeof(void*));
static_assert(offsetof(RASCONNA, szDeviceName) == 278 + sizeof(void*));
static_assert(sizeof(void*) == 4 ? sizeof(RASCONNA) == 412 : sizeof(RASCONNA) == 416);
static_assert(sizeof(void*) != 4 || kMaxConnections * sizeof(RASCONNA) == 2472);

static_assert(offsetof(RASCONNSTATUSA, rasconnstate) == 4);
static_assert(offsetof(RASCONNSTATUSA, dwError) == 8);
static_assert(offsetof(RASCONNSTATUSA, szDeviceType) == 12);
static_assert(offsetof(RASCONNSTATUSA, szDeviceName) == 29);
static_assert(sizeof(RASCONNSTATUSA) == 160);

static_assert(offsetof(RASDIALPARAMSA, szEntryName) == 4);
static_assert(offsetof(RASDIALPARAMSA, szPhoneNumber) == 261);
static_assert(offsetof(RASDIALPARAMSA, szCallbackNumber) == 390);
static_assert(offsetof(RASDIALPARAMSA, szUserName) == 519);
static_assert(offsetof(RASDIALPARAMSA, szPassword) == 776);
static_assert(offsetof(RASDIALPARAMSA, szDomain) == 1033);
static_assert(sizeof(RASDIALPARAMSA) == 1052);

// The five functions, with the platform's argument types (DWORD, UINT and
// pointers) and its calling convention.
using EnumConnectionsFn = Dword(PLK_SYSTEM_CALL*)(RASCONNA* connections, Dword* size_in_out,
                                                  Dword* count_out);
using GetConnectStatusFn = Dword(PLK_SYSTEM_CALL*)(ConnectionHandle connection,
                                                   RASCONNSTATUSA* status);
// The first argument is the dial extensions record and the fifth the
// notifier; the dial-up link passes neither.
using DialFn = Dword(PLK_SYSTEM_CALL*)(void* extensions, const char* phone_book,
                                       RASDIALPARAMSA* params, Dword notifier_kind, void* notifier,
                                       ConnectionHandle* connection_out);
using GetErrorStringFn = Dword(PLK_SYSTEM_CALL*)(unsigned int error, char* text, Dword size);
using HangUpFn = Dword(PLK_SYSTEM_CALL*)(ConnectionHandle connection);

inline constexpr char kLibraryName[] = "Rasapi32.dll";
inline constexpr char kEnumConnectionsName[] = "RasEnumConnectionsA";
inline constexpr char kGetConnectStatusName[] = "RasGetConnectStatusA";
inline constexpr char kDialName[] = "RasDialA";
inline constexpr char kGetErrorStringName[] = "RasGetErrorStringA";
inline constexpr char kHangUpName[] = "RasHangUpA";

}  // namespace plk::ras
