// Connects to a streamable HTTP MCP endpoint with the SDK client, lists the tools, calls one
// and prints one JSON document on stdout: {serverInfo, instructions, tools, outputSchemas,
// result} (outputSchemas: the names of the tools that declare one).
// Usage: node sdk-client.mjs <url> <tool> '<arguments json>'
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, tool, args] = process.argv.slice(2);
const client = new Client({ name: 'grellix-e2e', version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(url));
try {
  await client.connect(transport);
  const tools = await client.listTools();
  await client.ping();
  const result = await client.callTool({ name: tool, arguments: JSON.parse(args || '{}') });
  const out = {
    serverInfo: client.getServerVersion(),
    instructions: client.getInstructions(),
    sessionId: transport.sessionId,
    tools: tools.tools.map((t) => t.name),
    outputSchemas: tools.tools.filter((t) => t.outputSchema).map((t) => t.name),
    result,
  };
  await transport.terminateSession();
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (err) {
  process.stderr.write(`sdk-client: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
}
