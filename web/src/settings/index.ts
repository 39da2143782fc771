// Settings sections of the workspace's own: roles, agents and models, MCP
// servers and skills, the companion, help and privacy, updates, and the
// person's picture.
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { registerSettingsSection } from "../state/settings";
import { registerSlot } from "../state/slots";
import { sessionById } from "../state/sessions";
import { toast } from "../state/toasts";
import { activeTab, openTab, registerTabKind } from "../state/workbench";
import "./settings.css";

// The pages load with their first tab or section, not with the first frame.
const AgentsSection = lazy(() => import("./AgentsSection").then((m) => ({ default: m.AgentsSection })));
const CorvexSection = lazy(() => import("./CorvexSection").then((m) => ({ default: m.CorvexSection })));
const McpSection = lazy(() => import("./McpSection").then((m) => ({ default: m.McpSection })));
const PersonSection = lazy(() => import("./PersonSection").then((m) => ({ default: m.PersonSection })));
const PrivacySection = lazy(() => import("./PrivacySection").then((m) => ({ default: m.PrivacySection })));
const UpdatesSection = lazy(() => import("./PrivacySection").then((m) => ({ default: m.UpdatesSection })));
const RolesSection = lazy(() => import("./RolesSection").then((m) => ({ default: m.RolesSection })));
const KeptSecrets = lazy(() => import("./KeptSecrets").then((m) => ({ default: m.KeptSecrets })));
const SessionIntel = lazy(() => import("./SessionIntel").then((m) => ({ default: m.SessionIntel })));

const SECTIONS = [
  { id: "roles", title: "Roles", order: 10, component: RolesSection },
  // Roles needs the companion for its rights; the agents are there on any computer.
  { id: "agents", title: "Agents & models", order: 20, component: AgentsSection, opensFirst: true },
  { id: "mcp", title: "MCP servers and skills", order: 30, component: McpSection },
  { id: "corvex", title: "Corvex", order: 40, component: CorvexSection },
  { id: "privacy", title: "Help & privacy", order: 80, component: PrivacySection },
  { id: "updates", title: "Updates", order: 90, component: UpdatesSection },
  { id: "person", title: "Your picture", order: 95, component: PersonSection },
];

export function startSettings(): void {
  registerTabKind("corvex-session", SessionIntel);
  registerSlot("automations", "kept-secrets", KeptSecrets);
  registerAction({ id: "corvex.session", title: "Context and Corvex of this session", group: "Corvex", run: openSessionIntel });
  // "Check for updates" is the palette's way to the update check already.
  for (const s of SECTIONS) registerSettingsSection(s.id === "updates" ? { ...s, inPalette: false } : s);
}

// Opens the tab for the session of the focused tab.
export function openSessionIntel(): void {
  const session = activeTab()?.sessionId;
  if (!session) {
    toast.info("Open a session's tab first.");
    return;
  }
  openTab({ key: `corvex-session:${session}`, kind: "corvex-session", title: `Context · ${sessionById(session)?.title ?? session}`, data: { session } });
}
