// The reference Node.js Socket.IO server with the same "echo" handler as sio_test_server.
// Prints "PORT <n>" once it listens on a loopback port.
import { createServer } from "node:http";
import { Server } from "socket.io";

const http = createServer();
const io = new Server(http, { maxHttpBufferSize: 10_000_000 });
io.on("connection", (socket) => {
  socket.on("echo", (...args) => {
    const ack = typeof args[args.length - 1] === "function" ? args.pop() : null;
    if (ack) ack(...args);
    else socket.emit("echo", ...args);
  });
});
http.listen(0, "127.0.0.1", () => {
  console.log(`PORT ${http.address().port}`);
});
process.on("SIGTERM", () => process.exit(0));
