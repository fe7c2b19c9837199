/*
 * plinkard: client library for exchanging business documents with a central
 * transfer server.
 *
 * Every function does one whole piece of work and returns an int: 0 is
 * success, 2 from a download means "the server has no data", any other value
 * is a failure (see README.md for the full table). The library keeps one
 * process-wide state; calls from several threads are serialised: one made
 * while another runs waits until that one has returned (fnGetErrorText and
 * fnCancel never wait).
 *
 * All text arguments are NUL-terminated. A null pointer where a text is
 * expected gives a failure result (-1, or -20 for the login of a
 * direct-address job), never a crash; the only texts that may be null are the
 * three directory arguments of fnUnPackFile and fnRecvUnPackFile, and the
 * target directory of fnRecvUnpackFileForSFTP. An empty directory text is
 * taken as a null one. The receive-and-unpack jobs (8 and 14) need a
 * directory to unpack into and refuse, before logging in, a call without one.
 *
 * After a failure fnGetErrorText (15) tells why. A host may follow every
 * transfer with a progress function (16) and stop the call under way from
 * any thread (17).
 *
 * On 32-bit Windows every function uses the callee-pops (stdcall) convention
 * and is exported under its plain name at ordinals 1 to 17, in the order
 * below.
 */
#ifndef PLINKARD_H
#define PLINKARD_H

#if defined(_WIN32)
#define PLINKARD_CALL __stdcall
#if defined(PLINKARD_BUILDING)
/* The .def file exports the plain names; no decorated alias is made. */
#define PLINKARD_API
#else
#define PLINKARD_API __declspec(dllimport)
#endif
#else
#define PLINKARD_CALL
#if defined(PLINKARD_BUILDING)
#define PLINKARD_API __attribute__((visibility("default")))
#else
#define PLINKARD_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1. Connects to the server named by key PIA/PLA/TIA/TLA (selector 1..4) of
 * section "main" of plinkard.ini, port 6600, and logs in. A user id longer
 * than 15 characters is refused (-1); a password longer than 10 is cut to 10.
 * 0 logged in; -1 a step failed; -9 login rejected; -10 no readable ini
 * file; -11 no address for the selector; -21 read failed; -22 send failed. */
PLINKARD_API int PLINKARD_CALL fnOpenSocket(const char* user_id, const char* password,
                                            int address_selector);

/* 2. Shuts the connection down for sending and closes it.
 * 0, or the positive socket error number of a failed shutdown (10038 when no
 * connection is open). */
PLINKARD_API int PLINKARD_CALL fnCloseSocket(void);

/* 3. Uploads one file over the open connection.
 * 0 confirmed by the server; -1 the file cannot be read; -21/-22 read/send
 * failed; 1 or a socket error number: the listener stopped the upload. */
PLINKARD_API int PLINKARD_CALL fnSendFile(const char* path);

/* 4. Downloads what the server has for request_name into path.
 * 0 received; 2 the server has no data; -1, -21, -22 failures. */
PLINKARD_API int PLINKARD_CALL fnRecvFile(const char* request_name, const char* path);

/* 5. Packs every file listed in the InfoFile into one package.
 * 0 packed; -5 to -8 failures. */
PLINKARD_API int PLINKARD_CALL fnPackFile(const char* info_file, const char* package_path);

/* 6. Unpacks a package into unique files under target_dir and writes the
 * listing. The three directories may be null.
 * 0 unpacked; -1 to -4 failures; a positive C library error number when the
 * package cannot be opened or the listing cannot be created. */
PLINKARD_API int PLINKARD_CALL fnUnPackFile(const char* package_path, const char* listing_path,
                                            const char* target_dir, const char* second_dir,
                                            const char* third_dir);

/* 7. Packs, connects (ini server), uploads, closes. */
PLINKARD_API int PLINKARD_CALL fnPackSendFile(const char* user_id, const char* password,
                                              int address_selector, const char* info_file);

/* 8. Connects (ini server), downloads, unpacks, closes. Never returns 2 once
 * a package was received: a package that does not unpack is kept under its
 * temporary name (the activity log names it). */
