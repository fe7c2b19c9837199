// Every status and log text of the library, in one table, each fixed to the
// byte (blanks and line ends included: hosts and their operators grep the
// activity log for them). A failure text starts with
// "[S", four digits and "]:"; the first digit names the area. Informational
// texts carry no code.
//
// Add a text by adding an enumerator and its row at the same position;
// tests/status walks the table.
#pragma once

#include <cstddef>

namespace plk {

enum class Msg : int {
  // Area 0: connection and login.
  kStartupFailed,
  kOpenSocketFailed,
  kNonBlockFailed,
  kHostNotFound,
  kHostLookupError,
  kConnectError,
  kSelectFailed,
  kWriteUnavailable,
  kLoginSendFailed,
  kNoCorrectResponse,
  kLoginRejected,
  kConnectSuccess,
  kLoginNoArgument,
  kTlsSettings,
  kTlsSetup,
  kTlsCaFile,
  kTlsClientCert,
  kTlsClientKey,
  kTlsKeyPassword,
  kTlsSocket,
  kTlsTimedOut,
  kTlsNotTls,
  kTlsPeerClosed,
  kTlsHandshake,
  kTlsUntrusted,
  kTlsExpired,
  kTlsNameMismatch,
  kTlsClientCertRefused,
  kTlsExpected,
  kLoginUserTooLong,
  kTlsAmbiguousAddress,
  kServerEmpty,
  kIniNotFound,
  kIniBadSelector,
  kIniNoAddress,
  kCloseNoConnection,
  kCloseFailed,
  kTlsCrlFile,
  kTlsRevoked,

  // Area 1: sending a file.
  kSendOpenFailed,
  kPutSendFailed,
  kPacketSendFailed,
  kListenerWaitFailed,
  kSendReadFailed,
  kListenerStartFailed,
  kSendNotAFile,

  // Area 2: reading from the server.
  kReadWaitFailed,
  kReadRecvFailed,
  kReadPeerClosed,
  kReadyTooShort,
  kRejectedFromServer,
  kNoFinalAnswer,
  kRecvCreateFailed,
  kRecvTokenShort,
  kRecvRejected,
  kRecvUnknownToken,
  kRequestTooLong,
  kRecvWriteFailed,
  kRecvNoTempName,
  kRecvTempFolderRefused,
  kQualifierTooLong,
  kReceiveDataSize,
  kResendNumberMissing,
  kResendWithoutProgress,
  kTalkAfterLast,
  kRecvSendFailed,
  kRecvConfirmFailed,
  kRecvPacketCut,
  kRecvNoProgress,
  kRecvPlaceFailed,
  kRecvNoArgument,
  kJobNoRequestName,
  kRecvNotDurable,
  kRecvNoReader,
  kRecvEmptyPath,
  kNoDataMovedAside,
  kNoDataNotMovedAside,
  kNoDataWriteFailed,

  // Area 3: unpacking.
  kUnpackOpenPackage,
  kUnpackCreateListing,
  kUnpackReadFailed,
  kUnpackBadTrailer,
  kUnpackDataFormat,
  kUnpackBadHeader,
  kUnpackCreateEntry,
  kUnpackWriteFailed,
  kUnpackFileSize,
  kUnpackOpenPackageCompressed,
  kUnpackCreateEntryCompressed,
  kUnpackBadTrailerCompressed,
  kUnzipFailed,
  kUnpackNoTempName,
  kUnpackTempFolderRefused,
  kListingIsPackage,
  kJobNoListing,
  kJobNoTargetFolder,
  kJobListingFolderMissing,
  kJobListingUnwritable,
  kJobTargetFolderMissing,
  kJobTargetFolderUnwritable,
  kJobPackageKept,
  kTempLeftoverRemoved,
  kLeftoverPackage,
  kTempFolderUnwritable,
  kTempFolderGone,
  kUnpackNoArgument,

