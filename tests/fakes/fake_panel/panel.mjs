// A panel written for Node.js: starts its HTTP server on PORT in a detached process of its own,
// prints the server's URL once the server listens (or once it finds a server of its own already
// there) and exits. Usage: node panel.mjs PORT PIDFILE. The server writes its pid to PIDFILE and
// ends by itself after two minutes.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";

if (process.argv[2] === "--serve") {
  const [port, pidFile] = process.argv.slice(3);
  const server = createServer((request, response) => response.end(`panel ${port} from node ${process.version}`));
  server.on("error", () => {
    process.send("already running");
    process.exit(1);
  });
  server.listen(Number(port), "127.0.0.1", () => {
    writeFileSync(pidFile, `${process.pid}\n`);
    process.send("listening");
    process.disconnect();
  });
  setTimeout(() => process.exit(0), 120_000);
} else {
  const [port, pidFile] = process.argv.slice(2);
  // The server gets none of our output streams: it must not keep them open after we exit.
  const server = spawn(process.execPath, [fileURLToPath(import.meta.url), "--serve", port, pidFile], {
    detached: true,
    stdio: ["ignore", "ignore", "ignore", "ipc"],
  });
  server.once("message", (state) => {
    console.log(`panel ${state}: http://127.0.0.1:${port}`);
    server.disconnect();
    server.unref();
  });
}