PLINKARD_API int PLINKARD_CALL fnRecvUnPackFile(const char* user_id, const char* password,
                                                int address_selector, const char* request_name,
                                                const char* listing_path, const char* target_dir,
                                                const char* second_dir, const char* third_dir);

/* 9. Packs compressed (mode exactly "SFTP") or merges (any other mode) and
 * uploads to the given server; leaves completion flag files. */
PLINKARD_API int PLINKARD_CALL fnPackSendFileForAll(const char* user_id, const char* password,
                                                    const char* server, int port, const char* mode,
                                                    const char* list_path);

/* 10. Downloads request_name with a qualifier (at most 11 characters) from
 * the given server straight into output_path; leaves completion flags. */
PLINKARD_API int PLINKARD_CALL fnRecvFileForEDI(const char* user_id, const char* password,
                                                const char* server, int port,
                                                const char* request_name, const char* qualifier,
                                                const char* output_path);

/* 11. Names the activity log; entries are appended from then on.
 * 0 open; -1 the file can be neither created nor opened. */
PLINKARD_API int PLINKARD_CALL fnLogFileDesc(const char* log_path);

/* 12. Makes sure a dial-up connection is up, dialling the phone-book entry
 * if none is connected. 0 up; -1 failure. */
PLINKARD_API int PLINKARD_CALL fnDialUp(const char* entry_name, const char* user_name,
                                        const char* password, const char* phone_book,
                                        const char* domain);

/* 13. Hangs up what fnDialUp dialled and releases the remote-access library. */
PLINKARD_API int PLINKARD_CALL fnHangUp(void);

/* 14. Downloads a compressed package from the given server and unpacks it
 * into target_dir; leaves completion flag files. Like 8, never 2 once a
 * package was received, which is kept when it does not unpack. */
PLINKARD_API int PLINKARD_CALL fnRecvUnpackFileForSFTP(const char* user_id, const char* password,
                                                       const char* server, int port,
                                                       const char* request_name,
                                                       const char* listing_path,
                                                       const char* target_dir);

/* 15. Copies the status text of the last call that finished (at most 255
 * characters) into buffer, cut to size - 1 characters and always
 * terminated; nothing is copied when buffer is null or size is 0 or less.
 * Returns its ErrorCode: the socket or system error number of the last
 * connection or transfer failure, 1 for a fault in the exchange with the
 * server, 0 when the last of those operations succeeded. Never waits for a
 * call under way; a host with several threads reads it right after its own
 * call returns. Changes nothing in the library. */
PLINKARD_API int PLINKARD_CALL fnGetErrorText(char* buffer, int size);

/* A host's progress function, called on the thread of the call under way
 * during every upload and download (the jobs' included): at the start, then
 * at most about ten times a second, and at the end. direction: 0 upload,
 * 1 download. done: file bytes moved so far, never falling (a block sent
 * again is not counted twice). total: the file's size for an upload; -1
 * for a download until its end, where it is done (a download that failed
 * ends with -1 still). Both are whole numbers in a double, exact far
 * beyond 4 GiB. resends: blocks sent or asked for again so far. A non-zero
 * return stops the call as fnCancel does. The function may not call the
 * library: such a call fails at once with -1 ([S6003]). */
typedef int(PLINKARD_CALL* PlinkardProgress)(int direction, double done, double total,
                                             int resends);

/* 16. Registers the progress function for every later transfer; a null
 * one stops the calls. 0. */
PLINKARD_API int PLINKARD_CALL fnSetProgress(PlinkardProgress progress);

/* 17. Stops the call that runs at this moment on another thread (or the
 * progress function's own call): it ends within about 200 ms with -30 and
 * an [S6004] text, an upload whose last packet had gone out with -31
 * ([S6005]: the server may have stored the file). A call still waiting for
 * the one under way, and the next call, are not touched. Never waits, takes
 * no lock: a signal handler may call it. 1 when a call was told to stop, 0
 * when none was running. */
PLINKARD_API int PLINKARD_CALL fnCancel(void);

#ifdef __cplusplus
}
#endif

#endif /* PLINKARD_H */
