// answer_shapes: the page's answer type of every declared command, and the
// payload type of every declared event, resolved by the TypeScript compiler
// into plain shapes the native tests hold answers and emitted payloads to.
//
//   node answer_shapes.mjs WEB_DIR DECL_FILE OUT_FILE
//
// OUT_FILE gets {"commands": {NAME: SHAPE}, "events": {NAME: SHAPE}, "defs":
// [SHAPE, ...]}. A SHAPE is
// one of
//   {"t": "string"|"number"|"boolean"|"null"|"unknown"|"never"}
//   {"t": "literal", "v": VALUE}
//   {"t": "array", "of": SHAPE}
//   {"t": "tuple", "of": [SHAPE, ...], "min": N}    (N: the elements required)
//   {"t": "object", "props": {NAME: {"s": SHAPE, "opt": BOOL}}, "extra": SHAPE|null}
//   {"t": "union", "of": [SHAPE, ...]}
//   {"t": "ref", "d": N}                             (defs[N]: every object, once)
// An object's "extra" is the shape of members it does not name (an index
// signature), or null when it takes none. `void` and `undefined` read as null:
// that is what a command that answers nothing sends. A Uint8Array reads as a
// string: the native side sends bytes in Base64, which the bridge decodes.
import { readFileSync, writeFileSync, renameSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const [webArg, declFile, outFile] = process.argv.slice(2);
const webDir = webArg && resolve(webArg);
if (!webArg || !declFile || !outFile) {
  process.stderr.write("usage: node answer_shapes.mjs WEB_DIR DECL_FILE OUT_FILE\n");
  process.exit(2);
}
const ts = createRequire(join(webDir, "package.json"))("typescript");

const declared = readFileSync(declFile, "utf8")
  .split("\n")
  .map((line) => /^([a-z][a-z0-9_]*) (sync|async)\b/.exec(line)?.[1])
  .filter((name) => name !== undefined);
const declaredEvents = readFileSync(declFile, "utf8")
  .split("\n")
  .map((line) => /^event ([a-z]+(?:-[a-z]+)*)\b/.exec(line)?.[1])
  .filter((name) => name !== undefined);

const config = ts.readConfigFile(join(webDir, "tsconfig.json"), (p) => ts.sys.readFile(p));
const options = ts.parseJsonConfigFileContent(config.config, ts.sys, webDir).options;
options.types = [];
const index = join(webDir, "src/bridge/commands/index.ts");
const eventsFile = join(webDir, "src/bridge/events.ts");
const program = ts.createProgram([index, eventsFile], options);
const checker = program.getTypeChecker();

// The type a module of the bridge exports by `name`.
function exported(file, name) {
  const source = program.getSourceFile(file);
  const moduleSymbol = source && checker.getSymbolAtLocation(source);
  const symbol = moduleSymbol && checker.getExportsOfModule(moduleSymbol).find((s) => s.name === name);
  if (!symbol) fail(`${file} exports no ${name} type`);
  return checker.getDeclaredTypeOfSymbol(symbol);
}
const commandsType = exported(index, "Commands");
const eventsType = exported(eventsFile, "Events");

function fail(message) {
  process.stderr.write(`answer_shapes: ${message}\n`);
  process.exit(1);
}

const defs = [];
const defIndex = new Map(); // ts.Type -> its index in defs

const F = ts.TypeFlags;

function shapeOf(type, where) {
  const f = type.flags;
  if (f & (F.Any | F.Unknown)) return { t: "unknown" };
  if (f & F.Never) return { t: "never" };
  if (f & (F.Null | F.Undefined | F.Void)) return { t: "null" };
  if (f & F.StringLiteral) return { t: "literal", v: type.value };
  if (f & F.NumberLiteral) return { t: "literal", v: type.value };
  if (f & F.BooleanLiteral) return { t: "literal", v: type.intrinsicName === "true" };
  if (f & (F.String | F.TemplateLiteral | F.StringMapping)) return { t: "string" };
  if (f & F.Number) return { t: "number" };
  if (f & F.Boolean) return { t: "boolean" };
  if (f & F.EnumLike && type.isUnion()) return { t: "union", of: type.types.map((m) => shapeOf(m, where)) };
  if (type.isUnion()) {
    const parts = type.types;
    const isTrue = (m) => m.flags & F.BooleanLiteral && m.intrinsicName === "true";
    const isFalse = (m) => m.flags & F.BooleanLiteral && m.intrinsicName === "false";
    const of = [];
    if (parts.some(isTrue) && parts.some(isFalse)) of.push({ t: "boolean" });
    for (const m of parts) if (!(of.length && (isTrue(m) || isFalse(m)))) of.push(shapeOf(m, where));
    return of.length === 1 ? of[0] : { t: "union", of };
  }
  if (checker.isTupleType(type)) {
    const target = type.target;
    const items = checker.getTypeArguments(type);
    return { t: "tuple", of: items.map((m) => shapeOf(m, where)), min: target.minLength ?? items.length };
  }
  if (checker.isArrayType(type)) return { t: "array", of: shapeOf(checker.getTypeArguments(type)[0], where) };
  if (type.getSymbol()?.getName() === "Uint8Array") return { t: "string" };
  if (f & (F.Object | F.Intersection)) return { t: "ref", d: objectDef(type, where) };
  fail(`${where}: the answer type ${checker.typeToString(type)} has no JSON shape`);
}

function objectDef(type, where) {
  const known = defIndex.get(type);
  if (known !== undefined) return known;
  const d = defs.length;
  defIndex.set(type, d);
  defs.push(null);
  if (checker.getSignaturesOfType(type, ts.SignatureKind.Call).length > 0) {
    fail(`${where}: the answer type ${checker.typeToString(type)} is a function`);
  }
  const props = {};
  for (const prop of checker.getPropertiesOfType(type)) {
    const optional = (prop.flags & ts.SymbolFlags.Optional) !== 0;
    let member = checker.getTypeOfSymbol(prop);
    // With exactOptionalPropertyTypes off an optional member's type carries
    // undefined; absent is what that means in JSON.
    if (optional && member.isUnion()) {
      const kept = member.types.filter((m) => !(m.flags & F.Undefined));
      if (kept.length !== member.types.length) member = kept.length === 1 ? kept[0] : unionOf(kept, member);
    }
    props[prop.name] = { s: shapeOf(member, `${where}.${prop.name}`), opt: optional };
  }
  const stringIndex = checker.getIndexTypeOfType(type, ts.IndexKind.String);
  defs[d] = { t: "object", props, extra: stringIndex ? shapeOf(stringIndex, `${where}[*]`) : null };
  return d;
}

// The union of some of a union's members, as a shape-able stand-in.
function unionOf(kept, whole) {
  return { flags: F.Union, types: kept, isUnion: () => true, __whole: whole };
}

const commands = {};
const rows = new Map(checker.getPropertiesOfType(commandsType).map((row) => [row.name, row]));
for (const name of declared) {
  const row = rows.get(name);
  if (!row) fail(`the page's Commands type has no row ${name}`);
  const result = checker.getTypeOfSymbol(row).getProperty("result");
  if (!result) fail(`${name} is not a Cmd row`);
  commands[name] = shapeOf(checker.getTypeOfSymbol(result), name);
}

const events = {};
const eventRows = new Map(checker.getPropertiesOfType(eventsType).map((row) => [row.name, row]));
for (const name of declaredEvents) {
  const row = eventRows.get(name);
  if (!row) fail(`the page's Events type has no row ${name}`);
  events[name] = shapeOf(checker.getTypeOfSymbol(row), name);
}

const tmp = `${outFile}.tmp`;
writeFileSync(tmp, JSON.stringify({ commands, events, defs }));
renameSync(tmp, outFile);
