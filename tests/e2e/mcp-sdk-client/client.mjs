// An MCP client on the official TypeScript SDK, as an AI client is built: it starts the program
// given as its first argument (the launcher) on its standard streams, with this process's
// environment, and makes the tool calls of its second argument, a JSON array of
// {"name", "arguments"}, in order. It writes one JSON line per call: {"result": …} for an
// answer, {"error": {"mcpError", "code", "message"}} for a call the SDK raised an error for.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const [launcher, callsText] = process.argv.slice(2);
// Generous: the machine may be busy with builds; a hung call still ends the run.
const patience = { timeout: 60_000 };

const client = new Client({ name: "quorlin-sdk-test", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: launcher, args: [], env: process.env }), patience);
for (const call of JSON.parse(callsText)) {
  try {
    const result = await client.callTool({ name: call.name, arguments: call.arguments }, undefined, patience);
    console.log(JSON.stringify({ result }));
  } catch (error) {
    console.log(
      JSON.stringify({
        error: { mcpError: error instanceof McpError, code: error.code ?? null, message: String(error.message) },
      }),
    );
  }
}
await client.close();
