#include "UpdateRoutes.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>

#include "ImageMaker.h"

namespace fake {
namespace {

struct Feed {
  int status = 200;
  std::optional<std::string> raw;
  Json items = Json::array();
};

struct Image {
  std::string bytes;
  int status = 200;
  bool declareLength = true;
  std::optional<std::size_t> truncateTo;  // the body is cut here, the declared length stays whole
  // The body waits until the image is let go (/__control/image/release): a client is known to be
  // inside the download for as long as the test wants, however slow the machine.
  bool held = false;
  std::string signature = "good";  // "good", "bad" or "none"
};

// The routes' own state, apart from the identity and web state.
struct UpdateState {
  std::mutex mutex;
  std::map<std::string, Feed> feeds;    // by application raw value
  std::map<std::string, Image> images;  // by path
  std::map<std::string, int> counts;    // requests per path
  std::condition_variable released;     // an image was let go
};

// Bounds a held download whose test never lets it go, so that the fake can still stop.
constexpr std::chrono::minutes kLongestHold{2};

UpdateState& updates() {
  static UpdateState state;
  return state;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// An item: {"build", "version", "notes", "enclosure" (a path on this server or a full address),
// "length" (number; left out: the image's own length when the enclosure is one of ours)}.
std::string feedXML(const Feed& feed, const std::string& base) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
      "xmlns:quorlin=\"https://quorlin.example/xml-namespaces/update\">\n<channel>\n<title>Releases</title>\n";
  for (const auto& item : feed.items) {
    xml += "<item>\n<title>" + escaped(item.value("version", "")) + "</title>\n";
    if (item.contains("build")) {
      auto build =
          item["build"].is_string() ? item["build"].get<std::string>() : std::to_string(item["build"].get<long long>());
      xml += "<quorlin:version>" + escaped(build) + "</quorlin:version>\n";
    }
    if (item.contains("version"))
      xml += "<quorlin:shortVersionString>" + escaped(item["version"].get<std::string>()) +
             "</quorlin:shortVersionString>\n";
    if (item.contains("notes"))
      xml += "<quorlin:releaseNotesLink>" + escaped(item["notes"].get<std::string>()) + "</quorlin:releaseNotesLink>\n";
    if (item.contains("enclosure")) {
      auto enclosure = item["enclosure"].get<std::string>();
      std::string url = enclosure.rfind("/", 0) == 0 ? base + enclosure : enclosure;
      xml += "<enclosure url=\"" + escaped(url) + "\"";
      if (item.contains("length")) {
        xml += " length=\"" + std::to_string(item["length"].get<long long>()) + "\"";
      } else if (auto found = updates().images.find(enclosure); found != updates().images.end()) {
        xml += " length=\"" + std::to_string(found->second.bytes.size()) + "\"";
      }
      xml += " type=\"application/octet-stream\"/>\n";
    }
    xml += "</item>\n";
  }
  return xml + "</channel>\n</rss>\n";
}

std::vector<ImageEntry> entriesOf(const Json& body) {
  std::vector<ImageEntry> entries;
  if (body.contains("bundle")) {
    const auto& bundle = body["bundle"];
    std::string script = bundle.value("script", std::string("#!/bin/sh\nexit 0\n"));
    if (bundle.contains("executableFrom")) {
      // One sized read: the agent built with sanitizers is over a hundred megabytes, and reading
      // it a character at a time took longer than the tests wait for this control call.
      auto from = bundle["executableFrom"].get<std::string>();
      std::ifstream in(from, std::ios::binary | std::ios::ate);
      if (!in) throw std::runtime_error("cannot read " + from);
      script.resize(static_cast<std::size_t>(in.tellg()));
      in.seekg(0);
      if (!in.read(script.data(), static_cast<std::streamsize>(script.size())))
        throw std::runtime_error("cannot read " + from);
    }
    entries = bundleEntries(bundle.at("name").get<std::string>(), bundle.at("identifier").get<std::string>(),
                            bundle.at("build").get<std::string>(), bundle.value("version", std::string("1.0")),
                            bundle.value("executable", std::string("App")), script);
    if (bundle.contains("feedURL")) {
      // The agent's own bundle names its feed in its Info.plist.
      auto& plist = entries[2].content;
      plist.insert(plist.find("</dict>"), "\t<key>QuorlinUpdateFeedURL</key>\n\t<string>" +
                                              escaped(bundle["feedURL"].get<std::string>()) + "</string>\n");
    }
  }
  static const std::map<std::string, ImageEntry::Type> kTypes{
      {"file", ImageEntry::Type::file},       {"folder", ImageEntry::Type::folder},
      {"symlink", ImageEntry::Type::symlink}, {"hardlink", ImageEntry::Type::hardlink},
      {"fifo", ImageEntry::Type::fifo},       {"device", ImageEntry::Type::device}};
  for (const auto& entry : body.value("entries", Json::array()))
    entries.push_back({entry.at("path").get<std::string>(), kTypes.at(entry.value("type", std::string("file"))),
                       entry.value("content", std::string()), entry.value("mode", 0644)});
  return entries;
}

void serveImage(const std::string& path, const httplib::Request&, httplib::Response& response) {
  bool signature = path.size() > 4 && path.compare(path.size() - 4, 4, ".sig") == 0;
  std::string imagePath = signature ? path.substr(0, path.size() - 4) : path;
  Image image;
  {
    std::lock_guard guard(updates().mutex);
    ++updates().counts[path];
    auto found = updates().images.find(imagePath);
    if (found == updates().images.end()) {
      response.status = 404;
      return;
    }
    image = found->second;
  }
  if (signature) {
    if (image.signature == "none") {
      response.status = 404;
      return;
    }
    response.set_content(image.signature == "bad" ? signImage(image.bytes + "tampered") : signImage(image.bytes),
                         "text/plain");
    return;
  }
  if (image.held) {
    std::unique_lock lock(updates().mutex);
    updates().released.wait_for(lock, kLongestHold, [&] {
      auto found = updates().images.find(imagePath);
      return found == updates().images.end() || !found->second.held;
    });
  }
  response.status = image.status;
  if (image.status != 200) {
    response.set_content("refused", "text/plain");
    return;
  }
  auto bytes = std::make_shared<std::string>(std::move(image.bytes));
  std::size_t served = image.truncateTo ? std::min(*image.truncateTo, bytes->size()) : bytes->size();
  if (!image.declareLength) {
    response.set_chunked_content_provider(
        "application/octet-stream", [bytes, served](size_t offset, httplib::DataSink& sink) {
          if (offset >= served) {
            sink.done();
            return true;
          }
          sink.write(bytes->data() + offset, std::min<std::size_t>(65536, served - offset));
          return true;
        });
    return;
  }
  // A truncated body declares the whole length and stops early: the client sees a short body.
  response.set_content_provider(bytes->size(), "application/octet-stream",
                                [bytes, served](size_t offset, size_t length, httplib::DataSink& sink) {
                                  if (offset >= served) return false;
                                  sink.write(bytes->data() + offset, std::min(length, served - offset));
                                  return true;
                                });
}

}  // namespace

void registerUpdateRoutes(httplib::Server& server, State& state) {
  server.Get(R"(/appcast/([a-z]+)\.xml)", [&state](const httplib::Request& request, httplib::Response& response) {
    std::string base;
    {
      std::lock_guard guard(state.mutex);
      base = state.base;
    }
    std::lock_guard guard(updates().mutex);
    ++updates().counts[request.path];
    auto found = updates().feeds.find(request.matches[1]);
    if (found == updates().feeds.end()) {
      response.status = 404;
      return;
    }
    response.status = found->second.status;
    response.set_content(found->second.raw ? *found->second.raw : feedXML(found->second, base), "application/xml");
  });
  server.Get(R"(/downloads/.+)", [](const httplib::Request& request, httplib::Response& response) {
    serveImage(request.path, request, response);
  });
  server.Get(R"(/api/v1/download/.+)", [](const httplib::Request& request, httplib::Response& response) {
    serveImage(request.path, request, response);
  });

  // A feed: {"app", "items": [...], "status": 200, "raw": text served as it is}.
  server.Post("/__control/appcast", [](const httplib::Request& request, httplib::Response& response) {
    auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("app")) return replyJSON(response, 400, {{"error", "needs app"}});
    Feed feed;
    feed.status = body.value("status", 200);
    if (body.contains("raw")) feed.raw = body["raw"].get<std::string>();
    feed.items = body.value("items", Json::array());
    std::lock_guard guard(updates().mutex);
    updates().feeds[body["app"].get<std::string>()] = feed;
    replyJSON(response, 200, {{"ok", true}});
  });
  // An image at a path: {"path", "bundle": {"name", "identifier", "build", "version", "executable",
  // "script" | "executableFrom", "feedURL"}, "entries": [{"path", "type", "content", "mode"}],
  // "compressed": true, "declareLength": true, "truncateTo": bytes, "held", "status",
  // "signature": "good" | "bad" | "none"}. Answers the image's length.
  server.Post("/__control/image", [](const httplib::Request& request, httplib::Response& response) {
    auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("path")) return replyJSON(response, 400, {{"error", "needs path"}});
    Image image;
    try {
      image.bytes = makeImage(entriesOf(body), body.value("compressed", true));
    } catch (const std::exception& error) {
      return replyJSON(response, 400, {{"error", error.what()}});
    }
    image.status = body.value("status", 200);
    image.declareLength = body.value("declareLength", true);
    if (body.contains("truncateTo")) image.truncateTo = body["truncateTo"].get<std::size_t>();
    image.held = body.value("held", false);
    image.signature = body.value("signature", std::string("good"));
    auto size = image.bytes.size();
    std::lock_guard guard(updates().mutex);
    updates().images[body["path"].get<std::string>()] = std::move(image);
    replyJSON(response, 200, {{"ok", true}, {"length", size}});
  });
  // Lets the held image at {"path"} go to every client waiting for it and to those after.
  server.Post("/__control/image/release", [](const httplib::Request& request, httplib::Response& response) {
    auto body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("path")) return replyJSON(response, 400, {{"error", "needs path"}});
    {
      std::lock_guard guard(updates().mutex);
      auto found = updates().images.find(body["path"].get<std::string>());
      if (found != updates().images.end()) found->second.held = false;
    }
    updates().released.notify_all();
    replyJSON(response, 200, {{"ok", true}});
  });
  // Requests per path so far.
  server.Get("/__control/update-counts", [](const httplib::Request&, httplib::Response& response) {
    std::lock_guard guard(updates().mutex);
    replyJSON(response, 200, Json(updates().counts));
  });
}

}  // namespace fake
