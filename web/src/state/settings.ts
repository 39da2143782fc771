// Settings sections: each view adds its own, shown in order in one frame.
import type { Component } from "solid-js";
import { createStore } from "solid-js/store";
import { registerAction } from "./palette";
import { openSettings } from "./route";

export interface SettingsSection {
  id: string;
  title: string;
  order: number;
  component: Component;
  // Whether the palette offers "Settings: <title>" (unless the palette has
  // its own way there already).
  inPalette?: boolean;
  // The section Settings opens on when none is asked for (else the first):
  // one that shows what it sets on any computer.
  opensFirst?: boolean;
}

const [sections, setSections] = createStore<{ list: SettingsSection[] }>({ list: [] });

export function registerSettingsSection(section: SettingsSection): () => void {
  setSections("list", (list) => [...list.filter((s) => s.id !== section.id), section].sort((a, b) => a.order - b.order));
  const unlist =
    section.inPalette === false
      ? () => {}
      : registerAction({ id: `settings.${section.id}`, title: `Settings: ${section.title}`, group: "Settings", run: () => openSettings(section.id) });
  return () => {
    unlist();
    setSections("list", (list) => list.filter((s) => s !== section));
  };
}

export function settingsSections(): SettingsSection[] {
  return sections.list;
}

// The section shown for `at` (a section's id, or "" for none asked for).
export function chosenSection(list: readonly SettingsSection[], at: string | null): SettingsSection | undefined {
  return list.find((s) => s.id === at) ?? list.find((s) => s.opensFirst) ?? list[0];
}