  // Area 4: packing, compressing, merging.
  kPackOpenInfoFile,
  kPackOpenEntry,
  kPackReadEntry,
  kPackCreatePackage,
  kPackWriteData,
  kPackHeaderError,
  kPackExtraCountError,
  kPackInfoFileRead,
  kPackNoSeparator,
  kPackFileSize,
  kPackLineEndNotCrLf,
  kPackLineUnended,
  kMergeCreateOutput,
  kMergeOpenItem,
  kMergeReadItem,
  kMergeListRead,
  kMergeNoSeparator,
  kMergeWriteFailed,
  kMergeFileSize,
  kCompressFailed,
  kPackNoTempName,
  kPackTempFolderRefused,
  kOutputIsInfoFile,
  kOutputIsListed,
  kJobNoArgument,
  kMergeLineCut,
  kMergeLineUnended,
  kFlagWriteFailed,
  kPackNoArgument,
  kMergeNoArgument,

  // Area 5: dial-up.
  kDialLoadFailed,
  kDialNoDialFunction,
  kDialFailedNoText,
  kDialFailed,
  kDialFailedEntry,
  kDialTextTooLong,
  kDialTextMissing,
  kHangUpFailed,
  kHangUpNoFunction,

  // Area 6: the library itself: the activity log, and calls it refuses.
  kLogNoPath,
  kLogOpenFailed,
  kCallRefused,
  kCancelled,
  kCancelledAfterLast,

