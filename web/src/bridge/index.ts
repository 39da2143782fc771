export { invoke, listen, echo, CommandError, sentenceOf, setNative, native } from "./native";
export type { Hold, NativeBridge, NativeEvent } from "./native";
export { asker, NO_ANSWER } from "./ask";
export type { Answer, Answerer } from "./ask";
export type { Commands, CommandName } from "./commands";
export type { Events, EventName, EventPayload, Question, ToolQuestion, PermitQuestion, OverlapQuestion, SecretQuestion, VerifiedCaller, AgentEnvelope, AgentEvent, PermOption, PlanEntry, AcpTerminalOutput } from "./events";
