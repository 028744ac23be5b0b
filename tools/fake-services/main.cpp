// fake-services: loopback stand-ins of the identity service (authorize, token endpoint with
// PKCE and refresh), the checklist web service's profile, account sync and admin-access
// endpoints, the sheets and projects lists of the recents pull and the previsualisation API's
// cloud saves, scriptable over /__control/... . Prints its port on the first line of stdout. A
// second listener stands in for the user's Ollama server (port --ollama-port, any free one by
// default, in /__control/state).
//
//   fake-services [--port N] [--ollama-port N] [--client-id ID] [--audience URL] [--watch-stdin]
//   fake-services --follow URL
//
// --watch-stdin ends the program when its standard input closes, so that a test that dies
// leaves no server behind. --follow is the browser's half of a sign-in: it requests URL
// (an authorize page of a running fake) and prints where the page redirects to.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "FakeServices.h"
#include "GravellionRoutes.h"
#include "LumtaraRoutes.h"
#include "OllamaRoutes.h"
#include "RecentsRoutes.h"
#include "UpdateRoutes.h"

namespace {

int follow(const std::string& url) {
  auto schemeEnd = url.find("://");
  auto pathStart = schemeEnd == std::string::npos ? std::string::npos : url.find('/', schemeEnd + 3);
  if (pathStart == std::string::npos) {
    std::fprintf(stderr, "fake-services: cannot follow %s\n", url.c_str());
    return 2;
  }
  httplib::Client client(url.substr(0, pathStart));
  client.set_follow_location(false);
  auto result = client.Get(url.substr(pathStart));
  if (!result || result->status < 300 || result->status > 399 || !result->has_header("Location")) {
    std::fprintf(stderr, "fake-services: %s did not redirect\n", url.c_str());
    return 1;
  }
  std::printf("%s\n", result->get_header_value("Location").c_str());
  return 0;
}

}  // namespace

// An exception past the arguments ends the program with the runtime's report of it.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--follow") return follow(argv[2]);
  int port = 0;
  int ollamaPort = 0;
  bool watchStdin = false;
  fake::State state;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake-services: %s needs a value\n", arg.c_str());
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
      }
      return argv[++i];
    };
    if (arg == "--port") port = std::stoi(next());
    else if (arg == "--ollama-port") ollamaPort = std::stoi(next());
    else if (arg == "--client-id") state.clientID = next();
    else if (arg == "--audience") state.audience = next();
    else if (arg == "--watch-stdin") watchStdin = true;
    else {
      std::fprintf(stderr, "fake-services: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  fake::installIdentityRoutes(server, state);
  fake::installWebRoutes(server, state);
  fake::registerGravellionRoutes(server, state);
  fake::registerRecentsRoutes(server, state);
  fake::registerLumtaraRoutes(server, state);
  fake::registerUpdateRoutes(server, state);
  // Checkpoint uploads run to 64 MiB.
  server.set_payload_max_length(128 * 1024 * 1024);
  fake::installControlRoutes(server, state);
  auto ollama = std::make_shared<fake::OllamaFake>();
  fake::registerOllamaControlRoutes(server, ollama);
  httplib::Server ollamaServer;
  ollamaServer.new_task_queue = [] { return new httplib::ThreadPool(32); };
  fake::registerOllamaRoutes(ollamaServer, ollama);
  int ollamaBound = ollamaPort == 0 ? ollamaServer.bind_to_any_port("127.0.0.1")
                                    : (ollamaServer.bind_to_port("127.0.0.1", ollamaPort) ? ollamaPort : -1);
  if (ollamaBound <= 0) {
    std::fprintf(stderr, "fake-services: cannot listen on 127.0.0.1:%d\n", ollamaPort);
    return 1;
  }
  state.ollamaPort = ollamaBound;

  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "fake-services: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  state.base = "http://127.0.0.1:" + std::to_string(bound);
  std::thread ollamaThread([&ollamaServer] { ollamaServer.listen_after_bind(); });
  std::printf("%d\n", bound);
  std::fflush(stdout);

  std::thread watcher;
  if (watchStdin) {
    watcher = std::thread([&server] {
      char buffer[256];
      while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
      }
      server.stop();
    });
  }
  server.listen_after_bind();
  ollamaServer.stop();
  ollamaThread.join();
  if (watcher.joinable()) watcher.join();
  return 0;
}
