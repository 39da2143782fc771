// The files the person picks to go with a message, as a list of paths
// (none when the picker is closed).
import { invoke } from "../bridge";

export async function chooseFiles(title: string): Promise<string[]> {
  const chosen = await invoke("plugin:dialog|open", { multiple: true, title });
  return chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
}
