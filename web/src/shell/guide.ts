// The guide the app writes for agents: read as the native side wrote it at
// start, and its file shown in the desktop's file manager.
import { invoke, sentenceOf } from "../bridge";
import { toast } from "../state/toasts";

export const readAgentGuide = () => invoke("agent_help").then((h) => ({ ok: h }), (e: unknown) => ({ failed: sentenceOf(e) }));
export const revealGuideFile = (path: string) => invoke("open_link", { target: path, cwd: "/", reveal: false }).catch((e: unknown) => toast.error(e));
