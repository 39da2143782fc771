// A real OpenSSH server on 127.0.0.1 for the host flows, as the native tests
// run one (tests/support/sshd.cpp): keys made for this run, the alias
// "sshd-test" for the tests' own user, sessions on the "host" with their own
// HOME and TMUX_TMPDIR. The client side is an `ssh` wrapper that runs the
// real client with this server's config (OpenSSH reads ~/.ssh from the
// passwd entry, not $HOME); a flow puts it first on the app's PATH.
// Its folder lies outside the app's, so that what runs on the "host" (tmux)
// outlives an app restart as on a real host; `stop` ends all of it.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { waitFor } from "./app";

export const ALIAS = "sshd-test";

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
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

export class Sshd {
  private server: ChildProcess | null = null;

  private constructor(
    readonly dir: string,
    readonly port: number,
  ) {}

  get hostHome(): string {
    return join(this.dir, "host-home");
  }
  get wrapper(): string {
    return join(this.dir, "bin", "ssh");
  }

  static async start(): Promise<Sshd> {
    const dir = mkdtempSync(join(tmpdir(), "corvex-sshd-"));
    chmodSync(dir, 0o700);
    const port = await freePort();
    const s = new Sshd(dir, port);
    for (const d of ["host-home/.local/bin", "tmux", "bin", "client"]) mkdirSync(join(dir, d), { recursive: true });
    const keygen = (file: string) => execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "corvex-e2e", "-f", file]);
    keygen(join(dir, "host_ed25519"));
    keygen(join(dir, "client_ed25519"));
    const hostKey = readFileSync(join(dir, "host_ed25519.pub"), "utf8").split(" ").slice(0, 2).join(" ");
    writeFileSync(join(dir, "authorized_keys"), readFileSync(join(dir, "client_ed25519.pub")));
    writeFileSync(join(dir, "client", "known_hosts"), `[127.0.0.1]:${port} ${hostKey}\n`);
    const user = userInfo().username;
    writeFileSync(
      join(dir, "ssh_config"),
      `Host ${ALIAS}\n  HostName 127.0.0.1\n  Port ${port}\n  User ${user}\n` +
        `Host *\n  UserKnownHostsFile ${join(dir, "client", "known_hosts")}\n  GlobalKnownHostsFile /dev/null\n` +
        `  IdentityFile ${join(dir, "client_ed25519")}\n  IdentitiesOnly yes\n  BatchMode yes\n`,
    );
    writeFileSync(s.wrapper, `#!/bin/sh\nexec /usr/bin/ssh -F '${join(dir, "ssh_config")}' "$@"\n`, { mode: 0o700 });
    writeFileSync(
      join(dir, "sshd_config"),
      `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${join(dir, "host_ed25519")}\nPidFile none\n` +
        `AuthorizedKeysFile ${join(dir, "authorized_keys")}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n` +
        `KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowUsers ${user}\n` +
        `SetEnv HOME=${s.hostHome} TMUX_TMPDIR=${join(dir, "tmux")}\nPermitUserRC no\nPermitUserEnvironment no\n` +
        `AllowTcpForwarding yes\nAllowStreamLocalForwarding yes\nMaxStartups 64\nMaxSessions 64\nLogLevel VERBOSE\n`,
    );
    // The host's PATH for the runner's scripts: its own bin first.
    mkdirSync(join(s.hostHome, ".local/share/cloud-remote"), { recursive: true });
    writeFileSync(join(s.hostHome, ".local/share/cloud-remote/path.env"), `export PATH='${join(s.hostHome, ".local/bin")}:/usr/local/bin:/usr/bin:/bin'\n`);
    if (process.getuid?.() === 0) mkdirSync("/run/sshd", { recursive: true, mode: 0o755 });
    s.server = spawn("/usr/sbin/sshd", ["-D", "-f", join(dir, "sshd_config"), "-E", join(dir, "sshd.log")], { stdio: "ignore", detached: true });
    await waitFor("sshd listening", async () => (s.server?.exitCode === null ? accepts(port) : Promise.reject(new Error(s.log()))), 10_000);
    return s;
  }

  log(): string {
    try {
      return readFileSync(join(this.dir, "sshd.log"), "utf8");
    } catch {
      return "";
    }
  }

  // A command on the "host", through the same client the app uses.
  run(command: string): string {
    return execFileSync(this.wrapper, [ALIAS, command], { encoding: "utf8", timeout: 20_000 });
  }

  // Ends the host's tmux servers, the server and its connections.
  stop(): void {
    try {
      this.run("tmux -L cloud kill-server 2>/dev/null; for s in " + join(this.dir, "tmux") + "/tmux-*/*; do tmux -S \"$s\" kill-server 2>/dev/null; done; true");
    } catch {
      // the server may be gone already
    }
    if (this.server?.pid) {
      try {
        process.kill(-this.server.pid, "SIGKILL");
      } catch {
        // ended meanwhile
      }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
