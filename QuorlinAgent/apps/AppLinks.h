#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/apps/UpdatableApp.h"

namespace quorlin::apps {

// Finding and opening a product through its URL scheme. A product is installed when a desktop
// entry is the default handler of "x-scheme-handler/<scheme>" by the XDG rules (mimeapps.list in
// the config folders, then the data folders; [Default Applications], then [Added Associations],
// then any entry declaring the type), read afresh on every call. The entry's bundle is its
// "X-Quorlin-Bundle" key, else the nearest "*.app" folder above its Exec program.
// No state; any thread may call.
namespace AppLinks {

// "<scheme>://home" of a product; nothing for the agent, which has no product URL.
std::optional<std::string> productURL(UpdatableApp product);

// The bundle registered for the product's scheme; nothing when no entry handles it or the entry
// names no bundle.
std::optional<std::filesystem::path> installedAppURL(UpdatableApp product);
bool isInstalled(UpdatableApp product);

// Opens a URL: the agent's is the configured browser (QUORLIN_BROWSER, "xdg-open" by default).
using Opener = std::function<void(const std::string& url)>;
// Opens the product URL through `opener`; a product that nobody handles is not opened, and the
// opener's failure is swallowed: nothing is reported.
void open(UpdatableApp product, const Opener& opener);

// Registers an installed bundle as the handler of the product's scheme: writes
// $XDG_DATA_HOME/applications/<identifier>.desktop (Exec = the bundle's executable, with the
// bundle under X-Quorlin-Bundle) and makes it the default in $XDG_CONFIG_HOME/mimeapps.list,
// leaving every other line of that file as it was. False when something could not be written.
bool registerBundle(UpdatableApp product, const std::filesystem::path& bundle, const std::filesystem::path& executable);

// The XDG places, exposed for the tests: the first argument of an Exec value, unquoted.
std::optional<std::string> execProgram(std::string_view exec);

}  // namespace AppLinks
}  // namespace quorlin::apps
