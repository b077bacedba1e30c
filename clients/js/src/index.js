// dm-client: the JavaScript client of dm_server. Browser-safe: imports nothing from Node; the TCP
// transport for Node is in tcp.js.

export {DmClient, DmConnectionError, DmError, DmTimeoutError, newUuid} from './client.js';
export {base64ToBytes, bytesToBase64, decodeBase64, encodeBase64, encodeFrame, FrameSplitter, HEADER_LENGTH, parseHeader, splitReply} from './protocol.js';
