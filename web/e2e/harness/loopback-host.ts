// A real OpenSSH server on 127.0.0.1 for the host flows, with a host key made
// for this run and an authorized_keys file the flow fills. Sessions on the
// "host" get a HOME of their own through the server's SetEnv.
//
// The client: OpenSSH reads ~/.ssh from the passwd entry, not $HOME, so the
// flow puts a folder with an `ssh` wrapper first on the app's PATH. The
// wrapper runs the real client with `-F <HOME>/.e2e-ssh-config`, which the
// flow writes once the app's HOME is known (`clientConfig`): it includes the
// person's own ~/.ssh/config (where host setup writes its alias), then
// names the known hosts and the key in that HOME.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { type App, waitFor } from "./app";
import { killAll, processesMarked, spawnOwned, type Owned } from "./processes";

export interface Sshd {
  port: number;
  user: string;
  dir: string;
  hostHome: string;
  wrapperDir: string;
  hostKey: string; // "ssh-ed25519 AAAA…"
  authorize(publicKey: string): void;
  log(): string;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      const port = typeof a === "object" && a ? a.port : 0;
      s.close(() => resolve(port));
    });
  });
}

function accepts(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port });
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

export async function startSshd(): Promise<Sshd> {
  const dir = mkdtempSync(join(tmpdir(), "corvex-e2e-sshd-"));
  const hostHome = join(dir, "host-home");
  const wrapperDir = join(dir, "bin");
  for (const d of [hostHome, wrapperDir, join(dir, "tmux")]) mkdirSync(d, { recursive: true, mode: 0o700 });
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", join(dir, "host_ed25519")]);
  const hostKey = readFileSync(join(dir, "host_ed25519.pub"), "utf8").trim().split(/\s+/).slice(0, 2).join(" ");
  const user = userInfo().username;
  const port = await freePort();
  writeFileSync(join(dir, "authorized_keys"), "", { mode: 0o600 });
  writeFileSync(
    join(dir, "sshd_config"),
    [
      `Port ${port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${join(dir, "host_ed25519")}`,
      "PidFile none",
      `AuthorizedKeysFile ${join(dir, "authorized_keys")}`,
      "StrictModes no",
      "UsePAM no",
      "PasswordAuthentication no",
      "KbdInteractiveAuthentication no",
      "PubkeyAuthentication yes",
      "PermitRootLogin prohibit-password",
      `AllowUsers ${user}`,
      `SetEnv HOME=${hostHome} TMUX_TMPDIR=${join(dir, "tmux")}`,
      "PermitUserRC no",
      "PermitUserEnvironment no",
      "AllowTcpForwarding yes",
      "AllowStreamLocalForwarding yes",
      "MaxStartups 64",
      "MaxSessions 64",
      "LogLevel VERBOSE",
      "",
    ].join("\n"),
  );
  writeFileSync(join(wrapperDir, "ssh"), `#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.e2e-ssh-config" "$@"\n`);
  chmodSync(join(wrapperDir, "ssh"), 0o755);
  // The server's privilege separation needs this folder when run as root.
  if (process.getuid?.() === 0) mkdirSync("/run/sshd", { recursive: true, mode: 0o755 });
  const server: Owned = spawnOwned("sshd", "/usr/sbin/sshd", ["-D", "-f", join(dir, "sshd_config"), "-E", join(dir, "sshd.log")], {
    env: { ...process.env },
    log: join(dir, "sshd.out"),
  });
  const log = () => {
    try {
      return readFileSync(join(dir, "sshd.log"), "utf8");
    } catch {
      return "";
    }
  };
  await waitFor(`sshd on port ${port}`, async () => {
    if (server.hasExited()) throw new Error(`sshd ended at start: ${log()}`);
    return accepts(port);
  }, 15_000);
  return {
    port,
    user,
    dir,
    hostHome,
    wrapperDir,
    hostKey,
    authorize: (publicKey) => writeFileSync(join(dir, "authorized_keys"), `${publicKey.trim()}\n`, { mode: 0o600 }),
    log,
    async stop() {
      await server.stop();
      // What host sessions left (their tmux server detaches from the
      // connection) carries this folder in its environment: ended too.
      const left = processesMarked(dir);
      if (left.length) killAll(left);
      await waitFor("the host's leftovers to end", () => processesMarked(dir).length === 0, 10_000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The client configuration the `ssh` wrapper reads, for the app's HOME.
export function clientConfig(home: string): void {
  mkdirSync(join(home, ".ssh"), { recursive: true, mode: 0o700 });
  writeFileSync(
    join(home, ".e2e-ssh-config"),
    [
      `Include ${join(home, ".ssh", "config")}`,
      "Host *",
      `  UserKnownHostsFile ${join(home, ".ssh", "known_hosts")}`,
      "  GlobalKnownHostsFile /dev/null",
      `  IdentityFile ${join(home, ".ssh", "id_ed25519")}`,
      "  IdentitiesOnly yes",
      "",
    ].join("\n"),
  );
}

const git = (cwd: string, ...args: string[]) =>
  execFileSync("git", ["-c", "user.name=e2e", "-c", "user.email=e2e@example.invalid", ...args], { cwd, encoding: "utf8" });

// A bare origin both sides clone: this computer's checkout under `root`
// (one commit) and the host's under its ~/src/app.
export function sharedOrigin(root: string, hostHome: string): { origin: string; here: string; there: string } {
  const origin = join(root, "origin.git");
  execFileSync("git", ["init", "-q", "--bare", "-b", "main", origin]);
  const here = join(root, "work", "app");
  mkdirSync(join(root, "work"));
  execFileSync("git", ["clone", "-q", origin, here]);
  writeFileSync(join(here, "README.md"), "hello\n");
  git(here, "add", ".");
  git(here, "commit", "-qm", "first");
  git(here, "push", "-q", "origin", "main");
  const there = join(hostHome, "src", "app");
  mkdirSync(join(hostHome, "src"), { recursive: true });
  execFileSync("git", ["clone", "-q", origin, there]);
  return { origin, here, there };
}

// The host as setup leaves it: known host key, a key here it accepts, the
// alias e2e-box, and the registry with it as the default host.
export async function registerHost(app: App, sshd: Sshd): Promise<void> {
  clientConfig(app.home);
  const key = join(app.home, ".ssh", "id_ed25519");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key]);
  sshd.authorize(readFileSync(`${key}.pub`, "utf8"));
  writeFileSync(join(app.home, ".ssh", "known_hosts"), `[127.0.0.1]:${sshd.port} ${sshd.hostKey}\n`);
  writeFileSync(join(app.home, ".ssh", "config"), `Host e2e-box\n  HostName 127.0.0.1\n  Port ${sshd.port}\n  User ${sshd.user}\n`);
  await app.invokeInPage("remote_hosts_save", { registry: { hosts: [{ alias: "e2e-box", label: "e2e-box" }], default: "e2e-box" } });
}
