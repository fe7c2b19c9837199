// Completion flag files that the direct-address jobs leave in the current
// directory for the host to find, and the record that stands in for a
// download when the server has no data. The library never reads or deletes
// them.
#pragma once

namespace plk {

inline constexpr char kLogonFlagFile[] = "MDCLOG.flg";
inline constexpr char kSendFlagFile[] = "MDCXMIT.flg";
inline constexpr char kReceiveFlagFile[] = "MDCRCV.flg";
inline constexpr char kUnpackFlagFile[] = "MDUPCK.flg";

// Each writes its file anew (created or truncated, text mode, readable and
// writable): -1 when it cannot be opened (a symbolic link under its name
// included, which is left as it is), 0 otherwise, also when the write
// failed. Either failure is logged with a text naming the file; ErrorText
// stays as it was.
int WriteLogonFlag();
int WriteSendFlag();
int WriteReceiveFlag();
int WriteUnpackFlag();

// "NO DATA AVAILABLE" and 63 blanks, 80 bytes with no line end, at path.
// A regular file already there that is not this record is first moved to
// the first free name of path.1, path.2, ... (logged); where it cannot be
// moved, the record is not written and the result is -1 (logged too).
int WriteNoDataFile(const char* path);

}  // namespace plk
