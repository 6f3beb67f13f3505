// requests: exercises every request of the database once against a running
// server and prints what it sends and what comes back.
#include <fmt/format.h>
#include <quarvel/client.h>

#include <cstdio>

#include "platform/flags.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "send_requests.h"

// Takes the server's address from the INI file, opens one connection and hands it to sendRequests,
// which runs the whole sequence on it and leaves it open for main to close. Failures to read the
// file or to connect end the program before any request is sent.
int main(int argc, char** argv) {
  using namespace quarvel;
  FlagSet flags(argv[0]);
  std::string* configPath = flags.String("c", "requests.ini", "path to *.ini config file");
  flags.SetUsage([&] {
    flags.Output() << "Quarvel project. Example requests. Version: 1.0\n"
                   << "\nrequests.ini example:\n\ndatabaseAddr    = :12345\n\n"
                   << fmt::format("Usage:\n\t{} -c path/to/config.ini\n\n", argv[0]);
    flags.PrintDefaults();
  });
  ParseResult parsed = flags.Parse(argc, argv);
  // Parse decides the exit code when the command line ends the run here.
  if (!parsed.ok()) return parsed.exit_code();

  auto ini = ReadIniFile(*configPath);
  if (!ini) Fatal(ini.error().message());
  std::string addr = ini->GetString("databaseAddr");

  auto conn = client::Connection::Connect(addr);
  if (!conn) Fatalf("client.Connect({}): {}\n", addr, conn.error().Text());
  fmt::print("Connected to database\n");
  requests::sendRequests(*conn);
  conn->Close();
  return 0;
}
