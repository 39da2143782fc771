// The team page: the stop first (it matters most when it holds), then the
// link to the team's cloud, who is here, and the project's decisions.
import { onMount } from "solid-js";
import { CloudLink } from "./CloudLink";
import { Decisions } from "./Decisions";
import { People } from "./bus/People";
import { StopCard } from "./StopCard";
import { refreshStop } from "./stop";
import "./team.css";
import { CompanionNote } from "../ui/CompanionNote";

export function TeamView() {
  onMount(() => void refreshStop());
  return (
    <div class="team-page" data-testid="team-view">
      <CompanionNote sentence="The team's cloud link, decisions and the stop across the team need Corvex, which is not installed on this computer; this computer's own stop still works." />
      <StopCard />
      <CloudLink />
      <People />
      <Decisions />
    </div>
  );
}
