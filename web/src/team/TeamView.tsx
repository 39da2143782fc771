// The team page: the stop first (it matters most when it holds), then the
// link to the team's cloud, who is here, and the project's decisions.
import { onMount } from "solid-js";
import { CloudLink } from "./CloudLink";
import { Decisions } from "./Decisions";
import { People } from "./BusView";
import { StopCard } from "./StopCard";
import { refreshStop } from "./stop";
import "./team.css";

export function TeamView() {
  onMount(() => void refreshStop());
  return (
    <div class="team-page" data-testid="team-view">
      <StopCard />
      <CloudLink />
      <People />
      <Decisions />
    </div>
  );
}
