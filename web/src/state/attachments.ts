// Files that go with a message, for every view that sends one: pasted or
// dropped data is saved by the app (`save_attachment`) and paths are checked
// (`attach_check`); what the checks answer is what the agent gets.
import { invoke, sentenceOf } from "../bridge";
import type { AttachedFile } from "../bridge/commands/surface";

export type { AttachedFile };

function base64Of(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(new Error("The pasted data could not be read."));
    reader.readAsDataURL(file);
  });
}

// Saves each pasted or dropped file; the saved ones and a sentence per refusal.
export async function saveFiles(files: readonly File[]): Promise<{ saved: AttachedFile[]; errors: string[] }> {
  const saved: AttachedFile[] = [];
  const errors: string[] = [];
  for (const f of files) {
    try {
      const name = f.name || (f.type.startsWith("image/") ? `pasted.${f.type.slice(6) || "png"}` : "pasted");
      saved.push(await invoke("save_attachment", { name, data: await base64Of(f) }));
    } catch (error) {
      errors.push(sentenceOf(error));
    }
  }
  return { saved, errors };
}

// Checks paths (typed, or mentioned in `cwd`); the usable files and the
// sentence of each refusal.
export async function checkPaths(paths: string[], remote: boolean): Promise<{ files: AttachedFile[]; errors: string[] }> {
  if (paths.length === 0) return { files: [], errors: [] };
  try {
    const answers = await invoke("attach_check", { paths, remote });
    const files: AttachedFile[] = [];
    const errors: string[] = [];
    answers.forEach((a, i) => {
      if (a.file) files.push(a.file);
      else errors.push(a.error ?? `${paths[i]} cannot be attached.`);
    });
    return { files, errors };
  } catch (error) {
    return { files: [], errors: [sentenceOf(error)] };
  }
}
