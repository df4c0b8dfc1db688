// Runs the "everything" MCP server's streamable HTTP transport bound to 127.0.0.1 only.
// With PORT=0 the kernel picks the port; the line "LISTENING <port>" on stderr tells it.
import http from 'node:http';
import { createRequire } from 'node:module';

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || typeof args[0] === 'string') {
    const callbacks = args.filter((a) => typeof a === 'function');
    this.once('listening', () => console.error(`LISTENING ${this.address().port}`));
    return listen.call(this, Number(args[0]), '127.0.0.1', ...callbacks);
  }
  return listen.apply(this, args);
};

process.argv = [process.argv[0], process.argv[1], 'streamableHttp'];
const require = createRequire(import.meta.url);
const entry = require.resolve('@modelcontextprotocol/server-everything/dist/index.js');
await import(entry);
