// Where the Corvex balance stands for Claude Code sessions, from the model
// gateway's state view: one sentence, and whether it holds sessions back.
import type { GatewayView } from "../bridge/commands/usage";

export interface GatewayLine {
  tone: "ready" | "held" | "quiet";
  text: string;
  // The page to buy extra usage on, offered beside the sentence that names it.
  buy?: string;
}

// `topUp`: the https page the model credit names for buying more, if any.
// "Buy extra usage" is said only where the page can offer it.
export function gatewayLine(v: GatewayView, topUp: string | null = null): GatewayLine {
  if (v.ok !== true) {
    const why = typeof v.error === "string" && v.error.trim() ? v.error.trim() : "The state of your Corvex balance could not be read.";
    return { tone: "quiet", text: why };
  }
  switch (v.state) {
    case "ready":
      return { tone: "ready", text: "Ready: Claude Code sessions can run on your Corvex balance." };
    case "stopped": {
      const used = "Used up: your model credit and top-up balance are both used up, so no new session starts on the balance.";
      if (v.next_step !== "top_up") return { tone: "held", text: used };
      if (topUp) return { tone: "held", text: `${used} Buy extra usage to go on.`, buy: topUp };
      return { tone: "held", text: `${used} Extra usage can be bought from your team's Corvex account; Corvex gave this page no link to it.` };
    }
    case "forbidden":
      return { tone: "held", text: "Refused: you may not use your team's Corvex balance. Ask an owner of the team." };
    case "too_many_keys":
      return { tone: "held", text: "Too many sessions on this computer use your Corvex balance at once. End one, or try again in a few minutes." };
    case "not_configured":
      return { tone: "quiet", text: "Not set up: Corvex did not hand over a key for your balance." };
    case null:
      return { tone: "quiet", text: v.available ? "Corvex has not said where your balance stands." : "Your Corvex does not offer its balance for sessions here." };
    default:
      return { tone: "quiet", text: "Corvex did not hand over a key for your balance." };
  }
}
