// Settings › Help & privacy: crash reports go out only with the person's
// consent, and the page says where they go; the guide the app writes for
// agents; and the update check.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { slotComponents } from "../state/slots";
import { checkForUpdate, readCrashReports, setCrashReports } from "./privacyStore";
import { updateSaid } from "../state/updateCheck";

export function PrivacySection() {
  const [status, { mutate }] = createResource(readCrashReports);
  const [error, setError] = createSignal("");

  async function set(enabled: boolean) {
    setError("");
    try {
      mutate(await setCrashReports(enabled));
      toast.done(enabled ? "Crash reports are sent from now on." : "No crash report is sent.");
    } catch (e) {
      setError(sentenceOf(e));
    }
  }

  return (
    <div class="settings-page" data-test="privacy">
      <h3>Crash reports</h3>
      <Show when={status.error}>
        <p class="error">{sentenceOf(status.error)}</p>
      </Show>
      <Show when={status()}>
        {(s) => (
          <>
            <p>
              When the app or this page fails, a short report (what failed and where in the code, never your files or
              keys) can go to {s().destination ?? s().endpoint ?? "the makers of Corvex Code"}.
            </p>
            <Show when={s().reconfirm}>
              <p class="error">The destination changed since you decided; decide again.</p>
            </Show>
            <label class="row">
              <input type="checkbox" data-test="crash-consent" checked={s().enabled && !s().reconfirm} onChange={(e) => void set(e.currentTarget.checked)} />
              Send crash reports
            </label>
            <p class="quiet">
              {s().decided_at ? `Decided ${s().decided_at}. ` : "Not decided yet. "}
              {s().sent} sent.
            </p>
          </>
        )}
      </Show>
      <Show when={error()}>
        <p class="error">{error()}</p>
      </Show>
      <h3>Help for agents</h3>
      <For each={slotComponents("agents-guide")}>{(Guide) => <Guide />}</For>
    </div>
  );
}

export function UpdatesSection() {
  const [say, setSay] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  async function check() {
    setBusy(true);
    setSay("Checking the signed manifest…");
    try {
      setSay(updateSaid(await checkForUpdate()).text);
    } catch (e) {
      setSay(sentenceOf(e));
    } finally {
      setBusy(false);
    }
  }
  return (
    <div class="settings-page" data-test="updates">
      <p>The app checks a signed manifest; installing happens outside the app.</p>
      <button class="primary" disabled={busy()} data-test="update-check" onClick={() => void check()}>
        Check for updates
      </button>
      <Show when={say()}>
        <p data-test="update-say">{say()}</p>
      </Show>
    </div>
  );
}
