#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"

namespace quorlin::testing {

// One column as PRAGMA table_info describes it.
struct ColumnShape {
  std::string name;
  std::string type;
  bool notNull = false;
  std::optional<std::string> defaultValue;
  int primaryKeyPosition = 0;  // 0 when not part of the primary key
  bool operator==(const ColumnShape&) const = default;
};

inline std::vector<ColumnShape> columnsOf(platform::sqlite::Connection& db, const std::string& table) {
  // A pragma's argument cannot be bound; the table-valued form takes it as a parameter.
  auto info = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
  info.bind(1, table);
  std::vector<ColumnShape> columns;
  while (info.step())
    columns.push_back({info.column<std::string>(0), info.column<std::string>(1), info.column<bool>(2),
                       info.column<std::optional<std::string>>(3), static_cast<int>(info.column<std::int64_t>(4))});
  return columns;
}

// One index of a table, its columns in key order.
struct IndexShape {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  bool operator==(const IndexShape&) const = default;
};

// Every index of `table` (those SQLite makes for keys and UNIQUE constraints included),
// sorted by name.
inline std::vector<IndexShape> indexesOf(platform::sqlite::Connection& db, const std::string& table) {
  auto list = db.prepare("SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY name");
  list.bind(1, table);
  std::vector<IndexShape> indexes;
  while (list.step()) indexes.push_back({list.column<std::string>(0), list.column<bool>(1), {}});
  for (auto& index : indexes) {
    auto info = db.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
    info.bind(1, index.name);
    while (info.step()) index.columns.push_back(info.column<std::string>(0));
  }
  return indexes;
}

inline std::int64_t countRows(platform::sqlite::Connection& db, const std::string& sql) {
  auto count = db.prepare(sql);
  return count.step() ? count.column<std::int64_t>(0) : 0;
}

// Every row of every table, as text, in a stable order: equal texts mean nothing was stored.
// Table and column names come from the database's own catalogue, quoted, never from outside.
inline std::string everyRow(platform::sqlite::ConnectionPool& pool) {
  auto quoted = [](const std::string& name) {
    std::string text = "\"";
    for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
  };
  return pool.read([&](platform::sqlite::Connection& db) {
    std::vector<std::string> tables;
    auto list = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (list.step()) tables.push_back(list.column<std::string>(0));
    std::string rows;
    for (const auto& table : tables) {
      std::string row = "''";
      for (const auto& column : columnsOf(db, table)) row += " || '|' || quote(" + quoted(column.name) + ")";
      auto select = db.prepare("SELECT " + row + " FROM " + quoted(table) + " ORDER BY 1");
      rows += table + "\n";
      while (select.step()) rows += select.column<std::string>(0) + "\n";
    }
    return rows;
  });
}

}  // namespace quorlin::testing
