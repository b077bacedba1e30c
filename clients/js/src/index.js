// dm-client: the JavaScript client of dm_server. Browser-safe: imports nothing from Node; the TCP
// transport for Node is in tcp.js.

export { DmClient, DmConnectionError, DmError, DmTimeoutError, newUuid } from './client.js';
export {
  FrameSplitter,
  HEADER_LENGTH,
  base64ToBytes,
  bytesToBase64,
  decodeBase64,
  encodeBase64,
  encodeFrame,
  parseHeader,
  splitReply,
} from './protocol.js';
