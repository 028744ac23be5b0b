// The side-by-side server of bench_request_path: a minimal stdio MCP server on the official
// TypeScript SDK, answering tools/list with the list the agent gave (the JSON file named by the
// first argument), so both servers send the same tools.
//
// tools/call either answers with the result the agent gave for the timed call (the JSON file
// named by the second argument), made by no work of its own: what the SDK alone costs a call;
// or, given a database and an owner (third and fourth arguments), does the listing's work: the
// same query on a copy of the agent's database, loaded at start into SQLite compiled to
// WebAssembly (sql.js: Node 20 has no SQLite of its own), each row's time turned into the
// listing's form and the object written as the text of the one content item.
import { readFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [toolsFile, callFile, databaseFile, owner] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsFile, "utf8"));
const callResult = JSON.parse(readFileSync(callFile, "utf8"));

let listSheets = null;
if (databaseFile) {
  const { default: initSqlJs } = await import("sql.js");
  const SQL = await initSqlJs();
  const db = new SQL.Database(readFileSync(databaseFile));
  const query = db.prepare(
    "SELECT id, title, updated_at FROM gravellion_sheets WHERE owner_id = ? ORDER BY updated_at DESC");
  // "2026-12-13 05:06:07.123" is 2026-12-13T05:06:07Z.
  const isoTime = (stored) => new Date(stored.replace(" ", "T") + "Z").toISOString().slice(0, 19) + "Z";
  listSheets = () => {
    query.bind([owner]);
    const sheets = [];
    while (query.step()) {
      const [id, title, updatedAt] = query.get();
      sheets.push({ id, title, updatedAt: isoTime(updatedAt) });
    }
    query.reset();
    return { content: [{ type: "text", text: JSON.stringify({ sheets }) }], isError: false };
  };
}

const server = new Server({ name: "bench", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async () => (listSheets ? listSheets() : callResult));
await server.connect(new StdioServerTransport());
