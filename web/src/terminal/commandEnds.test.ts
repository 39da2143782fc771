// A command's end in a terminal: the shell's prompt marks where it prints
// them, else the output after an Enter settling.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ARMED_MS, CommandEnds, SETTLE_MS } from "./commandEnds";

const bytes = (text: string) => new TextEncoder().encode(text);
let ended: string[];
let ends: CommandEnds;

beforeEach(() => {
  vi.useFakeTimers();
  ended = [];
  ends = new CommandEnds((id) => ended.push(id));
});

afterEach(() => vi.useRealTimers());

describe("without prompt marks", () => {
  test("the output after an Enter counts once it settles, and each later settling again", () => {
    ends.input("t1", "echo hi");
    ends.output("t1", bytes("echo hi"));
    vi.advanceTimersByTime(SETTLE_MS * 3);
    expect(ended).toEqual([]);
    ends.input("t1", "\r");
    ends.output("t1", bytes("\r\nhi\r\n"));
    vi.advanceTimersByTime(SETTLE_MS - 1);
    ends.output("t1", bytes("$ "));
    vi.advanceTimersByTime(SETTLE_MS - 1);
    expect(ended).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(ended).toEqual(["t1"]);
    // A command that paused (sleep 5; touch x) prints its prompt later.
    vi.advanceTimersByTime(5000);
    ends.output("t1", bytes("$ "));
    vi.advanceTimersByTime(SETTLE_MS);
    expect(ended).toEqual(["t1", "t1"]);
  });

  test("output long after the last Enter is no cue, and a forgotten terminal says nothing", () => {
    ends.input("t1", "tail -f log\r");
    vi.advanceTimersByTime(ARMED_MS + 1);
    ends.output("t1", bytes("a line\r\n"));
    vi.advanceTimersByTime(SETTLE_MS);
    ends.input("t2", "\r");
    ends.output("t2", bytes("x"));
    ends.forget("t2");
    vi.advanceTimersByTime(SETTLE_MS);
    expect(ended).toEqual([]);
  });
});

describe("with prompt marks", () => {
  test.each(Array.from({ length: 11 }, (_, cut) => cut + 1))("a mark cut after its byte %i counts once, with the chunk that ends it", (cut) => {
    const mark = "\x1b]133;D;0\x07";
    ends.input("t1", "\r");
    // Brackets and colours before it are no mark.
    ends.output("t1", bytes("a]b\x1b[31m]x\x1b[0m] " + mark.slice(0, cut)));
    expect(ended).toEqual(cut > 6 ? ["t1"] : []);
    ends.output("t1", bytes(mark.slice(cut) + "$ "));
    expect(ended).toEqual(["t1"]);
  });

  test("a mark counts at once, even cut across chunks, and then only marks count", () => {
    ends.input("t1", "\r");
    ends.output("t1", bytes("out\x1b]133;D;0\x07\x1b]13"));
    expect(ended).toEqual(["t1"]);
    ends.output("t1", bytes("3;A\x07$ "));
    expect(ended).toEqual(["t1", "t1"]);
    // The command's start mark and plain output settling are no end.
    ends.input("t1", "make\r");
    ends.output("t1", bytes("\x1b]133;C\x07building\r\n"));
    vi.advanceTimersByTime(SETTLE_MS * 2);
    expect(ended).toEqual(["t1", "t1"]);
    ends.output("t1", bytes("\x1b]133;D;0\x07"));
    expect(ended).toEqual(["t1", "t1", "t1"]);
  });
});
