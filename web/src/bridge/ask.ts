// Questions the native side asks by id ("queen-tool", "queen-permit",
// "overlap-check", "secret-check") and waits for `queen_reply` on. Each is
// answered exactly once: a second answer, or one after the page's own limit
// for that kind, is dropped. A kind no view answers yet is told at once that
// the app did not answer, so the native side does not wait out its limit,
// and the person finds it in the needs-you inbox.
import { invoke, listen, sentenceOf } from "./native";
import { QUESTION_EVENTS, type Events, type Question, type QuestionEvent } from "./events";

export type Answer = { result: unknown } | { error: string };

export interface Answerer<Q extends Question = Question> {
  // How long the page keeps the question open before it stops answering it;
  // the native side gives up at about the same time.
  limitMs: number;
  // Settles with the answer; `expired` fires when the limit passes first.
  answer(question: Q, expired: AbortSignal): Promise<Answer> | Answer;
}

export const NO_ANSWER = "The app did not answer in time.";

export interface Unanswered {
  kind: QuestionEvent;
  question: Question;
}

interface Open {
  timer: ReturnType<typeof setTimeout>;
  expired: AbortController;
}

export class Asker {
  private readonly answerers = new Map<QuestionEvent, Answerer>();
  private readonly open = new Map<number, Open>();
  private readonly done = new Set<number>();
  private readonly stops: (() => void)[] = [];
  private onUnanswered: (u: Unanswered) => void = () => {};
  // Tells the person an answer the native side refused; the page's start
  // passes its toasts in, as the bridge sits below the page's state.
  private onUndelivered: (sentence: string) => void = () => {};
  // Questions that came before the views could register their answerers;
  // null once they have (or never held, as in a plain asker).
  private held: (() => void)[] | null = null;

  // Sends one answer; false when the question was already answered or expired.
  private readonly send = async (id: number, answer: Answer): Promise<boolean> => {
    if (this.done.has(id)) return false;
    this.done.add(id);
    const open = this.open.get(id);
    if (open) {
      clearTimeout(open.timer);
      this.open.delete(id);
    }
    try {
      await invoke("queen_reply", "error" in answer ? { id, error: answer.error } : { id, result: answer.result });
    } catch (error) {
      this.onUndelivered(`An answer the app gave for you was not delivered: ${sentenceOf(error)}`);
    }
    return true;
  };

  start(onUnanswered: (u: Unanswered) => void = () => {}, onUndelivered: (sentence: string) => void = () => {}): void {
    this.onUnanswered = onUnanswered;
    this.onUndelivered = onUndelivered;
    for (const kind of QUESTION_EVENTS) this.stops.push(listen(kind, (q) => void this.take(kind, q)));
  }

  // Holds every question until `ready`: the page's views register their
  // answerers a little after it starts listening, and a question asked in
  // between must reach its view rather than be refused.
  holdUntilReady(): void {
    this.held ??= [];
  }

  ready(): void {
    const held = this.held ?? [];
    this.held = null;
    for (const again of held) again();
  }

  stop(): void {
    for (const s of this.stops.splice(0)) s();
    for (const o of this.open.values()) clearTimeout(o.timer);
    this.open.clear();
  }

  // A view answers a kind from now on; the returned function hands it back.
  register<K extends QuestionEvent>(kind: K, answerer: Answerer<Events[K]>): () => void {
    this.answerers.set(kind, answerer);
    return () => {
      if (this.answerers.get(kind) === answerer) this.answerers.delete(kind);
    };
  }

  // Answers `id` now (for cards that answer outside their answerer).
  reply(id: number, answer: Answer): Promise<boolean> {
    return this.send(id, answer);
  }

  isOpen(id: number): boolean {
    return this.open.has(id);
  }

  async take<K extends QuestionEvent>(kind: K, question: Events[K]): Promise<void> {
    if (!question || !Number.isSafeInteger(question.id) || this.done.has(question.id) || this.open.has(question.id)) return;
    if (this.held) {
      this.held.push(() => void this.take(kind, question));
      return;
    }
    const id = question.id;
    const answerer = this.answerers.get(kind);
    if (!answerer) {
      this.onUnanswered({ kind, question });
      await this.send(id, { error: NO_ANSWER });
      return;
    }
    const expired = new AbortController();
    const timer = setTimeout(() => {
      // The native side stopped waiting: whatever comes later is dropped.
      this.open.delete(id);
      this.done.add(id);
      expired.abort();
    }, answerer.limitMs);
    this.open.set(id, { timer, expired });
    let answer: Answer;
    try {
      answer = await answerer.answer(question, expired.signal);
    } catch (error) {
      answer = { error: sentenceOf(error) };
    }
    await this.send(id, answer);
  }
}

export const asker = new Asker();
