// For unit tests: each test gets a fresh recording bridge, and no toast is
// left over from one test to the next.
import { afterEach, beforeEach } from "vitest";
import { setNative } from "../bridge";
import { RecordingBridge } from "../bridge/recording";
import { dismissToast, toasts } from "./toasts";

export function withFreshBridge(use: (bridge: RecordingBridge) => void): void {
  beforeEach(() => {
    const bridge = new RecordingBridge();
    setNative(bridge);
    use(bridge);
  });
  afterEach(() => {
    for (const t of [...toasts.items]) dismissToast(t.id);
    setNative(undefined);
  });
}
