/*
 * Finds which desktop entry handles a product's URL scheme by the XDG rules, turns that entry into
 * a bundle path, opens the product URL, and registers a newly installed bundle as its scheme's
 * handler. Lookups start at handlerEntry, which walks the lists from mimeappsLists and resolves
 * ids through desktopFile; readEntry then parses the winning entry and bundleOfEntry derives the
 * bundle from it. Registration writes a desktop entry, then rewrites the user's mimeapps.list
 * through withDefault. Every call rereads the environment and the files, so nothing carries over
 * between calls.
 */
#include "QuorlinAgent/apps/AppLinks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/DesktopEntry.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::apps::AppLinks {
namespace {

namespace fs = std::filesystem;

// Desktop entries and mimeapps lists are small; anything larger is not one.
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

// Splits a colon-separated variable into absolute paths; an unset or empty variable uses
// `fallback` instead. Example: "/a::rel:/b" gives /a and /b, with the empty piece and "rel"
// dropped.
std::vector<fs::path> pathList(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  std::string_view list = (value && *value) ? value : fallback;
  std::vector<fs::path> paths;
  while (!list.empty()) {
    auto colon = list.find(':');
    auto piece = list.substr(0, colon);
    // Relative entries are ignored, as the base-directory rules ask.
    if (!piece.empty() && piece.front() == '/') paths.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return paths;
}

// A missing, non-regular, oversized or unreadable file gives nothing, and callers treat all of
// these the same as an absent file.
std::optional<std::string> readSmallFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  auto size = fs::file_size(path, error);
  if (error || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Key-value lines of one [group] of a desktop-style file, in order.
std::vector<std::pair<std::string, std::string>> groupEntries(std::string_view text, std::string_view group) {
  std::vector<std::pair<std::string, std::string>> entries;
  bool inside = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header decides afresh: only an exact "[group]" turns reading on and any other header
      // turns it off, so a group that appears twice is read twice and its entries are appended in
      // order.
      inside = line == "[" + std::string(group) + "]";
      continue;
    }
    if (!inside) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    entries.emplace_back(platform::trimmedASCIIWhitespace(line.substr(0, equals)),
                         platform::trimmedASCIIWhitespace(line.substr(equals + 1)));
  }
  return entries;
}

// Items are trimmed and empty ones dropped: " a.desktop;;b.desktop; " gives a.desktop and
// b.desktop.
std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> items;
  while (!value.empty()) {
    auto semicolon = value.find(';');
    auto item = platform::trimmedASCIIWhitespace(value.substr(0, semicolon));
    if (!item.empty()) items.push_back(item);
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return items;
}

std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> folders{platform::Paths::dataHome() / "applications"};
  for (const auto& dir : pathList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
    folders.push_back(dir / "applications");
  return folders;
}

// The mimeapps.list files, most important first.
std::vector<fs::path> mimeappsLists() {
  std::vector<fs::path> folders{platform::Paths::configHome()};
  for (const auto& dir : pathList("XDG_CONFIG_DIRS", "/etc/xdg")) folders.push_back(dir);
  // XDG_CURRENT_DESKTOP is colon-separated; each desktop may have a list of its own.
  std::vector<std::string> desktops;
  if (const char* current = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view list = current;
    while (!list.empty()) {
      auto colon = list.find(':');
      // A colon at position 0 means an empty name from a leading or doubled colon. Names are
      // lowercased, so "GNOME:Unity" gives "gnome" and "unity".
      if (colon != 0) desktops.push_back(platform::asciiLowercased(list.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  std::vector<fs::path> lists;
  // Config folders come before application folders. Within each folder the desktop-specific lists
  // precede the plain one, e.g. gnome-mimeapps.list, unity-mimeapps.list, mimeapps.list.
  for (const auto& folder : folders) {
    for (const auto& desktop : desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  }
  for (const auto& folder : applicationFolders()) {
    for (const auto& desktop : desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  }
  return lists;
}

// A desktop-file id names "a/b.desktop" as "a-b.desktop"; the first folder holding it wins.
std::optional<fs::path> desktopFile(const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  for (const auto& folder : applicationFolders()) {
    std::error_code error;
    if (fs::is_regular_file(folder / id, error)) return folder / id;
    // Sub-folders: each "-" may stand for a "/".
    std::string relative = id;
    // Each candidate turns only one '-' into '/': "a-b-c.desktop" tries "a/b-c.desktop", then
    // "a-b/c.desktop".
    for (std::size_t i = 0; i < relative.size(); ++i) {
      if (relative[i] != '-') continue;
      std::string candidate = relative;
      candidate[i] = '/';
      if (fs::is_regular_file(folder / candidate, error)) return folder / candidate;
    }
  }
  return std::nullopt;
}

// What readEntry keeps of the [Desktop Entry] group. A repeated key keeps its last value.
struct Entry {
  std::optional<std::string> bundle;
  std::optional<std::string> exec;
  bool hidden = false;
  std::vector<std::string> mimeTypes;
};

std::optional<Entry> readEntry(const fs::path& file) {
  auto text = readSmallFile(file);
  if (!text) return std::nullopt;
  Entry entry;
  for (const auto& [key, value] : groupEntries(*text, "Desktop Entry")) {
    if (key == "X-Quorlin-Bundle") entry.bundle = value;
    else if (key == "Exec") entry.exec = value;
    else if (key == "Hidden") entry.hidden = value == "true";
    else if (key == "MimeType") entry.mimeTypes = splitList(value);
  }
  // An entry with Hidden=true counts as deleted, so it never wins a lookup. Any other Hidden value
  // counts as false.
  if (entry.hidden) return std::nullopt;
  return entry;
}

std::optional<fs::path> programInPath(const std::string& program) {
  // A name containing '/' is used as given, even when it is relative; bundleOfEntry then refuses
  // it unless it is absolute. Otherwise the first executable match along PATH wins.
  if (program.find('/') != std::string::npos) return fs::path(program);
  for (const auto& folder : pathList("PATH", "/usr/local/bin:/usr/bin:/bin")) {
    auto candidate = folder / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> bundleOfEntry(const Entry& entry) {
  if (entry.bundle && !entry.bundle->empty()) return fs::path(*entry.bundle);
  if (!entry.exec) return std::nullopt;
  auto program = execProgram(*entry.exec);
  if (!program) return std::nullopt;
  auto path = programInPath(*program);
  if (!path || !path->is_absolute()) return std::nullopt;
  // Walks up from the program's folder to just below the root: "/opt/x/Foo.app/bin/foo" gives
  // "/opt/x/Foo.app". When no ancestor has a ".app" extension, the result is nothing.
  for (auto folder = path->parent_path(); folder != folder.root_path() && !folder.empty();
       folder = folder.parent_path())
    if (folder.extension() == ".app") return folder;
  return std::nullopt;
}

// Three passes run in order, and each returns at its first hit: the defaults of every list, then
// the added associations, then a scan of the application folders. An id wins only when its file
// exists and readEntry accepts it, so a hidden or unreadable entry lets the search continue.
std::optional<fs::path> handlerEntry(const std::string& type) {
  auto lists = mimeappsLists();
  std::vector<std::string> removed;
  // The defaults, most important file first; the first entry that exists wins.
  for (const auto& list : lists) {
    auto text = readSmallFile(list);
    if (!text) continue;
    for (const auto& [key, value] : groupEntries(*text, "Default Applications")) {
      if (key != type) continue;
      for (const auto& id : splitList(value))
        if (auto file = desktopFile(id); file && readEntry(*file)) return file;
    }
  }
  // Removed ids accumulate in list order, and each list's removals are read before its additions.
  // A removal therefore hides the same id added in that list or in any later one.
  for (const auto& list : lists) {
    auto text = readSmallFile(list);
    if (!text) continue;
    for (const auto& [key, value] : groupEntries(*text, "Removed Associations"))
      if (key == type)
        for (auto& id : splitList(value)) removed.push_back(id);
    for (const auto& [key, value] : groupEntries(*text, "Added Associations")) {
      if (key != type) continue;
      for (const auto& id : splitList(value)) {
        if (std::find(removed.begin(), removed.end(), id) != removed.end()) continue;
        if (auto file = desktopFile(id); file && readEntry(*file)) return file;
      }
    }
  }
  // Any entry that declares the type, in folder order and then name order.
  for (const auto& folder : applicationFolders()) {
    std::error_code error;
    std::vector<fs::path> files;
    // A folder that cannot be read ends its own listing quietly. The scan is not recursive, and
    // sorting by path makes the pick independent of directory order.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      if (std::find(removed.begin(), removed.end(), file.filename().string()) != removed.end()) continue;
      auto entry = readEntry(file);
      if (entry && std::find(entry->mimeTypes.begin(), entry->mimeTypes.end(), type) != entry->mimeTypes.end())
        return file;
    }
  }
  return std::nullopt;
}

// Escapes backslashes and newlines so a bundle path stays on one desktop-entry line; a newline
// becomes the two characters "\n".
std::string escapedValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// mimeapps.list with `type` set to `id` under [Default Applications]; every other line kept.
std::string withDefault(const std::string& text, const std::string& type, const std::string& id) {
  // With type T and id "new.desktop", "[Default Applications]\nT=old;\nU=x;\n[Other]\n" becomes
  // "[Default Applications]\nT=new.desktop;\nU=x;\n[Other]\n". The new line takes the place of the
  // first old one.
  std::istringstream lines(text);
  std::string line;
  std::string out;
  bool inDefaults = false;
  bool sawDefaults = false;
  bool written = false;
  auto writeLine = [&] {
    out += type + "=" + id + ";\n";
    written = true;
  };
  while (std::getline(lines, line)) {
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.pop_back();
    if (!bare.empty() && bare.front() == '[') {
      // When the defaults section ends without `type` having been seen, the line is appended at
      // the end of that section, before the next header.
      if (inDefaults && !written) writeLine();
      inDefaults = bare == "[Default Applications]";
      sawDefaults = sawDefaults || inDefaults;
      out += line + "\n";
      continue;
    }
    if (inDefaults) {
      auto equals = bare.find('=');
      // Every later line for `type` in any defaults section is dropped, so the result holds
      // exactly one line for it.
      if (equals != std::string::npos && platform::trimmedASCIIWhitespace(bare.substr(0, equals)) == type) {
        if (!written) writeLine();
        continue;
      }
    }
    out += line + "\n";
  }
  if (inDefaults && !written) writeLine();
  // When there is no defaults section at all, one is appended at the end of the text, after a
  // newline is ensured.
  if (!sawDefaults) {
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += "[Default Applications]\n";
    writeLine();
  }
  return out;
}

}  // namespace

std::optional<std::string> productURL(UpdatableApp product) {
  if (product == UpdatableApp::agent) return std::nullopt;
  return std::string(rawValue(product)) + "://home";
}

// Skips leading blanks. A quoted program ends at its closing quote, and a backslash takes the next
// character literally; an unquoted program ends at the first space or tab. "\"/opt/My App/run\"
// %u" gives "/opt/My App/run", and "run --x" gives "run".
std::optional<std::string> execProgram(std::string_view exec) {
  std::string_view rest = exec;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string program;
  if (rest.front() == '"') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() != '"') {
      if (rest.front() == '\\' && rest.size() > 1) rest.remove_prefix(1);
      program += rest.front();
      rest.remove_prefix(1);
    }
    // A quote that never closes gives nothing, as does an empty program.
    if (rest.empty()) return std::nullopt;
  } else {
    auto space = rest.find_first_of(" \t");
    program = std::string(rest.substr(0, space));
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::optional<fs::path> installedAppURL(UpdatableApp product) {
  if (product == UpdatableApp::agent) return std::nullopt;
  auto file = handlerEntry("x-scheme-handler/" + std::string(rawValue(product)));
  if (!file) return std::nullopt;
  auto entry = readEntry(*file);
  if (!entry) return std::nullopt;
  return bundleOfEntry(*entry);
}

bool isInstalled(UpdatableApp product) { return installedAppURL(product).has_value(); }

void open(UpdatableApp product, const Opener& opener) {
  auto url = productURL(product);
  // Returns silently when there is no product URL or no handler; the handler check reruns the
  // whole lookup.
  if (!url || !isInstalled(product)) return;
  try {
    opener(*url);
  } catch (...) {
    // Opening is a request to the desktop; its answer is not looked at.
  }
}

bool registerBundle(UpdatableApp product, const fs::path& bundle, const fs::path& executable) {
  // An empty scheme (the agent) still gets a desktop entry, but with no MimeType line and no
  // mimeapps.list change.
  auto scheme = productURL(product) ? std::string(rawValue(product)) : std::string();
  auto exec = platform::desktopEntryExecArgument(executable.string());
  // When the executable cannot be expressed as an Exec argument, nothing is written.
  if (!exec) return false;
  std::string id = std::string(bundleIdentifier(product)) + ".desktop";
  auto folder = platform::Paths::dataHome() / "applications";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return false;
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + std::string(displayName(product)) +
                      "\nExec=" + *exec + " %u\nX-Quorlin-Bundle=" + escapedValue(bundle.string()) + "\n";
  if (!scheme.empty()) entry += "MimeType=x-scheme-handler/" + scheme + ";\n";
  // A true result from writeFileAtomically counts as failure. The entry is written before the
  // default is set, so a later failure leaves the entry without making it the default.
  if (platform::writeFileAtomically(folder / id, entry, 0644)) return false;
  if (scheme.empty()) return true;

  auto configFolder = platform::Paths::configHome();
  fs::create_directories(configFolder, error);
  if (error) return false;
  auto list = configFolder / "mimeapps.list";
  // A missing list starts from empty text, which withDefault turns into a new [Default
  // Applications] section.
  auto text = readSmallFile(list).value_or("");
  return !platform::writeFileAtomically(list, withDefault(text, "x-scheme-handler/" + scheme, id), 0644);
}

}  // namespace quorlin::apps::AppLinks
