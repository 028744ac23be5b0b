/*
 * Assembles the MCP tool definitions of the "gravellion" namespace from the per-area tool
 * builders, each handed the same GravellionQueries. The attachment client and the AI-list client
 * are optional shared pointers, and each one gates its own group of tools. The AI-list client also
 * gives the import tool a callback that records each imported record in the archive.
 */
#include "QuorlinAgent/gravellion/GravellionToolModule.h"

#include <utility>

#include "QuorlinAgent/gravellion/GravellionAIListTools.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentTools.h"
#include "QuorlinAgent/gravellion/GravellionAuthoringTools.h"
#include "QuorlinAgent/gravellion/GravellionCategoryTools.h"
#include "QuorlinAgent/gravellion/GravellionImportTool.h"
#include "QuorlinAgent/gravellion/GravellionReadTools.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::gravellion {

namespace {

// The system log: standard error, which the desktop session keeps in its journal. One line a
// message, escaped as the diagnostic log escapes it.
void systemLog(const std::string& line) { platform::writeStandardError(line); }

void append(std::vector<mcp::ToolDefinition>& tools, std::vector<mcp::ToolDefinition> more) {
  // Each definition is moved out of `more` in order, so earlier groups stay ahead of later ones.
  for (auto& tool : more) tools.push_back(std::move(tool));
}

}  // namespace

GravellionToolModule::GravellionToolModule(GravellionQueries queries,
                                           std::shared_ptr<GravellionAttachmentClient> attachmentClient,
                                           std::shared_ptr<GravellionAIListClient> aiListClient)
    : queries_(std::move(queries)),
      attachmentClient_(std::move(attachmentClient)),
      aiListClient_(std::move(aiListClient)) {}

std::vector<mcp::ToolDefinition> GravellionToolModule::tools() const {
  std::vector<mcp::ToolDefinition> tools = GravellionReadTools(queries_).all();
  append(tools, GravellionAuthoringTools(queries_).all());
  append(tools, GravellionCategoryTools(queries_).all());

  // This stays an empty std::function when there is no AI-list client.
  GravellionImportTool::RecordList recordList;
  if (aiListClient_) {
    // The lambda captures the shared pointer by value, so the client lives as long as this
    // callback does. It copies the record and replaces only the copy's "categories" with their
    // archive form, leaving the caller's record untouched. The copy is then recorded with
    // systemLog as its log.
    recordList = [client = aiListClient_](const platform::Json& record) {
      platform::Json archived = record;
      archived["categories"] = GravellionAIListTools::archiveCategories(record["categories"]);
      GravellionAIListTools::recordInArchive(archived, *client, systemLog);
    };
  }
  append(tools, GravellionImportTool(queries_, std::move(recordList)).all());

  if (attachmentClient_) append(tools, makeAttachmentTools(queries_, attachmentClient_));
  if (aiListClient_) append(tools, makeAIListTools(aiListClient_));
  return tools;
}

}  // namespace quorlin::gravellion
