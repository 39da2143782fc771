// Places in the workspace's frame that a view fills without the frame
// importing it: the sidebar's content (dialogs go through state/overlays),
// and what other views show in the Orchestrator's Automations section (its
// folder, the kept secrets), in Settings › Help & privacy (the frame's
// guide for agents) and in Settings › Agents & models (the Orchestrator's
// model), in the order registered.
import type { Component } from "solid-js";
import { createStore } from "solid-js/store";

export type SlotName = "sidebar" | "automations" | "agents-guide" | "agents-models";

const [slots, setSlots] = createStore<{ items: { name: SlotName; id: string; component: Component; place: number }[] }>({ items: [] });

// `place` orders a slot's parts (lower first, then as registered): the page
// is in the order it shows, so Tab and a screen reader go the way the eye
// does (an order set in CSS alone would not).
export function registerSlot(name: SlotName, id: string, component: Component, place = 0): () => void {
  setSlots("items", (list) => [...list.filter((s) => s.id !== id), { name, id, component, place }]);
  return () => setSlots("items", (list) => list.filter((s) => s.id !== id));
}

export function slotComponents(name: SlotName): Component[] {
  return slots.items
    .filter((s) => s.name === name)
    .map((s, i) => ({ s, i }))
    .sort((a, b) => a.s.place - b.s.place || a.i - b.i)
    .map(({ s }) => s.component);
}
