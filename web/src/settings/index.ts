// Settings sections of the workspace's own: roles, agents and models, MCP
// servers and skills, the companion, help and privacy, updates.
import { registerAction } from "../state/palette";
import { openSettings } from "../state/route";
import { registerSettingsSection } from "../state/settings";
import { AgentsSection } from "./AgentsSection";
import { CorvexSection } from "./CorvexSection";
import { McpSection } from "./McpSection";
import { PrivacySection, UpdatesSection } from "./PrivacySection";
import { RolesSection } from "./RolesSection";
import { SessionIntel, openSessionIntel } from "./SessionIntel";
import { registerTabKind } from "../state/workbench";
import "./settings.css";

const SECTIONS = [
  { id: "roles", title: "Roles", order: 10, component: RolesSection },
  { id: "agents", title: "Agents & models", order: 20, component: AgentsSection },
  { id: "mcp", title: "MCP servers and skills", order: 30, component: McpSection },
  { id: "corvex", title: "Corvex", order: 40, component: CorvexSection },
  { id: "privacy", title: "Help & privacy", order: 80, component: PrivacySection },
  { id: "updates", title: "Updates", order: 90, component: UpdatesSection },
];

export function startSettings(): void {
  registerTabKind("corvex-session", SessionIntel);
  registerAction({ id: "corvex.session", title: "Context and Corvex of this session", group: "Corvex", run: openSessionIntel });
  for (const s of SECTIONS) {
    registerSettingsSection(s);
    // "Check for updates" is the palette's way to the update check already.
    if (s.id === "updates") continue;
    registerAction({ id: `settings.${s.id}`, title: `Settings: ${s.title}`, group: "Settings", run: () => openSettings(s.id) });
  }
}
