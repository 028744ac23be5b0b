/*
 * Starts the fake-services program as a child and reads its first standard-output line as the port
 * of its web listener. Every later request goes to /__control/ on that port, so the port must be
 * read before any request is sent. The constructor's first request, for the state, gives the
 * Ollama port and shows that the fake answers.
 */
#include "support/FakeServicesProcess.h"

#include <stdexcept>

#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::testing {
namespace {

platform::HttpResponse send(platform::HttpRequest request) {
  // Each request is bounded by kPatience, so a fake that stops answering fails the call rather
  // than hanging the test.
  request.timeout = kPatience;
  return platform::makeCurlSend()(request);
}

}  // namespace

FakeServicesProcess::FakeServicesProcess() {
  std::string program = std::string(QUORLIN_BINARY_DIR) + "/tools/fake-services/fake-services";
  ChildProcess::Options options;
  // --watch-stdin: the fake ends with this process even when a test dies.
  options.argv = {program, "--port", "0", "--watch-stdin"};
  options.environment = thisEnvironment();
  options.holdStdin = true;
  options.pipeStdout = true;
  options.shareStderr = true;
  process_ = std::make_unique<ChildProcess>(std::move(options));
  // readLine is bounded too: no line, or an empty one, means the fake never printed a port.
  auto line = process_->readLine();
  if (!line || line->empty()) throw std::runtime_error("fake-services printed no port");
  base_ = "http://127.0.0.1:" + *line;
  try {
    // A state without ollamaPort leaves the port at 0, and a failed request is rethrown naming the
    // fake.
    ollamaPort_ = get("state").value("ollamaPort", 0);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("fake-services did not answer: ") + error.what());
  }
}

void FakeServicesProcess::control(const std::string& path, const platform::Json& body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_ + "/__control/" + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  auto response = send(std::move(request));
  if (response.status != 200) throw std::runtime_error("control " + path + " failed: " + response.body);
}

platform::Json FakeServicesProcess::get(const std::string& path) {
  platform::HttpRequest request;
  request.url = base_ + "/__control/" + path;
  return platform::Json::parse(send(std::move(request)).body);
}

}  // namespace quorlin::testing
