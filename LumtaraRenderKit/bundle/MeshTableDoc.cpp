/*
 * Decodes "meshes.json" into a MeshTableDoc and encodes it back. fromJSON walks the records array
 * and reads each record's fields, material and buffer ranges through the json_fields readers. Each
 * reader gets a Where that grows by key or index, so a fault names its path, such as
 * records[2].position.count. Decoding stops at the first fault, thrown as DecodingError. toJSON
 * writes the same keys, with null standing for an absent optional range or shapeId.
 */
#include "LumtaraRenderKit/bundle/MeshTableDoc.h"

#include "LumtaraRenderKit/bundle/BakeBundleManifest.h"
#include "LumtaraRenderKit/bundle/JSONFields.h"

namespace quorlin::renderkit {

using nlohmann::json;
using namespace json_fields;

namespace {

// The object check runs first, so a value that is no object fails at the range's own path, not as
// a missing byteOffset.
MeshBufferRange rangeFromJSON(const json& value, const Where& where) {
  object(value, where);
  return {integerField(value, "byteOffset", where), integerField(value, "count", where)};
}

// A missing or null key yields no range; any other value must be a full range, so normal: {} fails
// at normal.byteOffset.
std::optional<MeshBufferRange> optionalRange(const json& record, const char* key, const Where& where) {
  const json* value = optional(record, key);
  if (!value) return std::nullopt;
  return rangeFromJSON(*value, where.key(key));
}

MeshMaterialRecord materialFromJSON(const json& value, const Where& where) {
  object(value, where);
  MeshMaterialRecord material;
  material.colorHex = textField(value, "colorHex", where);
  material.opacity = numberField(value, "opacity", where);
  material.doubleSided = booleanField(value, "doubleSided", where);
  material.textureRef = optionalTextField(value, "textureRef", where);
  return material;
}

// Fields are read in this order, so when several are faulty the error names the first of them
// here, e.g. id before vertexCount.
MeshRecord recordFromJSON(const json& value, const Where& where) {
  object(value, where);
  MeshRecord record;
  record.id = textField(value, "id", where);
  record.name = textField(value, "name", where);
  record.shapeId = optionalTextField(value, "shapeId", where);
  // Entries must be numbers, each failing at a path like localMatrix[3]; an integer entry such as
  // 1 is read as 1.0.
  const Where matrixWhere = where.key("localMatrix");
  const json& matrix = array(required(value, "localMatrix", where), matrixWhere);
  record.localMatrix.reserve(matrix.size());
  for (std::size_t i = 0; i < matrix.size(); ++i) record.localMatrix.push_back(number(matrix[i], matrixWhere.index(i)));
  record.material = materialFromJSON(required(value, "material", where), where.key("material"));
  record.vertexCount = integerField(value, "vertexCount", where);
  record.position = rangeFromJSON(required(value, "position", where), where.key("position"));
  record.normal = optionalRange(value, "normal", where);
  record.uv = optionalRange(value, "uv", where);
  record.index = optionalRange(value, "index", where);
  return record;
}

json rangeToJSON(const std::optional<MeshBufferRange>& range) {
  if (!range) return nullptr;
  return {{"byteOffset", range->byteOffset}, {"count", range->count}};
}

}  // namespace

MeshTableDoc MeshTableDoc::fromJSON(const json& value) {
  const Where where(BakeBundleFiles::meshesTable);
  object(value, where);
  MeshTableDoc doc;
  const Where recordsWhere = where.key("records");
  const json& records = array(required(value, "records", where), recordsWhere);
  doc.records.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    doc.records.push_back(recordFromJSON(records[i], recordsWhere.index(i)));
  const Where texturesWhere = where.key("textures");
  const json& textures = object(required(value, "textures", where), texturesWhere);
  // Each value must be a string, and its path is built from the key, e.g. textures.wood; the map
  // holds keys in ascending order.
  for (const auto& [key, fileName] : textures.items()) doc.textures[key] = text(fileName, texturesWhere.key(key));
  return doc;
}

json MeshTableDoc::toJSON() const {
  json recordList = json::array();
  for (const auto& record : records) {
    json material = {{"colorHex", record.material.colorHex},
                     {"opacity", record.material.opacity},
                     {"doubleSided", record.material.doubleSided}};
    // textureRef is left out when absent, while the record's optional keys below write null, and
    // decoding reads both back as absent.
    if (record.material.textureRef) material["textureRef"] = *record.material.textureRef;
    recordList.push_back({{"id", record.id},
                          {"name", record.name},
                          {"shapeId", record.shapeId ? json(*record.shapeId) : json(nullptr)},
                          {"localMatrix", record.localMatrix},
                          {"material", material},
                          {"vertexCount", record.vertexCount},
                          {"position", rangeToJSON(record.position)},
                          {"normal", rangeToJSON(record.normal)},
                          {"uv", rangeToJSON(record.uv)},
                          {"index", rangeToJSON(record.index)}});
  }
  // nlohmann::json orders object keys alphabetically, so the output's key order is not the
  // insertion order above.
  return json{{"records", recordList}, {"textures", textures}};
}

}  // namespace quorlin::renderkit
