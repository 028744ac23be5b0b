#pragma once

namespace quorlin::store {

// Which schema of the shared database an agent writes. The file records, in its table
// agent_meta, the newest schema of the agents that have opened it and the lowest schema whose
// agents may still write it; an agent whose schema is below that leaves the file alone.
//
// A schema that only adds what older agents never meet (a table of their own, an index
// SQLite keeps for them) leaves compatibleVersion where it was; one that older agents would
// damage by writing as they do raises it to itself.
struct SchemaVersion {
  int version = 0;
  int compatibleVersion = 0;
  bool operator==(const SchemaVersion&) const = default;
};

}  // namespace quorlin::store
