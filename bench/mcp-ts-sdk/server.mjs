// The side-by-side server of bench_request_path: a minimal stdio MCP server on the official
// TypeScript SDK, answering tools/list with the list the agent gave (the JSON file named by the
// first argument), so both servers send the same tools, and every tools/call with the result the
// agent gave for the timed call (the JSON file named by the second argument), made by no work
// of its own: what the SDK alone costs a call.
import { readFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));
const callResult = JSON.parse(readFileSync(process.argv[3], "utf8"));
const server = new Server({ name: "bench", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async () => callResult);
await server.connect(new StdioServerTransport());
