/* A host's day with plinkard: pack two documents, log in to the server that
 * plinkard.ini names under key PIA, upload the package, fetch what the
 * server holds under the name INVOICES, log out, and unpack it.
 *
 *   usage: sample USER        (the password in the environment variable
 *                              PLINKARD_PASSWORD)
 *
 * It works in the current directory, which must hold plinkard.ini:
 *
 *   [main]
 *   PIA=192.0.2.10
 *
 * Exit status 0 when every step succeeded (no data waiting counts as
 * success), 1 otherwise. The activity log sample.log says what happened. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plinkard.h"

/* One InfoFile entry: the seven header fields at their widths (sender 39,
 * receiver 39, key 14, type 4, version 6, entry name 20, and "CC" with the
 * count of extra lines, 4 digits), the document's path, CR LF, then the
 * separator line. The file is written in binary mode, so the line ends stay
 * CR LF on every system. */
static void write_entry(FILE* info, const char* key, const char* name, const char* path) {
  fprintf(info, "%-39.39s%-39.39s%-14.14s%-4.4s%-6.6s%-20.20s%-6.6s%s\r\n*\r\n", "SHOPCO",
          "SUPPLIERCO", key, "ORDR", "D96A", name, "CC0000", path);
}

static int write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  fputs(text, f);
  return fclose(f) == 0 ? 0 : -1;
}

int main(int argc, char** argv) {
  const char* password = getenv("PLINKARD_PASSWORD");
  FILE* info;
  int r;

  if (argc != 2 || password == NULL) {
    fprintf(stderr, "usage: sample USER (password in PLINKARD_PASSWORD)\n");
    return 2;
  }

  /* Optional, but without it the status texts go nowhere. */
  if (fnLogFileDesc("sample.log") != 0) fprintf(stderr, "no activity log\n");

  /* The documents and the InfoFile that lists them. */
  if (write_file("order-4711.edi", "UNH+1+ORDERS:D:96A:UN'BGM+220+PO-4711'\n") != 0 ||
      write_file("order-4712.edi", "UNH+1+ORDERS:D:96A:UN'BGM+220+PO-4712'\n") != 0) {
    perror("sample: documents");
    return 1;
  }
  info = fopen("outgoing.info", "wb");
  if (info == NULL) {
    perror("sample: outgoing.info");
    return 1;
  }
  write_entry(info, "KEY00000004711", "ORDER4711", "order-4711.edi");
  write_entry(info, "KEY00000004712", "ORDER4712", "order-4712.edi");
  fputs("<<EOF>>\r\n", info);
  if (fclose(info) != 0) return 1;

  r = fnPackFile("outgoing.info", "outgoing.pkg");
  printf("fnPackFile: %d\n", r);
  if (r != 0) return 1; /* -5 to -8: nothing to send, no package left */

  r = fnOpenSocket(argv[1], password, 1); /* 1: key PIA */
  printf("fnOpenSocket: %d\n", r);
  if (r != 0) return 1; /* -9 wrong user or password, -10 no plinkard.ini, ... */

  r = fnSendFile("outgoing.pkg");
  printf("fnSendFile: %d\n", r);
  if (r == 0) {
    /* 0: invoices.pkg holds the whole file; 2: the server has nothing. On any
     * other result invoices.pkg is as it was before the call. */
    r = fnRecvFile("INVOICES", "invoices.pkg");
    printf("fnRecvFile: %d\n", r);
  }
  fnCloseSocket();
  if (r == 2) return 0;
  if (r != 0) return 1;

  /* Unpack into the current directory: each entry under its entry name, or
   * with .001, .002, ... behind it when that name is taken. invoices.lst
   * names every file written. */
  r = fnUnPackFile("invoices.pkg", "invoices.lst", ".", NULL, NULL);
  printf("fnUnPackFile: %d\n", r);
  return r == 0 ? 0 : 1;
}
