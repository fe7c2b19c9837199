// The results the exported functions give. Hosts see only the numbers (the
// public header and the README list them), so every value is fixed for good.
#pragma once

namespace plk {

enum class Result : int {
  kOk = 0,                    // the call did what it was asked
  kNoData = 2,                // a download: the server has nothing for the request
  kFailed = -1,               // a step failed; the status text says which
  kUnpackCut = -2,            // the package ends early or its trailer is wrong
  kUnpackBadEntry = -3,       // an entry header or entry name is malformed
  kUnpackNoEntryFile = -4,    // no file can be made for an entry
  kPackInputUnreadable = -5,  // the list or a file to pack cannot be opened or read
  kPackOutputUnusable = -6,   // the package cannot be written, or is one of its inputs
  kPackListBad = -7,          // the list of files to pack cannot be read or is malformed
  kPackWriteFailed = -8,      // writing the package failed
  kLoginRejected = -9,        // the server refused the login (or is too busy to take it)
  kNoIniFile = -10,           // no readable plinkard.ini
  kNoAddress = -11,           // no server address under the selected key
  kConnectFailed = -20,       // a direct-address job could not connect
  kReadFailed = -21,          // reading from the server failed, or its answer was wrong
  kSendFailed = -22,          // sending to the server failed
  kCancelled = -30,           // stopped by fnCancel or the progress function
  kCancelledAfterLast = -31,  // an upload stopped after its last packet: may be stored
};

// The exported functions return int; the conversion is spelled out.
constexpr int AsInt(Result r) { return static_cast<int>(r); }

}  // namespace plk
