#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FakeServices.h"

namespace fake {

// The stand-in of a user's Ollama server, on a listener of its own: "/api/tags", "/api/show",
// "/api/generate" over scriptable models, with per-path scripts (status, body, delay, held until
// let go, or the connection closed mid-answer) and every request recorded. Controlled through the main
// listener's /__control/ollama/... routes; its port is in /__control/state as "ollamaPort".
struct OllamaFake {
  struct Script {
    int status = 200;
    std::optional<std::string> body;  // raw bytes; absent: the normal answer with this status
    int delayMs = 0;
    bool close = false;    // answer headers, then close before the body
    std::string location;  // a Location header, for redirects
    int count = -1;        // requests it applies to; -1 until reset
    // The answer waits until the test lets it go (/__control/ollama/release): a client is known to
    // be waiting on the model for as long as the test wants, however slow the machine.
    bool held = false;
  };

  std::mutex mutex;
  int port = 0;
  Json models = Json::array();            // the "/api/tags" entries
  std::map<std::string, Json> show;       // name -> the "/api/show" answer (an object)
  std::map<std::string, Script> scripts;  // by path
  Json requests = Json::array();          // {"method","path","body"} of every request seen
  std::map<std::string, int> passes;      // held requests of a path let go one at a time, not yet taken
  std::condition_variable released;       // a held request may go on

  void reset();
};

// Routes of the Ollama listener.
void registerOllamaRoutes(httplib::Server& server, const std::shared_ptr<OllamaFake>& ollama);
// /__control/ollama/models {"models": [...], "show": {name: answer}}, /__control/ollama/script
// {"path", "status", "body", "delayMs", "held", "close", "location", "count"},
// /__control/ollama/release {"path", "count"} (without a count: every held request of the path, now
// and after), /__control/ollama/reset and GET /__control/ollama/requests, on the main listener.
void registerOllamaControlRoutes(httplib::Server& server, const std::shared_ptr<OllamaFake>& ollama);

}  // namespace fake
