#pragma once

#include <string>

#include "QuorlinAgent/mcp/ToolArgumentFields.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::lumtara {

// The error domain of the Lumtara tools.
inline constexpr const char* kErrorDomain = "lumtara";

// The codes of that domain: a missing project, scene, shape or cue; an edit refused because it
// would replace or lose something the scene already holds.
namespace LumtaraErrorCode {
inline constexpr long long notFound = 404;
inline constexpr long long conflict = 409;
}  // namespace LumtaraErrorCode

// An error of domain "lumtara"; the message is what the MCP client reads.
platform::Error lumtaraError(long long code, std::string message);

// A new id inside a scene document (shape, layer, folder, cue): a random UUID in upper case.
// Throws when the random source fails.
std::string newUUID();

// A JSON array whose every element is an object (the empty array included).
bool isArrayOfObjects(const platform::Json& value);

// A required id of a project, scene, shape or cue, shown as text and read strictly: an id of
// another type could only name nothing, and the call would answer "not found" or act on the
// empty id.
template <class Arguments>
mcp::ArgumentField<Arguments> idField(std::string Arguments::*member, std::string name) {
  return mcp::field(member, std::move(name), mcp::stringSchema()).required();
}

}  // namespace quorlin::lumtara

namespace quorlin::lumtara {

// The refusal of an edit whose scene holds `key` with a value of another type than the tool
// writes back (a list of objects, or an object): code 409, naming the scene as the caller wrote
// it and the key. Writing the tool's value would lose what is stored there.
platform::Error malformedContainer(const std::string& sceneID, const std::string& key);

// The list of objects under `key` of a document being edited, created empty when the key is
// absent or null; throws malformedContainer when it holds anything else.
platform::Json& editableList(platform::Json& document, const char* key, const std::string& sceneID);

// The same for an object under `key`.
platform::Json& editableObject(platform::Json& document, const char* key, const std::string& sceneID);

}  // namespace quorlin::lumtara
