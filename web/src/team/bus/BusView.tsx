// The agents' bus and the team's messages: who is on the bus and what they
// say to each other (here and on hosts), posting to agents (with files) and
// to the people of the team through the project's vault, the live channel;
// team chat (team/chat), messages
// between sessions, presence and members, leases and claims, diaries and
// briefs for sub-agents.
import { For, Show, onMount } from "solid-js";
import { ErrorLine } from "../../ui/ErrorLine";
import { CompanionNote } from "../../ui/CompanionNote";
import { busNotStartedIn } from "../../ui/failures";
import { TeamChat } from "../chat/TeamChat";
import { readBus } from "../reads";
import { busState } from "../stores";
import { Activity } from "./Activity";
import { Agents } from "./Agents";
import { Channel } from "./Channel";
import { Coordination } from "./Coordination";
import { Directs } from "./Directs";
import { Messages } from "./Messages";
import { Post } from "./Post";
import { counted } from "../../ui/count";

export function BusView() {
  onMount(() => void readBus());
  return (
    <div class="team-page" data-testid="bus-view">
      <header class="review-head">
        <strong>Agents' bus</strong>
        <span class="quiet">{counted(busState().agents.length, "agent")} · {counted(busState().messages.length, "message")}</span>
        <span class="grow" />
        <button class="ghost" onClick={() => void readBus()}>
          Refresh
        </button>
      </header>
      {/* A bus no agent has joined yet is said by the agents' list, not as a fault. */}
      <Show when={busState().error && !busNotStartedIn(busState().error!)}>
        <ErrorLine error={busState().error} place="bus" class="pad" testid="bus-error" />
      </Show>
      <For each={Object.entries(busState().hosts).filter(([, r]) => r.error || r.degraded)}>
        {([host, r]) => (
          <p class={r.error ? "error pad" : "quiet small pad"} role={r.error ? "alert" : undefined} data-testid="bus-host-read">
            {host}: {r.error ?? r.degraded}
          </p>
        )}
      </For>
      <CompanionNote sentence="Posting, the team chat and the agents' briefs need Corvex, which is not installed on this computer; the agents that joined the bus are still listed." />
      <div class="bus-grid">
        <div class="bus-left">
          <Agents />
          <Channel />
          <Activity />
        </div>
        <div class="bus-right">
          <Messages />
          <Post />
        </div>
      </div>
      <TeamChat />
      <Directs />
      <Coordination />
    </div>
  );
}
