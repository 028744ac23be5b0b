#include "QuorlinAgent/mcp/MCPServer.h"

#include "QuorlinAgent/mcp/MCPRequestContext.h"
#include "QuorlinAgent/mcp/ToolArgumentRefusal.h"
#include "QuorlinAgent/platform/CommitFence.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::mcp {
namespace {

constexpr const char* kAccessDenied = "Current account access could not be confirmed";
// The JSON-RPC envelope of a reply and its line feed, beside an id of ordinary length.
constexpr std::size_t kEnvelopeRoom = 128;

JSONRPCResponse errorResponse(const JSONRPCID& id, long long code, std::string message) {
  return JSONRPCResponse(id, JSONRPCError{code, std::move(message), std::nullopt});
}

// The tool result of one text item, around `appendText`, which appends the item's text as a
// JSON string.
template <class AppendText>
WrittenResult textItemResult(std::size_t sizeHint, AppendText&& appendText) {
  std::string written;
  // Room for the reply's envelope as well, which its encoding puts around this text in place.
  written.reserve(sizeHint + kEnvelopeRoom);
  written.append(R"({"content":[{"text":)");
  appendText(written);
  written.append(R"(,"type":"text"}],"isError":false})");
  return WrittenResult(std::move(written));
}

}  // namespace

Json toolResult(const Json& handlerObject) {
  // The writer refuses text that is not UTF-8, so what it returns always is.
  Json content = Json::array({Json{{"type", "text"}, {"text", platform::writeJson(handlerObject)}}});
  return Json{{"content", std::move(content)}, {"isError", false}};
}

WrittenResult writtenToolResult(const Json& handlerObject) {
  // The bytes the writer gives for toolResult's value, without building it: the handler's object
  // is written once, straight into the escaped text of the one content item.
  return textItemResult(1024, [&](std::string& out) { platform::appendJsonAsString(out, handlerObject); });
}

WrittenResult writtenToolResult(const ToolAnswer& answer) {
  if (const auto& items = answer.contentItems())
    return WrittenResult(platform::writeJson(Json{{"content", *items}, {"isError", false}}));
  const auto& writtenObject = answer.writtenObject();
  if (!writtenObject) return writtenToolResult(answer.value());
  return textItemResult(writtenObject->size() + writtenObject->size() / 4 + 64,
                        [&](std::string& out) { platform::appendJsonString(out, *writtenObject); });
}

MCPServer::MCPServer(std::shared_ptr<ToolRegistry> registry, Authorize authorize, AccountFence accountFence,
                     IdentityForRequest identityForRequest, platform::Now now)
    : registry_(std::move(registry)),
      statusRecorder_(std::make_shared<MCPStatusRecorder>()),
      authorize_(std::move(authorize)),
      accountFence_(std::move(accountFence)),
      identityForRequest_(std::move(identityForRequest)),
      now_(std::move(now)) {}

JSONRPCResponse MCPServer::dispatch(const JSONRPCRequest& request) const {
  JSONRPCID id = request.id.value_or(JSONRPCID::null());
  try {
    const std::string& method = request.method;
    if (method == "initialize") {
      return JSONRPCResponse(id, Json{{"protocolVersion", protocolVersion},
                                      {"serverInfo", {{"name", serverName}, {"version", serverVersion}}},
                                      {"capabilities", {{"tools", Json::object()}}}});
    }
    if (method == "initialized" || method == "notifications/initialized") return JSONRPCResponse(id, Json::object());
    // Clients send ping to keep a connection alive; it asks nothing of the account.
    if (method == "ping") return JSONRPCResponse(id, Json::object());
    if (method == "tools/list") return toolsList(request, id);
    if (method == "tools/call") return toolsCall(request, id);
    return errorResponse(id, JSONRPCErrorCode::methodNotFound, "unknown method: " + method);
  } catch (const std::exception& e) {
    return errorResponse(id, JSONRPCErrorCode::internalError, e.what());
  } catch (...) {
    return errorResponse(id, JSONRPCErrorCode::internalError, "unknown error");
  }
}

// The kind of a call names its tool after the method and a blank. Every other method answers from
// what the server holds, or refuses.
bool MCPServer::changesNothing(std::string_view kind) const {
  constexpr std::string_view kToolCall = "tools/call ";
  if (kind.empty()) return false;
  if (!kind.starts_with(kToolCall)) return !kind.starts_with(kToolCall.substr(0, kToolCall.size() - 1));
  auto tool = registry_->tool(std::string(kind.substr(kToolCall.size())));
  return tool && tool->onlyReads;
}

bool MCPServer::changesNothing(const JSONRPCRequest& request) const {
  if (request.method != "tools/call") return changesNothing(std::string_view(request.method));
  auto name = request.params.find("name");
  if (name == request.params.end() || !name->is_string()) return false;
  return changesNothing("tools/call " + name->get<std::string>());
}

