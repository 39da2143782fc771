import { afterEach, expect, test } from "vitest";
import { keepStillMoves } from "./stillPointer";

afterEach(() => {
  document.body.innerHTML = "";
});

const move = (el: Element, x: number, y: number) => el.dispatchEvent(new MouseEvent("mousemove", { clientX: x, clientY: y, bubbles: true }));

// The editor below the box hears a move only where the pointer went
// somewhere: the engine's moves to the same place after a scroll are not
// the person's. Coming back in after leaving is heard wherever it is.
test("the editor hears the pointer's moves to a new place only, and the first after it came back in", () => {
  const box = document.createElement("div");
  const editor = document.createElement("div");
  box.append(editor);
  document.body.append(box);
  const heard: [number, number][] = [];
  editor.addEventListener("mousemove", (e) => heard.push([e.clientX, e.clientY]));
  const stop = keepStillMoves(box);

  move(editor, 10, 20);
  move(editor, 10, 20); // the page scrolled under it
  move(editor, 10, 20);
  move(editor, 11, 20);
  move(editor, 11, 21);
  box.dispatchEvent(new MouseEvent("mouseleave"));
  move(editor, 11, 21);
  expect(heard).toEqual([
    [10, 20],
    [11, 20],
    [11, 21],
    [11, 21],
  ]);

  stop();
  move(editor, 11, 21);
  expect(heard).toHaveLength(5);
});
