// Settings › Your picture: the person's picture, chosen from a file on this computer
// or removed. The sidebar's foot shows it.
import { Show, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { avatarUrl, saveAvatar } from "../state/person";
import { pickPicture } from "./personStore";

export function PersonSection() {
  const [say, setSay] = createSignal("");
  const [busy, setBusy] = createSignal(false);

  async function run(work: () => Promise<void>) {
    setSay("");
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setSay(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  }

  const choose = () =>
    run(async () => {
      const got = await pickPicture();
      if (!got) return;
      if ("refused" in got) {
        setSay(got.refused);
        return;
      }
      await saveAvatar(got.data);
      toast.done("Your picture is saved.");
    });

  const remove = () =>
    run(async () => {
      await saveAvatar(null);
      toast.done("Your picture is removed.");
    });

  return (
    <div class="settings-page" data-test="person">
      <div class="row">
        <Show when={avatarUrl()} fallback={<span class="avatar large avatar-none" aria-hidden="true" />}>
          {(src) => <img class="avatar large" src={src()} alt="Your picture" data-test="person-picture" />}
        </Show>
        <p class="quiet">Shown at the foot of the sidebar. A PNG, JPEG, GIF or WebP file of at most 4 MB.</p>
      </div>
      <div class="row">
        <button class="primary" data-test="avatar-choose" disabled={busy()} onClick={() => void choose()}>
          Choose a picture…
        </button>
        <Show when={avatarUrl()}>
          <button data-test="avatar-remove" disabled={busy()} onClick={() => void remove()}>
            Remove it
          </button>
        </Show>
      </div>
      <Show when={say()}>
        <p class="error" role="alert" data-test="avatar-say">
          {say()}
        </p>
      </Show>
    </div>
  );
}
