// Downloading a file (fnRecvFile in plinkard.h).
//
// The file arrives under a temporary name beside the output path and takes
// the output's place in one step once it is whole; until then the output
// path keeps what it held, and a download that fails leaves it so and
// removes the temporary file.
#pragma once

#include <cstddef>
#include <span>

#include "state/library_state.h"

namespace plk {

// fnRecvFile on connection c.
int RecvFile(Connection& c, const char* request_name, const char* path);

// Packets in a row that bring no new block before a download gives up:
// damaged ones, out-of-order ones that do not continue the packet before
// them (a server going back, or the same packet again), and LASTXX packets
// refused while a block is missing. A line that loses packets but makes
// progress meets a few per block; a server that sends the same bad packet
// again and again reaches this within a second.
inline constexpr int kMaxSetbacks = 1000;

// The temporary name for a download into path: path followed by
// ".<process id>-<sequence>.part"; where that is longer than the platform
// takes, the folder part of path followed by ".<process id>-<sequence>.part"
// alone. The caller counts sequence up for every name it tries, so no two
// downloads of the process, and no two processes, share a name. False
// (temp empty) when even the short form does not fit, or when path is empty
// or ends in a folder separator.
bool MakeDownloadTempName(std::span<char> temp, const char* path, unsigned long sequence);

}  // namespace plk
