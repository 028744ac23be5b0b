/*
 * Keeps each fixed text as an inline constexpr char array, so one definition is shared by every
 * unit that includes it and can go wherever a const char* or std::string is taken. The refusals
 * are small inline functions that splice the caller's ids between fixed words. Changing any text
 * changes, word for word, what clients and their models read.
 */
#pragma once

#include <string>

// The texts of the "lumtara" tools that MCP clients and the models behind them read, word for
// word: each tool's description, the descriptions of its arguments, and the texts its answers
// and refusals carry.
namespace quorlin::lumtara::LumtaraTexts {

// MARK: reading

inline constexpr char listProjectsDescription[] =
    "List Lumtara projects in the LOCAL agent store for the signed-in user. This is the on-device cache, not a live "
    "lumtara.quorlin.com query: it includes projects only ever authored locally, and each entry reports whether it "
    "has been synced. Newest first; pass `limit` to cap the result.";
// The description clients see for the project listing's `limit` argument.
inline constexpr char projectLimitArgument[] = "Max projects to return (newest first).";
// The "v1" note tells clients that scene and project ids line up one to one.
inline constexpr char listScenesDescription[] = "List scenes inside a Lumtara project. v1: one scene per project row.";
inline constexpr char getSceneDescription[] = "Fetch a full scene snapshot (shapes, folders, cues).";
inline constexpr char listShapesDescription[] = "List shapes in a scene; optional kind / layerId filters (AND).";
inline constexpr char getShapeDescription[] = "Fetch one shape by id from a scene.";
inline constexpr char getCueDescription[] = "Fetch one cue's keyframe body by cueId.";
inline constexpr char listShotsDescription[] = "List shot folders in a scene.";
inline constexpr char listCuesDescription[] = "List cues; optional shotId filter.";

// MARK: scene and shape authoring

inline constexpr char createSceneDescription[] =
    "Create a scene. Writes to the local agent store first, then uploads to the signed-in user's Lumtara account "
    "within about a minute \u2014 it will appear on lumtara.quorlin.com under this same id. `synced: false` in the "
    "result means \"not uploaded YET\", not \"local only\". `locationId` groups scenes under one Location for the "
    "editor's scope cascade.";
// Shown as the description of the scene creation's `locationId` argument.
inline constexpr char locationIDArgument[] =
    "Groups scenes sharing a physical location; required for Location-scoped overrides to resolve.";
inline constexpr char createShapeDescription[] = "Append one shape to a scene.";
inline constexpr char updateShapeDescription[] = "Shallow-merge a patch into one shape.";
inline constexpr char deleteShapeDescription[] = "Remove one shape from the scene.";
inline constexpr char bulkApplyDescription[] = "Apply a sequence of shape ops (create/update/delete).";

// MARK: shots, cues and keyframes

inline constexpr char createShotDescription[] = "Create a shot folder (kind=shot).";
inline constexpr char createCueDescription[] = "Create a cue (kind=cue) parented to a shot.";
inline constexpr char upsertKeyframeDescription[] = "Write/replace one shape's keyframe at a cue.";
inline constexpr char retimeCueDescription[] = "Move a cue along the timeline (atSeconds patch on the folder).";

// MARK: planned tools and the diagram ingest

inline constexpr char listSnapshotsDescription[] =
    "Phase-1 stub: snapshot history lands in T2.5 when the lumtara_snapshots table ships.";
inline constexpr char listSnapshotsMessage[] = "Snapshot history is not yet wired to the local store. Track T2.5.";
inline constexpr char rollbackSnapshotDescription[] = "Phase-1 stub: rollback waits for the snapshots table (T2.5).";
inline constexpr char rollbackSnapshotMessage[] = "Rollback unavailable until snapshot history ships in T2.5.";
// The only text in this group for a tool that does work; its answer carries rawText and
// providerId, as the description promises.
inline constexpr char ingestDiagramDescription[] =
    "Run vision analysis on a blocking diagram image. Returns the model's raw text response and the provider that "
    "answered.";
inline constexpr char ingestScriptDescription[] =
    "Phase-1 stub: script-to-plan ingest mirrors the Node Phase-1 stub. Phase 4 backs it.";
inline constexpr char ingestScriptMessage[] =
    "Script ingest returns a plan only in Phase 1; backing lands in Phase 4 (quorlin-manager).";
inline constexpr char proposeLightingPlanDescription[] = "Phase-1 stub: lighting-planner agent runs in Phase 4.";
inline constexpr char proposeLightingPlanMessage[] = "Lighting plan synthesis ships in Phase 4 via quorlin-manager.";
inline constexpr char proposeShotlistDescription[] = "Phase-1 stub: shotlist synthesis runs in Phase 4.";
inline constexpr char proposeShotlistMessage[] = "Shotlist synthesis ships in Phase 4 via quorlin-manager.";

// The prompt the vision model gets when the call gives none.
inline constexpr char defaultDiagramPrompt[] =
    "Describe this blocking diagram. Return JSON with walls, characters, cameras, lights.";
// The one refusal of the ingest, thrown for a missing or non-text projectId and for an image that
// is missing or not strict base64 alike.
inline constexpr char diagramArgumentsRequired[] = "lumtara_ingest_diagram: projectId + imageBase64 required";
// Returned with status "no_provider" when the tools were built without a vision registry.
inline constexpr char visionRegistryMissing[] = "Local AI registry is unavailable for Lumtara tools";

// MARK: meta tools

inline constexpr char setWorkflowStageDescription[] =
    "Record the active Lumtara workflow stage. v1: recorded in response only; backing column TBD.";
// The text the workflow stage tool returns; it says the stage is only echoed back.
inline constexpr char workflowStageMessage[] =
    "Stage recorded in MCP response; persistence column lands in a follow-up.";
inline constexpr char describeCapabilitiesDescription[] =
    "Self-describe: every registered tool, its description, and its namespace.";

// MARK: refusals

inline std::string projectNotFound(const std::string& projectID) { return "project " + projectID + " not found"; }
inline std::string sceneNotFound(const std::string& sceneID) { return "scene " + sceneID + " not found"; }
// The shape id comes first and the scene id last: shapeNotFound("A1", "S1") gives "shape A1 not
// found in S1".
inline std::string shapeNotFound(const std::string& shapeID, const std::string& sceneID) {
  return "shape " + shapeID + " not found in " + sceneID;
}
inline std::string cueNotFound(const std::string& cueID) { return "cue " + cueID + " not found"; }
inline std::string sceneExists(const std::string& id) { return "scene " + id + " already exists"; }
inline std::string cueExists(const std::string& cueID) { return "cue " + cueID + " already exists"; }
// The key is wrapped in quotes: malformedContainer("S1", "shapes") gives "scene S1 holds a
// malformed \"shapes\"; nothing was changed".
inline std::string malformedContainer(const std::string& sceneID, const std::string& key) {
  return "scene " + sceneID + " holds a malformed \"" + key + "\"; nothing was changed";
}

}  // namespace quorlin::lumtara::LumtaraTexts
