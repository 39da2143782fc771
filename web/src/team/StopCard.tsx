// The team stop: set it with a reason on this computer, its hosts and the
// team's cloud at once; see where it holds; release it only after typing the
// team's name, and follow the cloud's own page when it asks to confirm there.
import { For, Show, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { CloudStopOutcome } from "../bridge/commands/teamStop";
import { confirm } from "../ui/dialog";
import { hostsInUse } from "./places";
import { NO_RELEASE_RIGHT, NO_STOP_RIGHT, anyStop, cloudStop, openStepUpPage, refreshStop, releaseStop, stopTeam, stopView, teamName, webOf } from "./stop";
import { cloudMay, cloudStopWord } from "./stopState";
import { ErrorLine } from "../ui/ErrorLine";

function cloudLine(o: CloudStopOutcome | null): string | null {
  if (!o) return null;
  switch (o.cloud) {
    case "confirmed":
      return "The team's cloud confirmed it.";
    case "step-up":
      return "The team's cloud asks you to confirm on its page.";
    case "refused":
    case "unreachable":
      return o.why;
  }
}

export function StopCard() {
  const [reason, setReason] = createSignal("");
  const [busy, setBusy] = createSignal(false);
  const [error, setError] = createSignal("");
  const v = stopView;
  const hosts = () => hostsInUse();

  const stop = async () => {
    const why = reason().trim();
    if (!why) {
      setError("Say why the team stops: every agent and person sees it.");
      return;
    }
    setError("");
    const ok = await confirm({
      title: "Stop the team?",
      body: [
        "Every agent on this computer" + (hosts().length ? `, on ${hosts().join(", ")}` : "") + " and across your team's cloud stops taking work until the stop is released.",
        `Reason: ${why}`,
      ],
      confirmLabel: "Stop the team",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    try {
      await stopTeam(why, hosts());
      setReason("");
      await refreshStop(true);
    } finally {
      setBusy(false);
    }
  };

  const release = async () => {
    const name = teamName(v());
    const typed = name ?? "release";
    const ok = await confirm({
      title: "Release the team stop?",
      body: [
        "Agents start taking work again on this computer, its hosts" + (name ? " and across the team's cloud." : "."),
        name ? `Type the team's name to confirm.` : "This computer is not signed in to a team; type the word to confirm.",
      ],
      typed,
      confirmLabel: "Release the stop",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    setError("");
    try {
      await releaseStop(name, hosts());
      await refreshStop(true);
    } finally {
      setBusy(false);
    }
  };

  const openStepUp = (url: string) => {
    openStepUpPage(url).catch((e: unknown) => setError(sentenceOf(e)));
  };

  return (
    <section class={anyStop(v()) ? "team-stop stopped" : "team-stop"} aria-label="Team stop" data-testid="team-stop">
      <header class="row">
        <h2>{anyStop(v()) ? "The team is stopped" : "Team stop"}</h2>
        <span class="grow" />
        <button class="ghost" onClick={() => void refreshStop(true)} disabled={busy()}>
          Refresh
        </button>
      </header>
      <dl class="stop-where">
        <dt>This computer</dt>
        <dd data-testid="stop-local">
          <Show when={v().local} fallback={<span class="quiet">{v().localError ?? "running"}</span>}>
            {(f) => (
              <span>
                <strong>stopped</strong> since {f().since} by {f().by || "you"}: “{f().reason}”
              </span>
            )}
          </Show>
        </dd>
        <For each={Object.entries(v().hosts)}>
          {([host, said]) => (
            <>
              <dt>{host}</dt>
              <dd class={said === "frozen" ? "" : said === "thawed" || said === "none" ? "quiet" : "error"}>{said === "frozen" ? "stopped" : said === "thawed" ? "released" : said === "none" ? "running" : said}</dd>
            </>
          )}
        </For>
        <dt>Team's cloud</dt>
        <dd data-testid="stop-cloud">
          <Show
            when={cloudStop(v())}
            fallback={<span class="quiet">{cloudStopWord(v().live, v().card)}</span>}
          >
            {(c) => (
              <span>
                <strong>stopped</strong>
                {c().since ? ` since ${c().since}` : ""}
                {c().by ? ` by ${c().by}` : ""}
                {c().reason ? `: “${c().reason}”` : ""}
              </span>
            )}
          </Show>
        </dd>
      </dl>
      <Show when={cloudLine(v().lastCloud)}>
        <p class={v().lastCloud?.cloud === "confirmed" ? "quiet" : v().lastCloud?.cloud === "step-up" ? "" : "error"} role="status" data-testid="stop-cloud-said">
          {cloudLine(v().lastCloud)}
          <Show when={v().lastCloud?.cloud === "step-up" ? (v().lastCloud as { url: string }).url : null}>
            {(url) => (
              <button class="link" onClick={() => openStepUp(url())}>
                Open the confirmation page
              </button>
            )}
          </Show>
          <Show when={v().lastCloud?.cloud === "refused" && (v().lastCloud as { browser?: boolean }).browser === true ? webOf(v()) : null}>
            {(url) => (
              <>
                {" "}
                <button class="link" onClick={() => openStepUp(url())} data-testid="stop-cloud-page">
                  Open the team's cloud page
                </button>
              </>
            )}
          </Show>
        </p>
      </Show>
      <Show
        when={anyStop(v())}
        fallback={
          <div class="row">
            <input
              class="grow"
              value={reason()}
              onInput={(e) => setReason(e.currentTarget.value)}
              onKeyDown={(e) => e.key === "Enter" && void stop()}
              placeholder="Why the team stops (everyone sees this)"
              aria-label="Reason for the stop"
              maxLength={500}
            />
            <button class="danger" onClick={() => void stop()} disabled={busy()}>
              Stop the team
            </button>
            <Show when={!cloudMay(v().card, "may_stop")}>
              <p class="quiet small" data-testid="stop-right">
                {NO_STOP_RIGHT}
              </p>
            </Show>
          </div>
        }
      >
        <div class="row">
          <button class="primary" onClick={() => void release()} disabled={busy()}>
            Release the stop…
          </button>
          <Show when={!cloudMay(v().card, "may_release") && cloudStop(v())}>
            <p class="quiet small" data-testid="release-right">
              {NO_RELEASE_RIGHT}
            </p>
          </Show>
        </div>
      </Show>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
    </section>
  );
}