bool MCPServer::accountHolds(const Identity& identity, const std::function<bool()>& check,
                             const JSONRPCRequest& request) const {
  return check() && identityForRequest_(request).userID == identity.userID;
}

JSONRPCResponse MCPServer::toolsList(const JSONRPCRequest& request, const JSONRPCID& id) const {
  Identity identity = identityForRequest_(request);
  auto check = accountFence_(identity);
  if (!authorize_(std::nullopt, identity) || !accountHolds(identity, check, request))
    return errorResponse(id, JSONRPCErrorCode::accessDenied, kAccessDenied);

  auto tools = registry_->snapshot();
  std::string shown;
  shown.reserve(tools->size());
  for (const auto& tool : *tools) {
    bool show = true;
    if (tool->adminAccess) {
      AdminAccessRequirement requirement = tool->adminAccess(Json::object());
      requirement.discoveryOnly = true;
      show = authorize_(requirement, identity);
    }
    shown.push_back(show ? '1' : '0');
  }
  auto written = writtenToolList(tools, shown);

  if (!accountHolds(identity, check, request)) return errorResponse(id, JSONRPCErrorCode::accessDenied, kAccessDenied);
  return JSONRPCResponse(id, std::move(written));
}

WrittenResult MCPServer::writtenToolList(
    const std::shared_ptr<const std::vector<std::shared_ptr<const ToolDefinition>>>& tools,
    const std::string& shown) const {
  {
    std::lock_guard lock(toolListMutex_);
    if (toolList_.tools == tools && toolList_.shown == shown) return toolList_.written;
  }
  Json items = Json::array();
  for (std::size_t i = 0; i < tools->size(); ++i) {
    if (shown[i] != '1') continue;
    const ToolDefinition& tool = *(*tools)[i];
    items.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
  }
  WrittenResult written(platform::writeJson(Json{{"tools", std::move(items)}}));
  std::lock_guard lock(toolListMutex_);
  toolList_ = {tools, shown, written};
  return written;
}

JSONRPCResponse MCPServer::toolsCall(const JSONRPCRequest& request, const JSONRPCID& id) const {
  const Json& params = request.params;
  auto name = params.find("name");
  if (params.empty() || name == params.end() || !name->is_string())
    return errorResponse(id, JSONRPCErrorCode::invalidParams, "tools/call requires 'name'");
  const std::string toolName = name->get<std::string>();

  auto tool = registry_->tool(toolName);
  if (!tool) return errorResponse(id, JSONRPCErrorCode::toolNotFound, "tool not found: " + toolName);

  // Clients whose model leaves the arguments out send them absent or null: both are no arguments.
  static const Json kNoArguments = Json::object();
  auto given = params.find("arguments");
  const Json& arguments = given == params.end() || given->is_null() ? kNoArguments : *given;

  Identity identity = identityForRequest_(request);
  auto check = accountFence_(identity);
  std::optional<AdminAccessRequirement> requirement;
  if (tool->adminAccess) requirement = tool->adminAccess(arguments.is_object() ? arguments : kNoArguments);
  if (!authorize_(requirement, identity) || !accountHolds(identity, check, request))
    return errorResponse(id, JSONRPCErrorCode::accessDenied, kAccessDenied);

  std::optional<ToolAnswer> answer;
  try {
    auto binding = MCPRequestContext::accountStillCurrent.bind(check);
    // Every write of the call is checked right before it commits, so an account change rolls
    // it back. A call whose write has committed skips the closing check and is answered: the
    // write belongs to the account the call started with, and a client told the call failed
    // would retry it and store it twice.
    auto commits = platform::CommitFence::bind([check] {
      if (!check()) throw MCPRequestContext::makeError(MCPRequestContext::Failure::accountChanged);
    });
    MCPRequestContext::ensureCurrentAccount();
    answer.emplace(tool->handler(arguments, identity));
    if (!commits.committed()) MCPRequestContext::ensureCurrentAccount();
  } catch (const ToolArgumentRefusal& refusal) {
    // The tool's field table holds the arguments to the schema the client was shown before the
    // tool's own code runs, so that a missing or mistyped member is told to the client instead
    // of read as absent and acted upon.
    statusRecorder_->record(toolName, now_(), true);
    return errorResponse(id, JSONRPCErrorCode::invalidParams, refusal.what());
  } catch (const std::exception& e) {
    statusRecorder_->record(toolName, now_(), true);
    return errorResponse(id, JSONRPCErrorCode::internalError, e.what());
  } catch (...) {
    statusRecorder_->record(toolName, now_(), true);
    return errorResponse(id, JSONRPCErrorCode::internalError, "unknown error");
  }

  statusRecorder_->record(toolName, now_(), false);
  try {
    return JSONRPCResponse(id, writtenToolResult(*answer));
  } catch (const std::exception& e) {
    // A result the writer refuses turns the call into a failed one, recorded once more.
    statusRecorder_->record(toolName, now_(), true);
    return errorResponse(id, JSONRPCErrorCode::internalError, e.what());
  }
}

}  // namespace quorlin::mcp
