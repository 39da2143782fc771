// The Orchestrator at start: the tool runner, the permits, the approval
// cards, the secret requests and the view, with what it keeps loaded.
import { createEffect, createRoot, lazy, on } from "solid-js";
import { type AgentEnvelope, asker, invoke, listen } from "../bridge";
import { registerAction } from "../state/palette";
import { onSessionClose } from "../state/sessionClose";
import { onAgentEffects } from "../state/agentEvents";
import { registerSettingsSection } from "../state/settings";
import { registerSlot } from "../state/slots";
import { sessionById, sessions, workspaceLoaded } from "../state/sessions";
import { registerTabKind } from "../state/workbench";
import { openOrchestratorView } from "./cards";
import { allowedWhole, answerGate, hearGate } from "./gate";
import { gateFacts } from "./gateFacts";
import { provideCallFacts } from "../ui/callFacts";
import { hearRegistration } from "./Conversations";
import { PERMIT_LIMIT_MS, answerPermit, letGo, loadHostNames, whyAsks } from "./permits";
import { registerSessionMark } from "../state/rowActions";
import { CHECK_LIMIT_MS, answerCheck, hearSecretClosed, hearSecretNote, hearSecretRequest, hearSecretServed, secretCards } from "./secrets";
import { hearSession, recordClosed } from "./sessionTools";
import { drainQueue } from "./queue";
import { loadOrchestrator } from "./store";
import { loadSchedule, schedule } from "./budget";
import { hearNotes, waitsOnNotes } from "./notes";
import { hearMail, mailReady } from "./mailbox";
import { busState, readBus } from "../state/bus";
import { addKnownRoots } from "../state/projects";
import { setSecretsAsked } from "../state/secretsAsked";
import { ruledRoots } from "./find";
import { type Trigger, onEvent, onTurnEnd, tick } from "./reminders";
import { releaseHeld } from "./notices";
import { pace } from "./pacemaker";
import { TOOL_LIMIT_MS, runTool } from "./tools";
import "./orchestrator.css";

// The pages load with their first tab or section, not with the first frame.
const LeadTokenSection = lazy(() => import("./LeadToken").then((m) => ({ default: m.LeadTokenSection })));
const AutomationsSection = lazy(() => import("./Automations").then((m) => ({ default: m.AutomationsSection })));
const OrchestratorModel = lazy(() => import("./OrchestratorModel").then((m) => ({ default: m.OrchestratorModel })));
const OrchestratorView = lazy(() => import("./OrchestratorView").then((m) => ({ default: m.OrchestratorView })));

// The Orchestrator's effect of an agent event: its sessions' marks, its
// approval cards, and the reminders, mail and
// queue that wait on a turn's end, a question or a failure.
function orchestratorEffects(env: AgentEnvelope): void {
  const e = env as { ws_session?: string; event?: Record<string, unknown> };
  hearSession(e);
  hearGate(e);
  const type = e.event?.type;
  if (type === "turn_end") void onTurnEnd(e.ws_session);
  if (type === "question" || type === "needs_permission") void onEvent("session.asks", e.ws_session);
  if (type === "error") void onEvent("session.fails", e.ws_session);
  if (type === "turn_end" || type === "exit") void drainQueue();
}

export function startOrchestrator(): () => void {
  registerTabKind("orchestrator", OrchestratorView);
  registerAction({ id: "orchestrator.open", title: "Open the Orchestrator", group: "Orchestrator", run: openOrchestratorView });
  registerSettingsSection({ id: "automations", title: "Automations", order: 79, component: AutomationsSection });
  registerSettingsSection({ id: "lead-token", title: "Lead token", order: 80, component: LeadTokenSection });
  setSecretsAsked(() => secretCards.list.map((c) => ({ project: c.project, name: c.name })));
  const offs = [
    registerSlot("agents-models", "orchestrator-model", OrchestratorModel),
    addKnownRoots(ruledRoots),
    asker.register("queen-tool", { limitMs: TOOL_LIMIT_MS, answer: (q, expired) => runTool(q, expired) }),
    asker.register("queen-permit", { limitMs: PERMIT_LIMIT_MS, answer: answerPermit }),
    asker.register("secret-check", { limitMs: CHECK_LIMIT_MS, answer: answerCheck }),
    onAgentEffects(orchestratorEffects),
    // A worker or conversation that asks because of words it holds says so
    // on its row; one click lets it act alone again.
    registerSessionMark({
      id: "asks",
      label: "asks",
      says: (id) => {
        const s = sessionById(id);
        const why = s && !(s.orchestrator && s.queenAsk === true) ? whyAsks(id) : undefined;
        return why && s ? `${why} Click to let ${s.title} act alone again.` : undefined;
      },
      run: letGo,
    }),
    listen("secret-request", hearSecretRequest),
    listen("queen-registration", hearRegistration),
    listen("secret-request-closed", hearSecretClosed),
    listen("secret-served", hearSecretServed),
    listen("secret-note", hearSecretNote),
    // Claude Code's own card of an Orchestrator tool says what the call
    // comes to; the chat's copy of an approval card answers through the gate's one answer.
    provideCallFacts(gateFacts, allowedWhole, answerGate),
    onSessionClose("orchestrator_recently_closed", (s) => {
      const full = sessionById(s.id);
      if (full && !full.orchestrator) recordClosed(full);
      setTimeout(() => void drainQueue(), 0);
    }),
  ];
  // The app comes to the front: the reminders that wait for it fire.
  const front = () => void onEvent("app.front");
  window.addEventListener("focus", front);
  offs.push(() => window.removeEventListener("focus", front));
  // Merge and install notes come on the bus: the stream brings them, and
  // while a reminder waits on one and no stream is live the bus is read here.
  const stopNotes = createRoot((dispose) => {
    createEffect(on(() => busState().messages, (list) => void hearNotes(list, busState().agents)));
    createEffect(on([() => busState().messages, () => busState().agents], ([list, agents]) => void hearMail(list, agents)));
    return dispose;
  });
  offs.push(stopNotes);
  const clock = setInterval(() => {
    // Workers reach the Orchestrator on the bus: with no live stream it is read here.
    const listens = waitsOnNotes(schedule.triggers as Trigger[]) || sessions.list.some((s) => s.orchestrator && s.state !== "ended");
    if (busState().channel?.live !== true && listens) void readBus();
    else void hearMail(busState().messages, busState().agents);
    void tick();
    void pace();
    void releaseHeld();
  }, 30_000);
  // Conversation configs of conversations no longer in the workspace go,
  // once the workspace is back; after a failed read nothing is swept.
  void workspaceLoaded().then((ok) => {
    if (!ok) return;
    const keep = sessions.list.filter((s) => s.orchestrator).map((s) => s.id);
    void invoke("queen_sweep_conversation_configs", { keep }).catch(() => {});
  });
  // Bus messages are sent into conversations once it is known which went already.
  void Promise.all([loadOrchestrator(), workspaceLoaded()]).then(() => {
    mailReady(readBus);
    void hearMail(busState().messages, busState().agents);
  });
  void loadSchedule();
  // Permit questions are answered from the hosts as last read.
  void loadHostNames();
  return () => {
    clearInterval(clock);
    for (const off of offs) off();
  };
}