  kCount
};

struct MessageFormat {
  Msg id;
  const char* format;
};

inline constexpr MessageFormat kMessages[] = {
    {Msg::kStartupFailed, "[S0001]:Startup Socket driver failed : %s \n"},
    {Msg::kOpenSocketFailed, "[S0002]:Open Socket failed : %s \n"},
    {Msg::kNonBlockFailed, "[S0003]:change socket to non-block mode failed : %s\n"},
    {Msg::kHostNotFound, "[S0004]:this host name not found : %s\n"},
    {Msg::kHostLookupError, "[S0005]:get %s host name error : %s \n"},
    {Msg::kConnectError, "[S0006]:connect to %s server error : %s\n"},
    {Msg::kSelectFailed, "[S0007]:Select socket failed : %s \n"},
    {Msg::kWriteUnavailable,
     "[S0008]:connect to %s server error : can't send data, write unavailable. \n"},
    {Msg::kLoginSendFailed, "[S0009]:Send data to %s server error : %s \n"},
    {Msg::kNoCorrectResponse, "[S0010]:no correctly response from %s server \n"},
    {Msg::kLoginRejected, "[S0011]:UserId/Password Error \n"},
    {Msg::kConnectSuccess, "connect to %s success\n"},
    {Msg::kLoginNoArgument, "[S0012]:no user id, password or server address given\n"},
    // TLS: the settings of the ini section named, then the handshake with
    // the server named. The detail after the last colon is the TLS layer's
    // own reason; none of these texts ever holds a password or a key.
    {Msg::kTlsSettings, "[S0013]:TLS settings of %s error : the value of %s cannot be used\n"},
    {Msg::kTlsSetup, "[S0014]:TLS to %s server error : TLS cannot be set up : %s\n"},
    {Msg::kTlsCaFile, "[S0015]:TLS to %s server error : the CA file %s cannot be used : %s\n"},
    {Msg::kTlsClientCert,
     "[S0016]:TLS to %s server error : the client certificate %s cannot be used : %s\n"},
    // The same, when the key is a file of its own and it is at fault.
    {Msg::kTlsClientKey,
     "[S0016]:TLS to %s server error : the client key %s cannot be used : %s\n"},
    {Msg::kTlsKeyPassword,
     "[S0017]:TLS to %s server error : the key password file %s cannot be read\n"},
    {Msg::kTlsSocket, "[S0018]:TLS to %s server error : %s\n"},
    {Msg::kTlsTimedOut,
     "[S0019]:TLS to %s server error : no TLS handshake within the connect time-out\n"},
    {Msg::kTlsNotTls, "[S0020]:TLS to %s server error : the server does not speak TLS : %s\n"},
    {Msg::kTlsPeerClosed,
     "[S0021]:TLS to %s server error : the server closed the connection in the handshake\n"},
    {Msg::kTlsHandshake, "[S0022]:TLS to %s server error : handshake failed : %s\n"},
    {Msg::kTlsUntrusted,
     "[S0023]:TLS to %s server error : the server's certificate is not trusted : %s\n"},
    {Msg::kTlsExpired,
     "[S0024]:TLS to %s server error : the server's certificate is expired or not yet valid : "
     "%s\n"},
    {Msg::kTlsNameMismatch,
     "[S0025]:TLS to %s server error : the server's certificate is not for %s : %s\n"},
    {Msg::kTlsClientCertRefused,
     "[S0026]:TLS to %s server error : the server refused or wanted a client certificate : "
     "%s\n"},
    // A plain connection whose login answer is a TLS record.
    {Msg::kTlsExpected, "[S0027]:connect to %s server error : the server expects TLS\n"},
    // Refused before anything is sent: cut, it would log in as another user.
    {Msg::kLoginUserTooLong, "[S0028]:user id longer than %d characters : %s\n"},
    // An address the connection and the certificate check would read as
    // different addresses; nothing of TLS was sent.
    {Msg::kTlsAmbiguousAddress,
     "[S0029]:TLS to %s server error : the address %s can be read two ways : write it as four "
     "decimal numbers\n"},
    // An empty text would name no server, and some systems read it as the
    // local machine: refused before anything is sent, like a missing one.
    {Msg::kServerEmpty,
     "[S0030]:the server address is empty : give 127.0.0.1 for the local machine\n"},
    // What fnGetErrorText reports for the failures of the connection that
    // set no ErrorText (and for which ErrorText and the log stay as they
    // were): the ini file missing, no key for the selector or no address
    // under it, a close without a connection or a failed shutdown.
    {Msg::kIniNotFound,
     "[S0050]:no readable plinkard.ini in the current directory or beside the program\n"},
    {Msg::kIniBadSelector, "[S0051]:address selector %d is not 1 to 4\n"},
    {Msg::kIniNoAddress, "[S0052]:no server address under the key %s in %s\n"},
    {Msg::kCloseNoConnection, "[S0053]:no connection to close\n"},
    {Msg::kCloseFailed, "[S0054]:close the connection error : %s\n"},
    // Revocation, with a CRL file named.
    {Msg::kTlsCrlFile, "[S0032]:TLS to %s server error : the CRL file %s cannot be used : %s\n"},
    {Msg::kTlsRevoked,
     "[S0033]:TLS to %s server error : the server's certificate is revoked or its revocation "
     "is not known : %s\n"},

    {Msg::kSendOpenFailed, "[S1010]:open %s file error:%s"},
    {Msg::kPutSendFailed, "[S1011]:send data to server error : %s\n"},
    {Msg::kPacketSendFailed, "[S1011]:send data to server error %s\n"},
    {Msg::kListenerWaitFailed, "[S1012]:send data error : %s\n"},
    {Msg::kSendReadFailed, "[S1013]:read %s file error:%s\n"},
    {Msg::kListenerStartFailed, "[S1014]:start the acknowledgement thread error : %s\n"},
    // A pipe or a device (/dev/zero, a FIFO, NUL) has no end that an upload
    // could rely on: refused before anything is sent.
    {Msg::kSendNotAFile, "[S1015]:refused : %s is not a regular file\n"},

    {Msg::kReadWaitFailed, "[S2100]:read socket failed : %s\n"},
    {Msg::kReadRecvFailed, "[S2102]:read socket failed : %s\n"},
    {Msg::kReadPeerClosed, "[S2103]:read socket failed \n"},
    {Msg::kReadyTooShort, "[S2001]:read data and the data length too short\n"},
    {Msg::kRejectedFromServer, "[S2002]:rejected from server\n"},
    {Msg::kNoFinalAnswer, "[S2003]:no answer from server after the last packet\n"},
    {Msg::kRecvCreateFailed, "[S2010]:create %s file error:%s\n"},
    {Msg::kRecvTokenShort, "[S2011]:read data error, maybe this line busy!!\n"},
    {Msg::kRecvRejected, "[S2012]:rejected by the server\n"},
    {Msg::kRecvUnknownToken, "[S2013]:rejected by the server\n"},
    {Msg::kRequestTooLong, "[S2014]:request name too long : %s\n"},
    {Msg::kRecvWriteFailed, "[S2015]:write %s file error:%s\n"},
    {Msg::kRecvNoTempName, "[S2016]:no free temporary name for %s in the current directory\n"},
    {Msg::kRecvTempFolderRefused, "[S2016]:no temporary name for %s can be made : %s : %s\n"},
    // Names the limit and the qualifier as given; nothing was sent.
    {Msg::kQualifierTooLong, "[S2017]:qualifier longer than %d characters : %s\n"},
    {Msg::kReceiveDataSize, "receive data : total data size = %lld\n"},
    // The upload's listener: a resend request whose block number did not
    // follow, and a server that keeps asking without taking anything more.
    {Msg::kResendNumberMissing, "[S2004]:resend request from server without its block number\n"},
    {Msg::kResendWithoutProgress,
     "[S2005]:server keeps asking for block %u again, upload given up after %d requests\n"},
    // After the LASTXX packet: neither a confirmation nor a block it can have.
    {Msg::kTalkAfterLast,
     "[S2006]:server talks after the last packet without confirming it, upload given up "
     "after %u bytes\n"},
    // A download's own message, or its resend request, did not go out.
    {Msg::kRecvSendFailed, "[S2018]:send data to server error : %s\n"},
    // The file is whole at its path; only the server was not told.
    {Msg::kRecvConfirmFailed,
     "[S2019]:%s received whole, but the confirmation could not be sent : %s\n"},
    {Msg::kRecvPacketCut, "[S2020]:read data error, a packet stopped after %d of %d bytes\n"},
    {Msg::kRecvNoProgress,
     "[S2021]:block %lu did not come after %d damaged or out-of-order packets\n"},
    // The received file could not take the place of the output path, which
    // keeps what it held.
    {Msg::kRecvPlaceFailed, "[S2022]:put the received file in place as %s error:%s\n"},
    {Msg::kRecvNoArgument, "[S2023]:no request name or no output path given\n"},
    // What a receive-and-unpack job checks before it logs in, so that a
    // delivery is never fetched into a place where it cannot be unpacked.
    {Msg::kJobNoRequestName, "[S2024]:no request name given\n"},
    // The received file took the output's place, but the folder's names
    // could not be written through to the device; the server was not told.
    {Msg::kRecvNotDurable,
     "[S2025]:%s received whole, but its folder could not be flushed to the disk, not "
     "confirmed : %s\n"},
    // A FIFO at the output path that no process has open for reading: the
    // download would wait for one for ever. Nothing was sent.
    {Msg::kRecvNoReader, "[S2026]:%s is a pipe that nobody reads\n"},
    {Msg::kRecvEmptyPath, "[S2027]:the output path is empty\n"},
    // "No data" at an output path that already holds a file (a document
    // delivered before, when a job is run again): the file is moved to a
    // free name beside it first, and the log says where.
    {Msg::kNoDataMovedAside, "%s held a file, which is kept as %s\n"},
    {Msg::kNoDataNotMovedAside,
     "[S2028]:%s holds a file that cannot be moved aside, the no-data record is not written : "
     "%s\n"},
    {Msg::kNoDataWriteFailed, "[S2029]:the no-data record cannot be written as %s : %s\n"},
    // Sizes in the three size lines are long long, so a file of 2 GiB or more
    // is logged with its real size; below that the digits are those of a
    // 32-bit count.
    {Msg::kUnpackOpenPackage, "[S3001]:open %s file error:%s\n"},
    {Msg::kUnpackCreateListing, "[S3001]:create %s infofile error:%s\n"},
    {Msg::kUnpackReadFailed, "[S3005]:read data from %s file error:%s\n"},
    {Msg::kUnpackBadTrailer, "parse trailer data error"},
    {Msg::kUnpackDataFormat, "[S3005]:data format error\n"},
    {Msg::kUnpackBadHeader, "[S3002]:parse header data error\n"},
    {Msg::kUnpackCreateEntry, "[S3001]:create %s infofile error:%s"},
    {Msg::kUnpackWriteFailed, "[S3006]:write data to %s file error:%s\n"},
    {Msg::kUnpackFileSize, "receive %s file : file size = %lld bytes\n"},
    // Compressed unpacking words these four its own way.
    {Msg::kUnpackOpenPackageCompressed, "[S3001]:open %s file error:%s"},
    {Msg::kUnpackCreateEntryCompressed, "[S3001]:create %s infofile error:%s\n"},
    {Msg::kUnpackBadTrailerCompressed, "[S3030]parse trailer data error\n"},
    {Msg::kUnzipFailed, "[S3100]: Unzip %s file error:%s"},
    {Msg::kUnpackNoTempName, "[S3101]:no free temporary name for %s in the current directory\n"},
    {Msg::kUnpackTempFolderRefused, "[S3101]:no temporary name for %s can be made : %s : %s\n"},
    // Refused before the listing was created over the package.
    {Msg::kListingIsPackage, "[S3102]:refused : the listing %s is the package %s itself\n"},
    {Msg::kJobNoListing, "[S3103]:no listing path given\n"},
    {Msg::kJobNoTargetFolder, "[S3104]:no target folder given\n"},
    {Msg::kJobListingFolderMissing,
     "[S3105]:the folder %s of the listing %s does not exist : %s\n"},
    {Msg::kJobListingUnwritable, "[S3106]:the listing %s cannot be written : %s\n"},
    {Msg::kJobTargetFolderMissing, "[S3107]:the target folder %s does not exist : %s\n"},
    {Msg::kJobTargetFolderUnwritable, "[S3108]:the target folder %s cannot be written : %s\n"},
    // A log entry after a received package did not unpack: the file an
    // operator unpacks by hand (with fnUnPackFile).
    {Msg::kJobPackageKept, "the received package is kept as %s\n"},
    // A killed run's copy under a temporary name that is needed again.
    {Msg::kTempLeftoverRemoved, "removed %s, a temporary file that an earlier run left\n"},
    // Listed before a download, so that a package an earlier run received
    // and did not unpack is not forgotten.
    {Msg::kLeftoverPackage,
     "%s (%lld bytes) was received by an earlier run and not unpacked; it may be the only "
     "copy of a delivered package : unpack it with plinkard unpack %s LISTING --dir FOLDER "
     "(add --gzip for a package of compressed entries)\n"},
    // Why no temporary name can be made, for the texts above and below.
    {Msg::kTempFolderUnwritable, "the current directory cannot be written"},
    {Msg::kTempFolderGone, "the current directory is gone"},
    // Reported through fnGetErrorText only (ErrorText stays as it was).
    {Msg::kUnpackNoArgument, "[S3050]:no package path or no listing path given\n"},

    {Msg::kPackOpenInfoFile, "[S4001]:open InfoFile %s error : %s\n"},
    {Msg::kPackOpenEntry, "[S4001]:open %s file error : %s\n"},
    {Msg::kPackReadEntry, "[S4002]:read data from %s file error : %s\n"},
    {Msg::kPackCreatePackage, "[S4001]:Create file %s error : %s\n"},
    {Msg::kPackWriteData, "[S4003]:write data to %s file error : %s\n"},
    {Msg::kPackHeaderError, "[S4002]:The header error in InfoFile %s \n"},
    {Msg::kPackExtraCountError, "[S4002]:The extra line count error in InfoFile %s \n"},
    {Msg::kPackInfoFileRead, "[S4002]:read data from %s infofile error : %s\n"},
    {Msg::kPackNoSeparator, "[S4009]:the formated error ,need '*' in the  %s infofile \n"},
    {Msg::kPackFileSize, "pack %s file : File Size = %lld bytes\n"},
    // An entry line that does not end in CR LF: saved with LF alone, or too
    // long for the line buffer, cut by a NUL, or the last line without an end.
    {Msg::kPackLineEndNotCrLf,
     "[S4010]:read %s InfoFile error : an entry line ends in LF alone, the lines must end in CR "
     "LF\n"},
    {Msg::kPackLineUnended,
     "[S4011]:read %s InfoFile error : an entry line is longer than %d bytes, holds a NUL or "
     "has no line end\n"},
    {Msg::kMergeCreateOutput, "[S4001]:create %s file error : %s\n"},
    {Msg::kMergeOpenItem, "[S4002]:Create %s file error : %s\n"},
    {Msg::kMergeReadItem, "[S4004]:read %s file error : %s\n"},
    {Msg::kMergeListRead, "[S4005]:read %s InfoFile error : %s\n"},
    {Msg::kMergeNoSeparator, "[S4006]:read %s InfoFile protocal error : no '*'\n"},
    {Msg::kMergeWriteFailed, "[S4003]:write %s file error : %s\n"},
    {Msg::kMergeFileSize, "merge %s file : File Size = %lld bytes\n"},
    {Msg::kCompressFailed, "[S4103]:compress %s file error : %s\n"},
    {Msg::kPackNoTempName, "[S4104]:no free temporary name for %s in the current directory\n"},
    {Msg::kPackTempFolderRefused, "[S4104]:no temporary name for %s can be made : %s : %s\n"},
    // Packing or merging refused: the output (named first) is one of its
    // own inputs, which writing it would destroy or copy into itself.
    {Msg::kOutputIsInfoFile, "[S4105]:refused : %s is the InfoFile %s itself\n"},
    {Msg::kOutputIsListed, "[S4106]:refused : %s is listed as %s in its own InfoFile\n"},
    // A job's own argument (the transfer mode, the qualifier) is missing.
    {Msg::kJobNoArgument, "[S4107]:no %s given\n"},
    // A list line that the merge cannot take as a path: cut by the line
    // buffer, or without its line end (the last line, or one cut by a NUL).
    {Msg::kMergeLineCut, "[S4007]:read %s InfoFile error : a line is longer than %d bytes\n"},
    {Msg::kMergeLineUnended,
     "[S4008]:read %s InfoFile error : a line has no line end or holds a NUL\n"},
    // A log entry only: the job's result and ErrorText stay those of the
    // job, but a host waiting for the flag would otherwise wait for ever.
    {Msg::kFlagWriteFailed, "[S4108]:the flag file %s cannot be written : %s\n"},
    // Reported through fnGetErrorText only (ErrorText stays as it was).
    {Msg::kPackNoArgument, "[S4050]:no InfoFile or no package path given\n"},
    {Msg::kMergeNoArgument, "[S4051]:no list or no output path given\n"},

    {Msg::kDialLoadFailed,
     "[S5111]:Please set Dial-up, load library \"Rasapi32.dll\" is error : %s \n"},
    {Msg::kDialNoDialFunction, "[S5102]:Dial-up error : %s\n"},
    {Msg::kDialFailedNoText, "[S5102]:Dial-up error!!\n"},
    // The platform's text for the dial error follows directly.
    {Msg::kDialFailed, "[S5101]:Dial-up error:"},
    // The S5101 text as its log entry, which ends its line.
    {Msg::kDialFailedEntry, "%s\n"},
    // Names the field, never its content (it may be the password).
    {Msg::kDialTextTooLong, "[S5103]:Dial-up error : %s is longer than %d characters\n"},
    {Msg::kDialTextMissing, "[S5104]:Dial-up error : no %s given\n"},
    {Msg::kHangUpFailed, "Hang up error!!"},
    // Reported through fnGetErrorText only (ErrorText stays as it was).
    {Msg::kHangUpNoFunction,
     "[S5150]:Hang-up error : the remote-access library has no hang-up function\n"},

    // Reported through fnGetErrorText only: the log itself failed, and a
    // failure to open it has no log to go to.
    {Msg::kLogNoPath, "[S6001]:no activity log path given\n"},
    {Msg::kLogOpenFailed, "[S6002]:open the activity log %s error:%s\n"},
    // A call made on a thread inside the call that thread is running (from
    // a callback): waiting for the lock would wait for ever. The state of
    // the call under way is left alone.
    {Msg::kCallRefused, "[S6003]:%s refused : called from inside %s on the same thread\n"},
    // fnCancel, or a progress function that asked to stop.
    {Msg::kCancelled, "[S6004]:%s stopped by the host\n"},
    // The last packet had gone out: the server may have stored the file.
    {Msg::kCancelledAfterLast,
     "[S6005]:%s stopped by the host after its last packet: the server may have stored the file\n"},
};

static_assert(sizeof kMessages / sizeof kMessages[0] == static_cast<std::size_t>(Msg::kCount),
              "every Msg needs its row");

constexpr bool MessagesInOrder() {
  for (std::size_t i = 0; i < sizeof kMessages / sizeof kMessages[0]; ++i) {
    if (static_cast<std::size_t>(kMessages[i].id) != i) return false;
  }
  return true;
}
static_assert(MessagesInOrder(), "rows must follow the enumerators' order");

constexpr const char* MessageFormatOf(Msg id) {
  return kMessages[static_cast<std::size_t>(id)].format;
}

}  // namespace plk
