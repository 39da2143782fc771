// The engine sends a pointer move whenever the page scrolls or is laid out
// again under a pointer that stays where it is (typing at the end of a long
// file scrolls it at each new line). The editor's hover takes each such move
// for the person's, and once the pointer seems to rest it measures the text
// under it and asks the language server about it: in a 5 MB file that one
// check held the page for 50 ms between two typed keys. Moves to the place
// the pointer already was are kept from the editor below `box`, so a hover
// starts only where the person moved the pointer. The returned function
// takes the watch away.
export function keepStillMoves(box: HTMLElement): () => void {
  let x = Number.NaN;
  let y = Number.NaN;
  const moved = (e: MouseEvent) => {
    if (e.clientX === x && e.clientY === y) e.stopPropagation();
    x = e.clientX;
    y = e.clientY;
  };
  // Back in from outside is a move, wherever it comes in.
  const left = () => {
    x = Number.NaN;
    y = Number.NaN;
  };
  box.addEventListener("mousemove", moved, true);
  box.addEventListener("mouseleave", left);
  return () => {
    box.removeEventListener("mousemove", moved, true);
    box.removeEventListener("mouseleave", left);
  };
}
