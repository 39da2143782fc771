// What Settings › Help & privacy and › Updates ask of the native side: the
// crash reports' consent, and the signed update manifest.
import { invoke } from "../bridge";

export const readCrashReports = () => invoke("crash_reports_status");
export const setCrashReports = (enabled: boolean) => invoke("crash_reports_set", { enabled });
export const checkForUpdate = () => invoke("plugin:updater|check");
