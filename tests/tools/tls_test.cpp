// plinkard and plinkard-server over TLS, each through its command line:
// the --tls options of every connecting command, -v naming the protocol,
// the server's --tls-* options and its answer to a plain client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/transfer_support.h"
#include "tools/tools_test.h"

#ifndef PLINKARD_MAKE_CERTS
#error "the build names tests/support/tls/make_certs.sh"
#endif

namespace plk::test {
namespace {

// The test certificates, made once per test program.
const fs::path& Certs() {
  // The static is set by the first call and kept for the whole process. The lambda returns a
  // value, so it can only use EXPECT: if the script fails, the first test to call reports it and
  // later ones get a path whose files may be missing.
  static const fs::path dir = [] {
    // The process id keeps test programs that run at the same time out of each other's folder.
    const fs::path d =
        fs::temp_directory_path() / ("plinkard-cli-certs-" + std::to_string(getpid()));
    // The single quotes keep paths with spaces in one piece for the shell.
    const std::string command =
        std::string("bash '") + PLINKARD_MAKE_CERTS + "' '" + d.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return d;
  }();
  return dir;
}

std::string Cert(const char* name) { return (Certs() / name).string(); }

// A copy of the server's key with the given mode.
std::string KeyWithMode(mode_t mode) {
  const fs::path path = Certs() / ("server-" + std::to_string(mode) + ".key");
  fs::copy_file(Certs() / "server.key", path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), mode);
  return path.string();
}

// A connecting command is put together as Join(Join(command, At()), Tls()). At() reads the running
// server's address, so the server must be started before the arguments are built.
class CliTlsTest : public ToolsTest {
 protected:
  // The extra options follow the certificate and key, so a test can add a client CA or a fault
  // without repeating the pair.
  void StartTlsServer(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--tls-cert", Cert("server.pem"), "--tls-key",
                                  Cert("server.key")};
    args.insert(args.end(), more.begin(), more.end());
    StartServer(args);
  }
  std::vector<std::string> Tls() const { return {"--tls", "--ca-file", Cert("ca.pem")}; }
  // The first list is taken by value and extended, so calls can be nested and the caller's lists
  // stay as they were.
  static std::vector<std::string> Join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST_F(CliTlsTest, SendAndRecvOverTlsAreByteExactAndVerboseNamesTheProtocol) {
  StartTlsServer();
  const Bytes data = Pattern(70000, 4);
  WriteFileBytes("up.bin", data);
  const Ran sent = Cli(Join(Join({"send", "up.bin", "-v"}, At()), Tls()));
  ASSERT_EQ(sent.status, 0) << Said(sent);
  // The text stops before the minor version, so TLSv1.2 and TLSv1.3 both match.
  EXPECT_NE(sent.err.find("plinkard: send: connected over TLSv1."), std::string::npos)
      << Said(sent);
  EXPECT_TRUE(server_->OnlyUpload() == data);
  // LogSays waits for the text, since the server may write it after the client has already exited.
  EXPECT_TRUE(server_->LogSays("client closed the TLS session (close_notify)"));

  server_->PutInOutbox("doc", data);
  const Ran got = Cli(Join(Join({"recv", "doc", "down.bin"}, At()), Tls()));
  ASSERT_EQ(got.status, 0) << Said(got);
  EXPECT_TRUE(ReadFileBytes("down.bin") == data);

  // A job makes its connection inside one call: -v still names the
  // protocol, once.
  server_->PutInOutbox("doc", data);
  const Ran job = Cli(Join(Join({"recv-edi", "doc", "edi.bin", "-v"}, At()), Tls()));
  ASSERT_EQ(job.status, 0) << Said(job);
  EXPECT_TRUE(ReadFileBytes("edi.bin") == data);
  const std::string line = "plinkard: recv-edi: connected over TLSv1.";
  // The second search starts behind the first match, so it finds only a repeated message.
  const std::size_t told = job.err.find(line);
  ASSERT_NE(told, std::string::npos) << Said(job);
  EXPECT_EQ(job.err.find("connected over", told + line.size()), std::string::npos) << Said(job);
}

// SIGHUP loads the certificate and key again from their paths: bad files
// leave the old ones serving, good ones serve the next connection.
TEST_F(CliTlsTest, HangUpReloadsTheCertificateAndKeepsTheOldWhenTheNewIsBad) {
  const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  auto put = [&](const char* name) {
    fs::copy_file(Cert((std::string(name) + ".pem").c_str()), cert,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(Cert((std::string(name) + ".key").c_str()), key,
                  fs::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0600);
  };
  put("server");
  StartServer({"--tls-cert", cert.string(), "--tls-key", key.string()});
  WriteFileBytes("up.bin", "hello");
  const std::vector<std::string> send = Join(Join({"send", "up.bin"}, At()), Tls());
  ASSERT_EQ(Cli(send).status, 0);

  // A key that is not the certificate's.
  fs::copy_file(Cert("client.key"), key, fs::copy_options::overwrite_existing);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(server_->LogSays("[server] cannot reload the TLS certificate and key: --tls-key " +
                               key.string()))
      << server_->Log();
  const Ran kept = Cli(send);
  EXPECT_EQ(kept.status, 0) << Said(kept);

  put("expired");
  server_->Signal(SIGHUP);
  ASSERT_TRUE(server_->LogSays("[server] TLS certificate " + cert.string() + " and key " +
                               key.string() + " reloaded"))
      << server_->Log();
  const Ran expired = Cli(send);
  EXPECT_EQ(expired.status, 8) << Said(expired);
  EXPECT_NE(expired.err.find("[S0024]:"), std::string::npos) << Said(expired);
}

TEST_F(CliTlsTest, ClientCertificatesAndKeyPasswordsComeFromFiles) {
  // With a client CA the server demands a certificate from the client. The first run offers none
  // and must fail with exit 8, the second differs only in its certificate options.
  StartTlsServer({"--tls-client-ca", Cert("client-ca.pem")});
  WriteFileBytes("up.bin", "hello");
  const Ran without = Cli(Join(Join({"send", "up.bin"}, At()), Tls()));
  EXPECT_EQ(without.status, 8) << Said(without);
  EXPECT_NE(without.err.find("[S0026]:"), std::string::npos) << Said(without);
  // A .p12 file can hold the certificate and its key together, so no --client-key is given.
  const Ran with = Cli(Join(Join({"send", "up.bin"}, At()),
                            Join(Tls(), {"--client-cert", Cert("client.p12"), "--key-password-file",
                                         Cert("client.pass")})));
  EXPECT_EQ(with.status, 0) << Said(with);
  // The password is nowhere in what plinkard printed.
  const std::string password = ReadFileBytes(Cert("client.pass"));
  EXPECT_EQ((with.out + with.err + without.err).find(password), std::string::npos);
}

TEST_F(CliTlsTest, EveryFailureIsToldWithItsText) {
  StartTlsServer();
  WriteFileBytes("up.bin", "hello");
  struct Row {
    std::vector<std::string> options;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {{}, 8, "[S0027]:connect to 127.0.0.1 server error : the server expects TLS"},
      {{"--tls"},
       8,
       "[S0023]:TLS to 127.0.0.1 server error : the server's certificate is not trusted"},
      {{"--tls", "--ca-file", Cert("ca.pem"), "--server-name", "edi.example.com"},
       8,
       "[S0025]:TLS to 127.0.0.1 server error : the server's certificate is not for "
       "edi.example.com"},
      {{"--ca-file", Cert("ca.pem")}, 2, "--ca-file needs --tls"},
      {{"--crl-file", Cert("crl-ca.pem")}, 2, "--crl-file needs --tls"},
      {{"--tls", "--ca-file", Cert("ca.pem"), "--crl-file", Cert("crl-other-ca.pem")},
       8,
       "[S0033]:TLS to 127.0.0.1 server error : the server's certificate is revoked or its "
       "revocation is not known : a certificate of the chain has no current CRL"},
      {{"--tls", "--client-key", Cert("client.key")}, 2, "--client-key needs --client-cert"},
  };
  for (const Row& row : rows) {
    const Ran r = Cli(Join(Join({"send", "up.bin"}, At()), row.options));
    EXPECT_EQ(r.status, row.status) << Said(r);
    EXPECT_NE(r.err.find(row.text), std::string::npos) << Said(r);
  }
  EXPECT_TRUE(server_->LogSays("the client does not speak TLS"));
}

TEST_F(CliTlsTest, TheServersRefusalAndDropWorkOverTls) {
  // The file has to need more than three packets, or the drop below would come too late to break
  // the upload.
  WriteFileBytes("up.bin", Pattern(10 * 1010, 6));
  StartTlsServer({"--reject-put"});
  const Ran refused = Cli(Join(Join({"send", "up.bin"}, At()), Tls()));
  EXPECT_EQ(refused.status, 9) << Said(refused);
  EXPECT_NE(refused.err.find("[S2002]:rejected from server"), std::string::npos) << Said(refused);
  // Stopping comes before the second start: StartServer builds the new server before it lets go of
  // the old one, so two would run over the same root folder and log.
  EXPECT_EQ(server_->Stop(), 0);

  StartTlsServer({"--drop-after", "3"});
  const Ran dropped = Cli(Join(Join({"send", "up.bin"}, At()), Tls()));
  // Which side notices first decides between a failed send (10), an upload
  // stopped by the listener (11) or a failed read (9).
  EXPECT_TRUE(dropped.status == 9 || dropped.status == 10 || dropped.status == 11) << Said(dropped);
  EXPECT_TRUE(server_->LogSays("closing the connection after 3 packets"));
}

// A wrong login that is answered late over TLS: the accept loop sends the
// refusal through the session it was handed, and the client reads it as
// the wrong password it is, not as a broken connection.
TEST_F(CliTlsTest, ALateRefusalOfAWrongLoginComesThroughTheSession) {
  WriteFileBytes("up.bin", Pattern(100, 6));
  StartTlsServer({"--login-delay", "300"});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Ran wrong = Cli(Join(Join({"send", "up.bin"}, At()), Tls()), Env("wrong"));
    EXPECT_EQ(wrong.status, 6) << Said(wrong);
    EXPECT_NE(wrong.err.find("[S0011]:UserId/Password Error"), std::string::npos) << Said(wrong);
  }
  EXPECT_TRUE(server_->LogSays("failure 2 from 127.0.0.1, answered after 300 ms"));
}

// A plain TCP connection to the server at address that says nothing.
int Silent(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The TLS handshake and the login share one deadline: a connection that
// sends nothing holds its slot for the login time-out only, so a client
// waiting for that slot is served within its queue wait.
TEST_F(CliTlsTest, ASilentConnectionHoldsItsSlotOnlyForTheLoginTimeOut) {
  StartTlsServer(
      {"--max-clients", "1", "--queue", "1", "--queue-wait", "8", "--login-timeout", "1"});
  const int held = Silent(server_->Address());
  ASSERT_TRUE(server_->LogSays("[#1] connection from"));
  WriteFileBytes("up.bin", "payload");
  const Ran sent = Cli(Join(Join({"send", "up.bin"}, At()), Tls()));
  EXPECT_EQ(sent.status, 0) << Said(sent);
  EXPECT_TRUE(server_->LogSays("[#1] no TLS hello in time"));
  EXPECT_EQ(server_->OnlyUpload(), "payload");
  ::close(held);
}

// A full server that refuses more TLS clients at once than it has refusal
// threads still completes each one's handshake and answers ERRPKT: the
// client learns that the server is busy, not that TLS failed.
TEST_F(CliTlsTest, EveryClientABusyServerRefusesLearnsItIsBusy) {
  StartTlsServer(
      {"--max-clients", "1", "--queue", "0", "--login-timeout", "4", "--queue-wait", "30"});
  std::vector<int> silent{Silent(server_->Address())};
  ASSERT_TRUE(server_->LogSays("[#1] connection from"));
  // Refused too, and silent: each holds a refusal's handshake for the
  // login time-out, longer than the clients below take to start.
  for (int i = 0; i < 6; ++i) silent.push_back(Silent(server_->Address()));
  ASSERT_TRUE(server_->LogSays("[#7] connection from"));
  WriteFileBytes("up.bin", "payload");
  std::vector<std::unique_ptr<Program>> clients;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{PLINKARD_CLI_EXE};
    for (const std::string& a : Join(Join({"send", "up.bin"}, At()), Tls())) args.push_back(a);
    clients.push_back(std::make_unique<Program>(args, Env()));
  }
  for (auto& p : clients) {
    EXPECT_EQ(p->Wait(), 6) << p->Err();
    EXPECT_NE(p->Err().find("wrong user id or password, or the server is busy"), std::string::npos)
        << p->Err();
  }
  EXPECT_TRUE(server_->LogSays("its refusal waits for a turn"));
  for (const int fd : silent) ::close(fd);
}

TEST_F(CliTlsTest, TheServersTlsOptionsGoTogether) {
  std::vector<std::string> base{PLINKARD_SERVER_EXE,
                                "--root",
                                (dir_ / "root").string(),
                                "--users",
                                (dir_ / "users").string(),
                                "--listen",
                                "127.0.0.1:0"};
  WriteUsersFile(dir_ / "users", "alice:secret\n");
  struct Row {
    std::vector<std::string> options;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {{"--tls-cert", Cert("server.pem")}, 2, "--tls-cert and --tls-key go together"},
      {{"--tls-key", Cert("server.key")}, 2, "--tls-cert and --tls-key go together"},
      {{"--tls-client-ca", Cert("client-ca.pem")}, 2, "--tls-client-ca needs --tls-cert"},
      // No restart cures these: a service manager must not retry them.
      {{"--tls-cert", Cert("server.pem"), "--tls-key", Cert("client.key")}, 2, "--tls-key "},
      {{"--tls-cert", Cert("ca.key"), "--tls-key", Cert("server.key")}, 2, "--tls-cert "},
      {{"--tls-cert", Cert("server.pem"), "--tls-key", KeyWithMode(0644)},
       2,
       "others may read or write the private key"},
      {{"--tls-cert", Cert("server.pem"), "--tls-key", KeyWithMode(0606)},
       2,
       "others may read or write the private key"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = base;
    args.insert(args.end(), row.options.begin(), row.options.end());
    Program p(args);
    EXPECT_EQ(p.Wait(), row.status) << p.Err();
    EXPECT_NE(p.Err().find(row.text), std::string::npos) << p.Err();
  }
}

// A key its group may read, as Debian's ssl-cert group keeps them, is
// taken; an address that cannot be bound is a fault a later start may not
// have, unlike the rows above: status 1.
TEST_F(CliTlsTest, AGroupReadableKeyIsTakenAndABindFailureMayBeRetried) {
  StartTlsServer();
  const std::string taken = server_->Address();
  WriteUsersFile(dir_ / "users", "alice:secret\n");
  Program busy({PLINKARD_SERVER_EXE, "--root", (dir_ / "root2").string(), "--users",
                (dir_ / "users").string(), "--listen", taken, "--tls-cert", Cert("server.pem"),
                "--tls-key", KeyWithMode(0640)});
  EXPECT_EQ(busy.Wait(), 1) << busy.Err();
  EXPECT_NE(busy.Err().find("cannot listen on " + taken), std::string::npos) << busy.Err();
}

struct SuiteCase {
  const char* client_list;  // what the client offers, TLS 1.2 at most
  bool accepted;
};

void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.client_list; }

class ServerSuites : public CliTlsTest, public ::testing::WithParamInterface<SuiteCase> {
 protected:
  // The suite a TLS 1.2 handshake with the server settles on, "" when
  // there is none.
  std::string Handshake(const char* list) {
    const std::string address = server_->Address();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return "no connection";
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, list);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string suite;
    if (SSL_connect(ssl) == 1) suite = SSL_get_cipher_name(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return suite;
  }
};

// Over TLS 1.2 the server takes forward-secret suites only (no static RSA
// key exchange, no SHA-1 MAC), and keeps ECDHE-RSA with AES-CBC and
// SHA-384 for clients without ECDHE-RSA-GCM.
TEST_P(ServerSuites, OnlyForwardSecretOnesAreTaken) {
  StartTlsServer();
  const std::string suite = Handshake(GetParam().client_list);
  if (GetParam().accepted) {
    EXPECT_FALSE(suite.empty());
  } else {
    EXPECT_EQ(suite, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ServerSuites,
    ::testing::Values(SuiteCase{"AES128-SHA:@SECLEVEL=0", false},
                      SuiteCase{"AES128-GCM-SHA256:AES256-GCM-SHA384", false},
                      SuiteCase{"AES256-SHA256:@SECLEVEL=0", false},
                      SuiteCase{"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:@SECLEVEL=0", false},
                      SuiteCase{"ECDHE-RSA-AES128-SHA256", false},
                      SuiteCase{"ECDHE-RSA-AES256-SHA384", true},
                      SuiteCase{"ECDHE-RSA-AES128-GCM-SHA256", true},
                      SuiteCase{"ECDHE-RSA-CHACHA20-POLY1305", true}));

// A client that offers everything, CBC first, gets an AEAD suite: the
// server's order decides.
TEST_F(ServerSuites, AnAeadSuiteComesFirst) {
  StartTlsServer();
  const std::string suite =
      Handshake("ECDHE-RSA-AES256-SHA384:AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0");
  EXPECT_NE(suite.find("GCM"), std::string::npos) << suite;
}

}  // namespace
}  // namespace plk::test
