// Runs the page of dist/ against a stand-in bridge and hands it one
// "queen-tool" question per tool named; prints the page's `queen_reply`
// calls as one JSON array.
//   node page_answers.mjs <app.js> <names as a JSON array>
import { readFileSync } from "node:fs";
import vm from "node:vm";

const [appJs, namesJson] = process.argv.slice(2);
const listeners = {};
const replies = [];
const element = () => ({ textContent: "", className: "", hidden: false, appendChild() {}, setAttribute() {} });
const bridge = {
  listen(name, fn) { (listeners[name] ??= []).push(fn); },
  invoke(cmd, args) {
    if (cmd === "queen_reply") replies.push(args);
    return Promise.resolve(null);
  },
};
const window = { corvex: bridge, matchMedia: () => ({ matches: false }), addEventListener() {}, removeEventListener() {} };
const context = vm.createContext({
  window, location: { search: "" }, URLSearchParams, console, fetch: () => Promise.reject(new Error("offline")),
  document: { getElementById: element, createElement: element, body: element() },
});
vm.runInContext(readFileSync(appJs, "utf8"), context, { filename: appJs });
// The page starts listening once its first native calls have settled.
for (let turn = 0; !listeners["queen-tool"] && turn < 10000; ++turn) await new Promise((r) => setImmediate(r));
JSON.parse(namesJson).forEach((tool, i) => {
  for (const fn of listeners["queen-tool"] ?? []) fn({ event: "queen-tool", payload: { id: i + 1, tool, args: {} } });
});
process.stdout.write(JSON.stringify(replies));
