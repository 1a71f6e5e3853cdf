// Sends "initialize" to wss://127.0.0.1:16356, trusting only the given root,
// and ends with status 0 when the agent answers it with code 0.
//
//   node ws-initialize.mjs ROOT.pem
import fs from 'node:fs';
import WebSocket from 'ws';

const socket = new WebSocket('wss://127.0.0.1:16356', { ca: fs.readFileSync(process.argv[2]) });
const limit = setTimeout(() => {
  console.error('ws-initialize: no answer within 30 s');
  process.exit(1);
}, 30000);
socket.on('open', () => socket.send(Buffer.from(JSON.stringify({ action: 'initialize', transactionUUID: 'ws-check' })).toString('base64')));
socket.on('message', (data) => {
  const answer = JSON.parse(String(data));
  const ok = answer[0] && answer[0].responseCode === '0' && answer[0].clientVersion === '34';
  console.log('ws-initialize: responseCode ' + (answer[0] && answer[0].responseCode));
  clearTimeout(limit);
  socket.close();
  process.exitCode = ok ? 0 : 1;
});
socket.on('error', (e) => {
  console.error('ws-initialize: ' + e.message);
  process.exit(1);
});
