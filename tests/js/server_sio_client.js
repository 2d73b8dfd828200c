// Socket.IO client peer for the web server's tests. Prints one JSON line per thing seen.
// usage: node server_sio_client.js <url> <token|-> <polling|websocket|upgrade> <listen|emit> [event] [payload-json]
const { io } = require("socket.io-client");

const [url, token, transport, mode, event, payload] = process.argv.slice(2);
const transports = { polling: ["polling"], websocket: ["websocket"], upgrade: ["polling", "websocket"] }[transport];
const options = { transports, upgrade: transport === "upgrade", reconnection: false, timeout: 10000 };
if (token && token !== "-") options.auth = { token };

const print = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const socket = io(url, options);

socket.io.on("open", () => socket.io.engine.on("upgrade", (t) => print({ event: "upgrade", transport: t.name })));
socket.on("connect", () => {
  print({ event: "connect", transport: socket.io.engine.transport.name });
  if (mode === "emit") socket.emit(event, JSON.parse(payload));
});
socket.on("connect_error", (err) => {
  print({ event: "connect_error", message: err.message });
  process.exit(2);
});
socket.on("disconnect", (reason) => print({ event: "disconnect", reason }));
socket.on("logs", (data) => print({ event: "logs", data }));
socket.on("test", (data) => print({ event: "test", data }));

// Never outlive a test that forgot us.
setTimeout(() => process.exit(0), 120000).unref();
setInterval(() => {}, 1000);
