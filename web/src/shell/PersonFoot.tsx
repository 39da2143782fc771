// The sidebar's foot: the person's picture, which opens Settings › Your picture.
import { Show } from "solid-js";
import { openSettings } from "../state/route";
import { avatarUrl } from "../state/person";

export function PersonFoot() {
  return (
    <div class="person-foot">
      <button class="ghost person-open" data-testid="person-foot" onClick={() => openSettings("person")} title="Your picture (Settings)">
        <Show when={avatarUrl()} fallback={<span class="avatar avatar-none" aria-hidden="true" />}>
          {(src) => <img class="avatar" src={src()} alt="Your picture" data-testid="person-picture" />}
        </Show>
        <span>You</span>
      </button>
    </div>
  );
}
