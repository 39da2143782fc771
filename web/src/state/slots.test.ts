// A slot's parts come in the order they are placed, whatever order their
// views registered in: the sidebar's team part, registered first, still
// comes after the sessions on the page as on the screen.
import { expect, test } from "vitest";
import { registerSlot, slotComponents } from "./slots";

test("parts by place, then in the order registered", () => {
  const team = () => null;
  const sessions = () => null;
  const more = () => null;
  const stops = [registerSlot("sidebar", "t-team", team, 1), registerSlot("sidebar", "t-sessions", sessions), registerSlot("sidebar", "t-more", more)];
  expect(slotComponents("sidebar")).toEqual([sessions, more, team]);
  stops.forEach((stop) => stop());
  expect(slotComponents("sidebar")).toEqual([]);
});
