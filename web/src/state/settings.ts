// Settings sections: each view adds its own, shown in order in one frame.
import type { Component } from "solid-js";
import { createStore } from "solid-js/store";

export interface SettingsSection {
  id: string;
  title: string;
  order: number;
  component: Component;
}

const [sections, setSections] = createStore<{ list: SettingsSection[] }>({ list: [] });

export function registerSettingsSection(section: SettingsSection): () => void {
  setSections("list", (list) => [...list.filter((s) => s.id !== section.id), section].sort((a, b) => a.order - b.order));
  return () => setSections("list", (list) => list.filter((s) => s !== section));
}

export function settingsSections(): SettingsSection[] {
  return sections.list;
}
