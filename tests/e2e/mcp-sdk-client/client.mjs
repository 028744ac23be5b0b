// An MCP client on the official TypeScript SDK, as an AI client is built: it starts the program
// given as its first argument (the launcher) on its standard streams, with this process's
// environment, and makes the tool calls of its second argument, a JSON array of
// {"name", "arguments"} (or "@" and the path of a file holding it), in order. It writes one JSON
// line per call: {"result": …} for an answer, {"error": {"mcpError", "code", "message"}} for a
// call the SDK raised an error for; and {"clientError": message} for each error the SDK reports
// outside any call (an answer to a request it no longer waits for, a line that is no JSON).
// A call with "background": true is not waited for before the next (its line, which also has
// its "name", comes when it ends; every call is waited for before the client closes); an entry
// {"waitForInput": true} makes no call but waits for a line on standard input, so the test can
// act between two calls. A call's "timeoutMs" gives it the SDK's time-out of that length rather
// than the generous default: on it the SDK raises its time-out error and cancels the request.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [launcher, callsArgument] = process.argv.slice(2);
const callsText = callsArgument.startsWith("@") ? readFileSync(callsArgument.slice(1), "utf8") : callsArgument;
// Generous: the machine may be busy with builds; a hung call still ends the run.
const patience = { timeout: 60_000 };

const client = new Client({ name: "quorlin-sdk-test", version: "1.0.0" });
client.onerror = (error) => console.log(JSON.stringify({ clientError: String(error?.message ?? error) }));
await client.connect(new StdioClientTransport({ command: launcher, args: [], env: process.env }), patience);
async function answerOf(call) {
  try {
    const options = call.timeoutMs ? { timeout: call.timeoutMs } : patience;
    const result = await client.callTool({ name: call.name, arguments: call.arguments }, undefined, options);
    return { name: call.name, result };
  } catch (error) {
    return {
      name: call.name,
      error: { mcpError: error instanceof McpError, code: error.code ?? null, message: String(error.message) },
    };
  }
}

const input = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const background = [];
for (const call of JSON.parse(callsText)) {
  if (call.waitForInput) {
    await input.next();
  } else if (call.background) {
    background.push(answerOf(call).then((answer) => console.log(JSON.stringify(answer))));
  } else {
    console.log(JSON.stringify(await answerOf(call)));
  }
}
await Promise.all(background);
await client.close();
process.exit(0);
