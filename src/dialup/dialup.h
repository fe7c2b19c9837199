// Dial-up link: brings up a connection of the platform's remote-access
// service before the host connects to the server, and hangs it up after.
// fnDialUp and fnHangUp (include/plinkard.h) are these two.
#pragma once

namespace plk {

int DialUp(const char* entry_name, const char* user_name, const char* password,
           const char* phone_book, const char* domain);
int HangUp();

// 0 when the remote-access service has any connection that is up (whatever
// entry it was made from), -1 otherwise, also when the loaded library lacks
// one of the two functions it needs. Looks them up into the state.
int FindConnectedDialUp();

// Releases the remote-access library if it is loaded and forgets it and the
// functions found in it.
void UnloadRasLibrary();

// How many status queries fnHangUp makes at most while it waits for a
// connection it hung up to go away.
inline constexpr int kHangUpStatusQueries = 200;

}  // namespace plk
