// A real Socket.IO 4.8 server for the loggers' stream tests.
//
//   node logging_sio_server.js <port> <token|-> <record-file> [pingIntervalMs]
//
// Listens on 127.0.0.1:<port>. A connection must carry auth {"token": <token>} ("-":
// any auth accepted); others are refused by middleware (CONNECT_ERROR). Every event is
// appended to <record-file> as one JSON line:
//   {"type":"connect"} | {"type":"refused"} | {"type":"logs","data":<payload>}
'use strict';
const fs = require('fs');
const http = require('http');
const { Server } = require('socket.io');

const [portText, token, recordFile, pingText] = process.argv.slice(2);
if (!portText || !token || !recordFile) {
  console.error('usage: logging_sio_server.js <port> <token|-> <record-file> [pingIntervalMs]');
  process.exit(2);
}
const pingInterval = pingText ? Number(pingText) : 25000;

function record(entry) {
  fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

const httpServer = http.createServer();
const io = new Server(httpServer, { pingInterval, pingTimeout: pingText ? pingInterval : 20000 });

io.use((socket, next) => {
  const given = socket.handshake.auth && socket.handshake.auth.token;
  if (token !== '-' && given !== token) {
    record({ type: 'refused' });
    next(new Error('unauthorized'));
    return;
  }
  next();
});

io.on('connection', (socket) => {
  record({ type: 'connect' });
  socket.on('logs', (payload) => record({ type: 'logs', data: payload }));
});

httpServer.listen(Number(portText), '127.0.0.1', () => {
  console.log(`listening on 127.0.0.1:${portText}`);
});

process.on('SIGTERM', () => {
  io.close();
  process.exit(0);
});
