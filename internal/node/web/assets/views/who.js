// Machines as the page knows them. Each page has its own way to find a machine's
// name (its own machine, its peers, the machines its jobs name) and says it once
// here; the shared views ask here.
const look = {
  nodeName: (id) => String(id || '').slice(0, 6),
  selfId: () => '',
  peerOf: () => null,
};

export function nodeName(id) {
  return look.nodeName(id);
}
// This machine's id on the operator page ('' on a guest's).
export function selfId() {
  return look.selfId();
}
export function peerOf(id) {
  return look.peerOf(id);
}
// Any of nodeName, selfId and peerOf.
export function setLookups(fns) {
  Object.assign(look, fns);
}
