// What Settings › Your picture asks of the native side: a picture file chosen
// on this computer, read as the file viewer reads an image.
import { invoke } from "../bridge";
import { pictureFromView, splitPath, type Picked } from "../state/person";

// Null when the person closed the dialog without a file.
export async function pickPicture(): Promise<Picked | null> {
  const picked = await invoke("plugin:dialog|open", { title: "Choose your picture" });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) return null;
  // The file viewer reads an image as Base64; it is asked for the file in its own folder.
  const { dir, name } = splitPath(path);
  return pictureFromView(await invoke("doc_file", { cwd: dir, path: name }));
}
