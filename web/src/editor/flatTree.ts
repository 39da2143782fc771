// A syntax tree as two flat arrays, to cross from a worker in one copy-free
// message and to be built again on the page in few steps: the tree's nodes
// (the large parts of it, a few thousand for a 5 MB file) as records, and
// the parser's packed leaves (its buffers) one after another.
import { NodeProp, type NodeSet, Tree, TreeBuffer } from "@lezer/common";

export interface Flat {
  // Pre-order: a node is [0, type, length, children, context hash, look-ahead,
  // each child's position...], then its children; a buffer is [1, offset, size, length].
  records: Float64Array; // a context hash is a 32-bit number without a sign
  buffers: Uint16Array;
}

export function flatTree(tree: Tree): Flat {
  const records: number[] = [];
  const parts: Uint16Array[] = [];
  let size = 0;
  const visit = (node: Tree | TreeBuffer) => {
    if (node instanceof TreeBuffer) {
      records.push(1, size, node.buffer.length, node.length);
      parts.push(node.buffer);
      size += node.buffer.length;
      return;
    }
    records.push(0, node.type.id, node.length, node.children.length, node.prop(NodeProp.contextHash) ?? 0, node.prop(NodeProp.lookAhead) ?? 0, ...node.positions);
    for (const c of node.children) visit(c);
  };
  visit(tree);
  const buffers = new Uint16Array(size);
  let at = 0;
  for (const p of parts) {
    buffers.set(p, at);
    at += p.length;
  }
  return { records: Float64Array.from(records), buffers };
}

export function unflatTree(flat: Flat, set: NodeSet): Tree {
  const { records, buffers } = flat;
  let i = 0;
  const read = (): Tree | TreeBuffer => {
    if (records[i] === 1) {
      const [offset, size, length] = [records[i + 1]!, records[i + 2]!, records[i + 3]!];
      i += 4;
      return new TreeBuffer(buffers.subarray(offset, offset + size), length, set);
    }
    const [type, length, n, hash, lookAhead] = [records[i + 1]!, records[i + 2]!, records[i + 3]!, records[i + 4]!, records[i + 5]!];
    const positions = Array.from(records.subarray(i + 6, i + 6 + n));
    i += 6 + n;
    const children: (Tree | TreeBuffer)[] = [];
    for (let k = 0; k < n; k++) children.push(read());
    const props: [NodeProp<number>, number][] = [];
    if (hash) props.push([NodeProp.contextHash, hash]);
    if (lookAhead) props.push([NodeProp.lookAhead, lookAhead]);
    return new Tree(set.types[type]!, children, positions, length, props);
  };
  return read() as Tree;
}
